// Netmail routing: 20,000 netmails in transit through three ROUTE statements, each destination checked
// against a nodelist index of 30,000 nodes under a BOUNCE pattern, written into packets for the next hops.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/patterns.h"
#include "base/process_state.h"
#include "base/text.h"
#include "bench_nodelist.h"
#include "config/config.h"
#include "message/message.h"
#include "netmail/netmail.h"
#include "nodelist/nodelist.h"
#include "nodelist/nodelist_compiler.h"
#include "nodelist/twnl_index.h"
#include "outbound/packet_writer.h"
#include "platform/platform.h"

namespace tw {
namespace {

// Routes a batch of generated netmails through handle_netmail and times it up to the closing of
// the resulting packets. Node prepares the global state this depends on: it compiles the benchmark
// nodelist to an index on disk, opens it, installs the lookup for regions and hubs, and sets up
// the routes and the bounce pattern. Index and packets share one temporary directory, which is why
// only the packets are cleared between passes. Node must outlive all routing, as its destructor
// takes the lookup and configuration away again.
constexpr int NETS = BENCH_NETS;
constexpr int NODES_PER_NET = BENCH_NODES_PER_NET;
constexpr int MESSAGES = 20000;

// Passes the routing code's questions on to the index; it has no state of its own and answers from
// whichever index is open.
struct TwnlLookup final : NodelistLookup {
  long region_of(const NodeAddr& a) override { return twnl_region_of(a); }
  long hub_of(const NodeAddr& a) override { return twnl_hub_of(a); }
};

struct Node {
  Node() {
    platform().make_temp_dir(std::filesystem::temp_directory_path().string(), "netmail-bench-", dir);
    config_init(g_cfg);
    reset_process_flags();
    NodelistCompiler compiler;
    compiler.add_file("nodelist.003", make_bench_nodelist());
    if (!nlindex_write(dir + "/twnodelist.index", compiler.groups())) std::abort();
    copy_bounded(g_cfg.nodelist_path, dir);
    copy_bounded(g_cfg.create_pkt_dir, dir);
    g_cfg.nodelist_format = nodelist_find_format("TWNL");
    char error[256];
    // The null check comes first, so an unknown format leaves opened false and the benchmark is
    // skipped.
    opened = g_cfg.nodelist_format && g_cfg.nodelist_format->open(error, sizeof error);
    // Only the address is handed over, so the destructor has to reset it to nullptr before the
    // member lookup goes away.
    set_nodelist_lookup(&lookup);
    AkaEntry& aka = g_cfg.akas.append();
    aka.address = {2, 100, 1, 0};
    const struct {
      const char* pattern;
      const char* via;
    } routes[] = {{"2:100/*", "NET"},
                  {"2:1?"
                   "?/*",
                   "HUB"},
                  {"*", "2:300/1"}};
    for (const auto& r : routes) {
      RouteEntry& route = g_cfg.routes.append();
      pattern_parse(r.pattern, route.pattern);
      pattern_parse_dest(r.via, route.via);
      route.aka = &aka;
    }
    // Covers every destination in zone 2. All of them are listed nodes, so each message pays for
    // the check without being one to bounce.
    pattern_parse("2:*/*", g_cfg.bounce_patterns.append().pattern);
    g_cfg.log_level = 1;
    log_set_console(false);
    g_flags.tossing = 1;
  }
  ~Node() {
    free_open_packets();
    set_nodelist_lookup(nullptr);
    // The format is reached through g_cfg, so it is closed before config_free.
    if (g_cfg.nodelist_format) g_cfg.nodelist_format->close();
    config_free(g_cfg);
    log_set_console(true);
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  bool opened = false;
  TwnlLookup lookup;
};

// Netmail from listed nodes to listed nodes all over the zone, each with a few kludges and a short text.
std::vector<MailMessagePtr> make_messages() {
  std::vector<MailMessagePtr> out;
  out.reserve(MESSAGES);
  for (int i = 0; i < MESSAGES; ++i) {
    MailMessagePtr m = msg_new();
    m->orig = {2, static_cast<std::uint16_t>(100 + (i * 31) % NETS), static_cast<std::uint16_t>(1 + i % 99), 0};
    // The multipliers scatter neighbouring messages over the nets: i = 1 gives 2:219/87. The
    // product with 104729 fits an int up to i = 20505, so MESSAGES cannot grow much without a
    // wider type.
    m->dest = {2, static_cast<std::uint16_t>(100 + (i * 7919) % NETS),
               static_cast<std::uint16_t>(1 + (i * 104729) % NODES_PER_NET), 0};
    m->pkt_orig = {2, 100, 2, 0};
    m->pkt_dest = {2, 100, 1, 0};
    copy_bounded(m->to, "Some Body");
    copy_bounded(m->from, "Any Body");
    copy_bounded(m->subject, "Benchmark netmail");
    copy_bounded(m->date, "01 Jan 26  00:00:00");
    m->attributes = MSG_PRIVATE;
    const std::string text = str_printf(
        "\x01MSGID: 2:%u/%u %08x\r\x01PID: bench\rHello,\r\rthis is message %d of the benchmark. It has a few lines "
        "of text\rso that the packet writer has something to copy.\r\r--- \r",
        m->orig.net, m->orig.node, i, i);
    if (!msg_add_text(*m, text.data(), text.size())) std::abort();  // out of memory: nothing to measure
    out.push_back(std::move(m));
  }
  return out;
}

void BM_RouteNetmail(benchmark::State& state) {
  Node node;
  if (!node.opened) {
    state.SkipWithError("nodelist index not opened");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Built anew for each pass, so nothing a pass did to its messages carries over.
    std::vector<MailMessagePtr> messages = make_messages();
    state.ResumeTiming();
    for (MailMessagePtr& m : messages) {
      if (!handle_netmail(*m)) {
        state.SkipWithError("handle_netmail failed");
        return;
      }
    }
    // Timed, because the routing is finished only when its packets are closed.
    close_all_packets();
    state.PauseTiming();
    messages.clear();
    for (const auto& e : std::filesystem::directory_iterator(node.dir)) {
      // The extension check spares the nodelist index, which lies in the same directory and is
      // still in use.
      if (e.path().extension() == ".newpkt") std::filesystem::remove(e.path());
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * MESSAGES);
  state.counters["routed"] = static_cast<double>(g_run.routed);
}
BENCHMARK(BM_RouteNetmail)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw
