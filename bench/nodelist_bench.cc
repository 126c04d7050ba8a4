// Nodelist index: lookups against an index of 30,000 nodes, loading that index at the start of a run, and
// compiling its nodelist with the compiler behind twnlcomp.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "bench_nodelist.h"
#include "config/config.h"
#include "nodelist/nodelist_compiler.h"
#include "nodelist/twnl_index.h"
#include "platform/platform.h"

namespace tw {
namespace {

// Times three stages of the nodelist index separately: asking it, opening it and compiling it. The
// first two need an Index object, which writes the index file and points g_cfg.nodelist_path at
// it, so it has to exist before twnl_open is called. Compiling works purely in memory and needs no
// Index.
constexpr int NETS = BENCH_NETS;
constexpr int NODES_PER_NET = BENCH_NODES_PER_NET;

struct Index {
  Index() {
    platform().make_temp_dir(std::filesystem::temp_directory_path().string(), "twnl-bench-", dir);
    NodelistCompiler compiler;
    compiler.add_file("nodelist.003", make_bench_nodelist());
    if (!nlindex_write(dir + "/twnodelist.index", compiler.groups())) std::abort();
    copy_bounded(g_cfg.nodelist_path, dir);
    // Kept for the reports, since the compiler is gone after the constructor.
    nodes = compiler.node_count();
  }
  ~Index() {
    twnl_close();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::size_t nodes = 0;
};

// Half the questions are about listed nodes, half about nodes that are not in the index.
std::vector<NodeAddr> questions() {
  std::vector<NodeAddr> out;
  // The count must stay a power of two, because the lookup loop wraps its index with a mask.
  for (int i = 0; i < 4096; ++i) {
    const auto net = static_cast<std::uint16_t>(100 + (i * 7919) % NETS);
    const auto node = static_cast<std::uint16_t>(1 + (i * 104729) % NODES_PER_NET);
    // Listed nodes end at 99, so adding 500 gives a number that is not listed in a net that is: i
    // = 1 asks for 2:219/87, i = 2 for 2:338/574.
    out.push_back(i % 2 ? NodeAddr{2, net, node, 0} : NodeAddr{2, net, static_cast<std::uint16_t>(node + 500), 0});
  }
  return out;
}

void BM_NodelistLookups(benchmark::State& state) {
  Index index;
  char error[256];
  if (!twnl_open(error, sizeof error)) {
    state.SkipWithError(error);
    return;
  }
  const std::vector<NodeAddr> asked = questions();
  std::size_t i = 0;
  long sum = 0;
  for (auto _ : state) {
    // The mask is 4095, so question 4096 is question 0 again, without the cost of a division.
    const NodeAddr& a = asked[i++ & (asked.size() - 1)];
    sum += twnl_node_exists(a) + twnl_region_of(a) + twnl_hub_of(a);
  }
  // Uses the sum, so the compiler cannot drop the lookups.
  benchmark::DoNotOptimize(sum);
  state.counters["nodes"] = static_cast<double>(index.nodes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 3);  // three questions each
}
BENCHMARK(BM_NodelistLookups);

void BM_NodelistOpen(benchmark::State& state) {
  Index index;
  char error[256];
  for (auto _ : state) {
    if (!twnl_open(error, sizeof error)) {
      state.SkipWithError(error);
      return;
    }
  }
  state.counters["nodes"] = static_cast<double>(index.nodes);
}
BENCHMARK(BM_NodelistOpen)->Unit(benchmark::kMillisecond);

void BM_NodelistCompile(benchmark::State& state) {
  const std::string text = make_bench_nodelist();
  for (auto _ : state) {
    // A new compiler for each pass, so its construction is timed too; the text is made once,
    // outside the loop.
    NodelistCompiler compiler;
    compiler.add_file("nodelist.003", text);
    benchmark::DoNotOptimize(nlindex_encode(compiler.groups()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NodelistCompile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw
