// Throughput of the packet writer and reader on a packet of 10,000 typical echomail messages: 1 to 3 KB of text
// each, a MSGID, a tear line and origin, 40 SEEN-BY entries and two PATH lines.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "message/message.h"
#include "outbound/packet_writer.h"
#include "toss/packet_reader.h"

namespace tw {
namespace {

// Builds a reproducible set of messages and times how fast they are written into a packet and read
// back from one. Each benchmark constructs a Node, which points the global configuration at a
// fresh temporary directory and adds one own address and one destination. make_messages() fills
// the messages from a fixed seed, and write_packet() sends them through the writer and closes the
// file. The write benchmark repeats that step, the read benchmark does it once before its loop.
// Configuration and open packets are global, so only one Node may exist at a time.
constexpr int MESSAGES = 10000;

struct Node {
  Node() {
    // The memory-backed /dev/shm is preferred, so that disk speed weighs less in the timings.
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    dir = std::string(base) + "/tw-bench-XXXXXX";
    if (!mkdtemp(dir.data())) std::abort();
    config_init(g_cfg);
    reset_process_flags();
    copy_bounded(g_cfg.create_pkt_dir, dir);
    copy_bounded(g_cfg.inbound, dir);
    aka = &g_cfg.akas.append();
    aka->address = {2, 5020, 2, 0};
    node = &g_cfg.nodes.append();
    node->address = {2, 5030, 1, 0};
    log_set_console(false);
  }
  ~Node() {
    // Open packets go first, while their directory and the entries in g_cfg still exist.
    free_open_packets();
    std::filesystem::remove_all(dir);
    config_free(g_cfg);
  }
  std::string dir;
  AkaEntry* aka;
  NodeEntry* node;
};

// A small deterministic generator, so every run measures the same packet.
std::uint32_t next_random(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  // The low bits of such a generator repeat in short cycles, so eight are dropped before callers
  // take a remainder.
  return state >> 8;
}

// The sample messages cannot be built without memory: there is nothing to measure then.
void added(int ok) {
  if (!ok) std::abort();
}

std::vector<MailMessagePtr> make_messages() {
  std::vector<MailMessagePtr> messages;
  std::uint32_t seed = 12345;
  static const char words[] = "the quick brown fox jumps over a lazy dog while sysops read their echomail ";
  for (int i = 0; i < MESSAGES; ++i) {
    MailMessagePtr m = msg_new();
    copy_bounded(m->area, "FIDO.GENERAL");
    copy_bounded(m->from, "Some Sysop");
    copy_bounded(m->to, "All");
    copy_bounded(m->subject, "Re: about the weather today");
    copy_bounded(m->date, "01 Jan 26  12:00:00");
    added(msg_add_line(*m, str_printf("\1MSGID: 2:5020/1 %08x\r", static_cast<unsigned>(i))));
    // Gives 1000 to 2999 bytes. Whole lines are added until that is reached, so the text may run
    // past it by part of a line.
    const std::size_t size = 1000 + next_random(seed) % 2000;
    while (msg_text_size(*m) < size) {
      std::string line;
      const std::size_t width = 60 + next_random(seed) % 19;
      while (line.size() < width) line += words[next_random(seed) % (sizeof words - 1)];
      line += '\r';
      added(msg_add_line(*m, line));
    }
    added(msg_add_line(*m, "--- Tarnwick\r"));
    added(msg_add_line(*m, " * Origin: A node somewhere (2:5020/1)\r"));
    // Five nets of eight nodes each: for i = 0, k = 9 gives net 5010, node 64. Within a net the
    // nodes differ, as eight steps of 7 stay below 300.
    for (unsigned k = 0; k < 40; ++k) added(seenby_add(m->seenby, 5000 + k / 8 * 10, 1 + (k * 7 + i) % 300));
    added(path_add_line(m->path, "5020/1 2 3"));
    added(path_add_line(m->path, "5030/4"));
    messages.push_back(std::move(m));
  }
  return messages;
}

std::uint64_t write_packet(Node& n, std::vector<MailMessagePtr>& messages, std::string& name) {
  for (MailMessagePtr& m : messages) {
    if (!write_echomail(*m, *n.node, *n.aka).ok()) std::abort();
  }
  // The number is read while the packet is still in the open list, because the closed file's name
  // is built from it. At least one message must have been written.
  const std::uint32_t number = open_packets().first()->number;
  close_all_packets();
  name = closed_packet_name(number, FLAVOUR_ECHOMAIL, n.node->address);
  return std::filesystem::file_size(n.dir + "/" + name);
}

void BM_WritePacket(benchmark::State& state) {
  Node n;
  std::vector<MailMessagePtr> messages = make_messages();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::string name;
    bytes += write_packet(n, messages, name);
    // Deleting the packet is not part of the measured work, but keeps files from piling up between
    // iterations.
    state.PauseTiming();
    std::filesystem::remove(n.dir + "/" + name);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * MESSAGES);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WritePacket)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadPacket(benchmark::State& state) {
  Node n;
  std::string name;
  std::uint64_t size = 0;
  {
    // The scope ends before the timed loop, so the messages are released and only the packet file
    // remains.
    std::vector<MailMessagePtr> messages = make_messages();
    size = write_packet(n, messages, name);
  }
  const std::string path = n.dir + "/" + name;
  DirEntry entry;
  copy_bounded(entry.name, name);
  entry.size = size;
  std::uint64_t text = 0;
  for (auto _ : state) {
    int count = 0;
    if (read_packet(path, entry, 0,
                    [&](MailMessage& m) {
                      ++count;
                      text += msg_text_size(m);
                      return 1;
                    })
            .ok() ||
        count != MESSAGES)
      state.SkipWithError("packet not read whole");
  }
  benchmark::DoNotOptimize(text);
  state.SetItemsProcessed(state.iterations() * MESSAGES);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadPacket)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tw
