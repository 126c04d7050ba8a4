// JAM messagebase speed: storing a large inbound spread over many areas, and reply linking of a batch of new
// messages into a large area.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "mb/jam_files.h"
#include "mb/jam_link.h"
#include "mb/messagebase.h"
#include "message/message.h"
#include "platform/platform.h"

namespace tw {
namespace {

// Measures two separate JAM jobs, each with a setup struct that owns the data and fills the global
// g_cfg. ImportSetup keeps a pool of ready messages and makes new areas in a fresh directory for
// each pass, so every import starts from empty bases. LinkSetup builds one base and saves a copy
// of its header file, which is put back before each pass so that linking finds the same unlinked
// replies. Preparation and removal of files run with the timer paused. Since both setups use g_cfg
// and free it at the end, they must not overlap.
std::string fresh_dir(const char* prefix) {
  std::string dir;
  if (platform().make_temp_dir(std::filesystem::temp_directory_path().string(), prefix, dir) != 0) std::abort();
  return dir;
}

// The sample messages cannot be built without memory: there is nothing to measure then.
void added(int ok) {
  if (!ok) std::abort();
}

// A typical echomail message of about 1.5 KB with kludges, origin, SEEN-BY and PATH.
MailMessagePtr sample_message(int i) {
  MailMessagePtr m = msg_new();
  copy_bounded(m->from, "Joe Sysop");
  copy_bounded(m->to, "All");
  copy_bounded(m->subject, "Re: benchmark message " + std::to_string(i));
  copy_bounded(m->date, "15 Jan 26  12:00:00");
  m->attributes = MSG_SENT;
  added(msg_add_line(*m, str_printf("\x01MSGID: 2:280/1 %08x\r", i)));
  // Odd messages answer the even one before them: 1 replies to 0, 3 to 2.
  if (i % 2) added(msg_add_line(*m, str_printf("\x01REPLY: 2:280/1 %08x\r", i - 1)));
  added(msg_add_line(*m, "\x01PID: Editor 1.0\r"));
  // The literal is split because a hex escape takes in every hex digit that follows, and the C of
  // CHRS is one; the M, R and P after the other escapes are not.
  added(msg_add_line(*m,
                     "\x01"
                     "CHRS: CP437 2\r"));
  for (int l = 0; l < 20; ++l)
    added(msg_add_line(*m, "This is a line of quoted and written text, seventy characters or so.\r"));
  added(msg_add_line(*m, " * Origin: A benchmark system (2:280/1)\r"));
  return m;
}

struct ImportSetup {
  ImportSetup(int max_open) {
    config_init(g_cfg);
    g_cfg.log_level = 1;
    g_cfg.jam_max_open = max_open;
    log_set_console(false);
    for (int i = 0; i < 500; ++i) messages.push_back(sample_message(i));
  }
  ~ImportSetup() { config_free(g_cfg); }
  // Must run again for each new directory. Both lists are emptied together, because the pointers
  // in areas refer to entries of g_cfg.areas.
  void make_areas(const std::string& dir) {
    g_cfg.areas.clear();
    areas.clear();
    for (int a = 0; a < 50; ++a) {
      AreaEntry& area = g_cfg.areas.append();
      copy_bounded(area.tag, "AREA." + std::to_string(a));
      copy_bounded(area.path, dir + "/area" + std::to_string(a));
      area.kind = AREA_ECHOMAIL;
      area.format = mb_find_format("JAM");
      areas.push_back(&area);
    }
  }
  std::vector<MailMessagePtr> messages;
  std::vector<AreaEntry*> areas;
};

// 50,000 messages into 50 areas, arriving area after area as a mixed inbound does, the batches written every
// 1,000 messages as a toss's checkpoints write them; the argument is JAM_MAXOPEN.
void BM_ImportFiftyThousandIntoFiftyAreas(benchmark::State& state) {
  ImportSetup setup(static_cast<int>(state.range(0)));
  const MessagebaseFormat* jam = mb_find_format("JAM");
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = fresh_dir("jambench-");
    setup.make_areas(dir);
    state.ResumeTiming();
    if (!jam->before_run()) state.SkipWithError("before_run");
    for (int i = 0; i < 50000; ++i) {
      // The 500 messages are reused 100 times each. As 50 divides 500, a message always lands in
      // the same area (137 in area 37), and an area comes round again only after the 49 others,
      // having received 1000 messages at the end.
      MailMessage& m = *setup.messages[i % setup.messages.size()];
      AreaEntry& area = *setup.areas[i % setup.areas.size()];
      copy_bounded(m.area, area.tag);
      // The flush follows messages 999, 1999 and so on, the last one being 49999, and is tried
      // only if the import succeeded.
      if (!jam->import_message(m, area).ok() || (i % 1000 == 999 && !mb_flush())) {
        state.SkipWithError("import failed");
        break;
      }
    }
    jam->after_run(1);
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  // The value is per iteration: the library multiplies it by the iteration count before dividing
  // by the time.
  state.counters["msgs/s"] = benchmark::Counter(50000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ImportFiftyThousandIntoFiftyAreas)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3);

// A base of range(0) old messages followed by 1,000 new replies to random old ones; linking runs over the new.
struct LinkSetup {
  // old_count must not be zero, as the reply targets are drawn modulo it. With 1000, messages 0 to
  // 999 are the old ones and 1000 to 1999 the replies.
  explicit LinkSetup(std::uint32_t old_count) {
    config_init(g_cfg);
    log_set_console(false);
    dir = fresh_dir("jamlink-");
    path = dir + "/area";
    JamBasePtr base;
    if (jam_create(path, 1, base) != JAM_OK) std::abort();
    // The fixed seed gives the same reply targets in every run.
    std::mt19937 rng(1);
    // Declared after base, so the lock is released before the base is closed.
    JamLockGuard lock(*base, 0);
    const std::string text = "Some text of the message\r";
    for (std::uint32_t i = 0; i < old_count + 1000; ++i) {
      JamMsgHeader h;
      JamSubfields sfs;
      const std::string msgid = str_printf("2:280/1 %08x", i);
      sfs.push_back({JAM_SF_SENDERNAME, 0, "Joe"});
      sfs.push_back({JAM_SF_RECEIVERNAME, 0, "All"});
      sfs.push_back({JAM_SF_SUBJECT, 0, "Subject"});
      sfs.push_back({JAM_SF_MSGID, 0, msgid});
      // Header CRC and subfield come from the same string; a reply can be matched to its original
      // only if its reply_crc equals that message's msgid_crc.
      h.msgid_crc = jam_crc32(msgid);
      if (i >= old_count) {
        const std::string reply = str_printf("2:280/1 %08x", static_cast<std::uint32_t>(rng() % old_count));
        sfs.push_back({JAM_SF_REPLYID, 0, reply});
        h.reply_crc = jam_crc32(reply);
      }
      if (jam_add_message(*base, h, sfs, text.data(), static_cast<std::uint32_t>(text.size())) != JAM_OK) std::abort();
    }
    // Saving the header file alone is enough because JAM keeps its reply links in the message
    // headers.
    std::filesystem::copy_file(path + ".jhr", path + ".jhr.pristine");
  }
  ~LinkSetup() {
    std::filesystem::remove_all(dir);
    config_free(g_cfg);
  }
  std::string dir, path;
};

void BM_LinkThousandNewReplies(benchmark::State& state) {
  const std::uint32_t old_count = static_cast<std::uint32_t>(state.range(0));
  const bool quick = state.range(1) != 0;
  LinkSetup setup(old_count);
  for (auto _ : state) {
    state.PauseTiming();
    // Has to happen before jam_open, and after the previous pass has closed its base. Without it,
    // later passes would find the links already set.
    std::filesystem::copy_file(setup.path + ".jhr.pristine", setup.path + ".jhr",
                               std::filesystem::copy_options::overwrite_existing);
    JamBasePtr base;
    if (jam_open(setup.path, base) != JAM_OK) std::abort();
    state.ResumeTiming();
    if (!jam_link_area(*base, "BENCH", setup.path.c_str(), old_count, quick)) state.SkipWithError("link failed");
    state.PauseTiming();
    // Closes the base while the timer is paused, so only the linking is measured.
    base.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LinkThousandNewReplies)
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace tw
