// Tossing echomail in process: packets from one link read with read_packet and handed to HandleMessage, which
// checks dupes, imports into 50 *.msg areas and forwards every message to the two other links. Run with 25,000
// and 50,000 messages: the time per message should not grow with the size of the run or of the dupe table.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/le_bytes.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "mb/messagebase.h"
#include "outbound/packet_writer.h"
#include "toss/dispatch.h"
#include "toss/dupe_table.h"
#include "toss/packet_reader.h"

namespace tw {
namespace {

// Writes packets of generated echomail once, then tosses the same packets again and again through
// the reader, dispatcher and messagebase while timing it. BenchNode fills the global g_cfg and
// stores what make_packet builds; each pass then calls reset and toss, in that order, because toss
// needs the directories, dupe table and zeroed counters that reset prepares. The outcome is read
// from the global g_run, and a pass counts only if its totals match. As all of this state is
// global, only one BenchNode may exist at a time.
constexpr int AREAS = 50;
constexpr int MESSAGES_PER_PACKET = 5000;

// A linear congruential generator modulo 2^32, so every run gets the same sequence. The low eight
// bits are dropped because in such a generator they repeat after short periods: the lowest one
// merely alternates.
std::uint32_t next_random(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

void put_text(std::string& out, const std::string& text) {
  out += text;
  out += '\0';
}

// A Type-2+ packet from 2:5020/10 to 2:5020/1 holding messages first .. first+count-1, spread over the areas.
std::string make_packet(int first, int count) {
  unsigned char h[PACKET_HEADER_SIZE] = {};
  put_le16(h + 0, 10);  // orig node
  put_le16(h + 2, 1);   // dest node
  put_le16(h + 4, 2026);
  put_le16(h + 18, 2);  // packet type
  put_le16(h + 20, 5020);
  put_le16(h + 22, 5020);
  h[24] = 0xFE;
  put_le16(h + 34, 2);
  put_le16(h + 36, 2);
  // This is the word at offset 44 with its bytes swapped, 0x0001 becoming 0x0100; the two must
  // agree for the header to pass as Type-2+.
  put_le16(h + 40, 0x0100);
  put_le16(h + 44, 1);
  put_le16(h + 46, 2);
  put_le16(h + 48, 2);
  std::string p(reinterpret_cast<const char*>(h), sizeof h);
  static const char words[] = "the quick brown fox jumps over a lazy dog while sysops read their echomail ";
  std::uint32_t seed = 777u + static_cast<std::uint32_t>(first);
  for (int i = first; i < first + count; ++i) {
    unsigned char m[PACKED_MESSAGE_HEADER_SIZE] = {};
    put_le16(m + 0, 2);
    put_le16(m + 2, 10);
    put_le16(m + 4, 1);
    put_le16(m + 6, 5020);
    put_le16(m + 8, 5020);
    p.append(reinterpret_cast<const char*>(m), sizeof m);
    put_text(p, "01 Jan 26  12:00:00");
    put_text(p, "All");
    put_text(p, "Some Sysop");
    put_text(p, "Re: about the weather today");
    p += str_printf("AREA:BENCH.%02d\r", i % AREAS);
    // i runs on across the packets, so no MSGID occurs twice in a run and DUPE_KILL has nothing to
    // drop.
    p += str_printf("\1MSGID: 2:5030/1 %08x\r", static_cast<unsigned>(i));
    // Gives 800 to 1999. Lines are added whole until that is reached, so the text can run over by
    // up to 78 bytes.
    const std::size_t size = 800 + next_random(seed) % 1200;
    for (std::size_t written = 0; written < size;) {
      std::string line;
      // 60 to 78 characters before the '\r'. The index below leaves out the null that ends words,
      // since a null inside the text would end the message early.
      const std::size_t width = 60 + next_random(seed) % 19;
      while (line.size() < width) line += words[next_random(seed) % (sizeof words - 1)];
      line += '\r';
      written += line.size();
      p += line;
    }
    p += "--- Tarnwick\r * Origin: A node somewhere (2:5030/1)\r";
    // 2 to 20 belong to net 5030 here. The links 5020/20 and 5020/30 are not listed, so both are
    // still due a copy.
    p += "SEEN-BY: 5020/10 5030/1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\r";
    p += "\1PATH: 5030/1 5020/10\r";
    p += '\0';
  }
  // A zero word where the next message's type would stand ends the packet.
  p.append(2, '\0');
  return p;
}

struct BenchNode {
  explicit BenchNode(int messages) {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    // mkdtemp replaces the six X's in place, so they must stay at the end of the string.
    dir = std::string(base) + "/tw-echo-bench-XXXXXX";
    if (!mkdtemp(dir.data())) std::abort();
    std::filesystem::create_directory(dir + "/in");
    config_init(g_cfg);
    reset_process_flags();
    log_set_console(false);
    g_cfg.log_level = 1;
    copy_bounded(g_cfg.inbound, dir + "/in");
    copy_bounded(g_cfg.outbound, dir + "/out");
    copy_bounded(g_cfg.create_pkt_dir, dir + "/out");
    copy_bounded(g_cfg.packet_dir, dir + "/out");
    g_cfg.dupe_mode = DUPE_KILL;
    AkaEntry& aka = g_cfg.akas.append();
    aka.address = {2, 5020, 1, 0};
    // These pointers, like the one to aka, are kept in the areas while more entries are appended,
    // so append must not move earlier entries.
    NodeEntry* links[3];
    for (int i = 0; i < 3; ++i) {
      links[i] = &g_cfg.nodes.append();
      links[i]->address = {2, 5020, static_cast<std::uint16_t>(10 * (i + 1)), 0};
    }
    auto add_area = [&](const std::string& tag, std::uint8_t kind) {
      AreaEntry& a = g_cfg.areas.append();
      copy_bounded(a.tag, tag);
      a.kind = kind;
      a.aka = &aka;
      a.format = mb_find_format("MSG");
      copy_bounded(a.path, dir + "/areas/" + str_lower(tag));
      if (kind == AREA_ECHOMAIL) {
        for (NodeEntry* n : links) a.links.append().node = n;
      }
    };
    add_area("BAD", AREA_BAD);
    for (int i = 0; i < AREAS; ++i) add_area(str_printf("BENCH.%02d", i), AREA_ECHOMAIL);
    mb_mark_in_use(g_cfg);
    for (int first = 0; first < messages; first += MESSAGES_PER_PACKET) {
      // The last packet takes the remainder: 12,000 messages would make packets of 5000, 5000 and
      // 2000.
      const int count = std::min(MESSAGES_PER_PACKET, messages - first);
      const std::string name = str_printf("%08x.pkt", static_cast<unsigned>(first));
      std::ofstream(dir + "/in/" + name, std::ios::binary) << make_packet(first, count);
      packets.push_back(name);
    }
  }
  // Open packets, dupe table and messagebase marks are released while g_cfg is still filled;
  // config_free comes last.
  ~BenchNode() {
    free_open_packets();
    dupe_free();
    mb_clear_in_use();
    std::filesystem::remove_all(dir);
    config_free(g_cfg);
  }
  // Empty areas, outbound and dupe table, as before the first toss.
  void reset() {
    std::filesystem::remove_all(dir + "/areas");
    std::filesystem::remove_all(dir + "/out");
    std::filesystem::create_directory(dir + "/areas");
    std::filesystem::create_directory(dir + "/out");
    // The MSGIDs are the same in every pass, so a table kept from the pass before would turn all
    // messages into dupes.
    if (!dupe_init(8 * 1024 * 1024)) std::abort();
    if (!mb_before_run()) std::abort();
    g_run = RunCounters{};
    g_flags.tossing = 1;
  }
  void toss() {
    for (const std::string& name : packets) {
      const std::string path = dir + "/in/" + name;
      DirEntry entry;
      copy_bounded(entry.name, name);
      entry.size = std::filesystem::file_size(path);
      if (!read_packet(path, entry, 0, [](MailMessage& m) { return HandleMessage(m); }).ok()) std::abort();
    }
    // Closing the packets and finishing the messagebase belong to the cost of a toss, so both are
    // inside the timed part.
    close_all_packets();
    mb_after_run(1);
  }
  std::string dir;
  std::vector<std::string> packets;
};

void BM_TossEchomail(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  BenchNode node(messages);
  for (auto _ : state) {
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
    node.toss();
    state.PauseTiming();
    // Each message is imported once and written twice, for the two links it did not come from:
    // 25,000 messages must give 50,000 written.
    if (g_run.imported != static_cast<std::uint32_t>(messages) ||
        g_run.written != static_cast<std::uint32_t>(2 * messages)) {
      state.SkipWithError("not every message was imported and forwarded");
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * messages);
}
BENCHMARK(BM_TossEchomail)->Arg(25000)->Arg(50000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace tw
