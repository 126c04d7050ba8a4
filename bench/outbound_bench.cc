// The outbound pass: 200 closed echomail packets of about 40 KB for 1 to 200 nodes, packed with real zip or with
// a stand-in packer ("cat %f >> %a", nearly all process start), one packer at a time or one per core; and how
// the cost of listing a file grows with the lines a flow file holds already.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/le_bytes.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "outbound/flow_files.h"
#include "outbound/outbound.h"
#include "platform/platform.h"

namespace tw {
namespace {

constexpr int PACKETS = 200;
constexpr int MESSAGES_PER_PACKET = 20;

// A Type-2 packet to dest with messages of ordinary, compressible text.
std::string make_packet(const NodeAddr& dest, int seed) {
  unsigned char h[58] = {};
  put_le16(h + 0, 1);
  put_le16(h + 2, dest.node);
  put_le16(h + 18, 2);
  put_le16(h + 20, 280);
  put_le16(h + 22, dest.net);
  put_le16(h + 46, 2);
  put_le16(h + 48, dest.zone);
  std::string p(reinterpret_cast<const char*>(h), sizeof h);
  for (int m = 0; m < MESSAGES_PER_PACKET; ++m) {
    unsigned char numbers[14] = {};
    put_le16(numbers, 2);
    p.append(reinterpret_cast<const char*>(numbers), sizeof numbers);
    p += std::string("01 Jan 26  00:00:00") + '\0' + "All" + '\0' + "Sysop" + '\0' + "Benchmark" + '\0';
    p += str_printf("AREA:BENCH.ECHO\r\x01MSGID: 2:280/1 %08x\r", seed * 100 + m);
    for (int line = 0; line < 30; ++line)
      p += str_printf("Line %d of message %d in packet %d: the quick brown fox jumps over the lazy dog.\r", line, m,
                      seed);
    p += "SEEN-BY: 280/1 2 3 4 5\r";
    p += '\0';
  }
  return p + std::string(2, '\0');
}

struct Node {
  Node(int nodes, const char* pack_command) {
    platform().make_temp_dir(std::filesystem::temp_directory_path().string(), "tw-outbound-bench-", dir);
    config_init(g_cfg);
    reset_process_flags();
    g_cfg.log_level = 1;
    log_set_console(false);
    copy_bounded(g_cfg.outbound, dir + "/out");
    copy_bounded(g_cfg.packet_dir, dir + "/pkt");
    copy_bounded(g_cfg.create_pkt_dir, dir + "/new");
    g_cfg.max_bundle_size = 256 * 1024;
    AkaEntry& aka = g_cfg.akas.append();
    aka.address = NodeAddr{2, 280, 1, 0};
    PackerEntry& packer = g_cfg.packers.append();
    copy_bounded(packer.name, "ZIP");
    copy_bounded(packer.pack_command, pack_command);
    for (int n = 0; n < nodes; ++n) {
      NodeEntry& node = g_cfg.nodes.append();
      node.address = NodeAddr{2, 5020, static_cast<std::uint16_t>(100 + n), 0};
      node.packer = &packer;
      node.flavour = FLAVOUR_NORMAL;
    }
    for (int i = 0; i < PACKETS; ++i) {
      const NodeEntry* node = nullptr;
      int n = 0;
      for (const NodeEntry& e : g_cfg.nodes) {
        if (n++ == i % nodes) node = &e;
      }
      packets.push_back(make_packet(node->address, i));
      names.push_back(str_printf("%08x_Echomail_%d_%d_%d_%d.newpkt", 0x100 + i, node->address.zone, node->address.net,
                                 node->address.node, node->address.point));
    }
  }
  ~Node() {
    config_free(g_cfg);
    log_set_console(true);
    outbound_set_max_jobs(0);
    std::filesystem::remove_all(dir);
  }
  // An empty outbound and the 200 packets closed again.
  void refill() {
    for (const char* sub : {"/out", "/pkt", "/new"}) {
      std::filesystem::remove_all(dir + sub);
      std::filesystem::create_directory(dir + sub);
    }
    for (int i = 0; i < PACKETS; ++i) std::ofstream(dir + "/new/" + names[i], std::ios::binary) << packets[i];
  }
  std::string dir;
  std::vector<std::string> packets, names;
};

// Arguments: nodes, packers at once (0: one per core), packer (0 cat, 1 zip).
void BM_OutboundPass(benchmark::State& state) {
  const char* command = state.range(2) == 0 ? "cat %f >> %a" : "zip -9 -j -q %a %f";
  Node node(static_cast<int>(state.range(0)), command);
  outbound_set_max_jobs(static_cast<unsigned>(state.range(1)));
  for (auto _ : state) {
    state.PauseTiming();
    node.refill();
    state.ResumeTiming();
    if (!outbound_pass()) state.SkipWithError("the pass failed");
  }
  state.SetItemsProcessed(state.iterations() * PACKETS);
  state.counters["per_packet"] = benchmark::Counter(static_cast<double>(state.iterations()) * PACKETS,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(std::string(state.range(2) == 0 ? "cat" : "zip") +
                 (state.range(1) == 1 ? ", sequential" : ", one packer per core"));
}
BENCHMARK(BM_OutboundPass)
    ->ArgNames({"nodes", "jobs", "zip"})
    ->ArgsProduct({{1, 3, 10, 50, 200}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Listing one more bundle in a flow file that holds the given number of lines.
void BM_AddToFlow(benchmark::State& state) {
  Node node(1, "");
  node.refill();
  const std::string base = node.dir + "/out/139c0064";
  std::string lines;
  for (long i = 0; i < state.range(0); ++i) lines += str_printf("#%s/pkt/%08lx.mo0\n", node.dir.c_str(), i);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(base + ".flo", std::ios::binary) << lines;
    state.ResumeTiming();
    if (!add_to_outbound(node.dir + str_printf("/pkt/%08x.tu0", 0x10000000 + n++), NodeAddr{2, 5020, 100, 0},
                         FLAVOUR_NORMAL, FLOW_TRUNCATE))
      state.SkipWithError("not listed");
  }
}
BENCHMARK(BM_AddToFlow)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tw
