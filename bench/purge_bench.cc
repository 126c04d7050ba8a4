// Purging message areas: a JAM area cut to a tenth by KEEPNUM (marks, then the pack), and fifty *.msg areas cut
// to a tenth each. Each runs at two sizes, so that the time and the peak heap per message can be compared: they
// must stay the same when the area doubles. "peak_heap" is the most heap in use at once during the purge,
// counted by the allocation functions below; "maxrss" is the process's peak resident size, set-up included.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "base/buf_file.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "mb/jam_convert.h"
#include "mb/jam_files.h"
#include "mb/messagebase.h"
#include "mb/msg_base.h"
#include "mb/purge.h"
#include "message/message.h"
#include "platform/platform.h"

namespace {

// Every allocation carries its size in front, so that the bytes in use are known at every moment.
constexpr std::size_t PREFIX = alignof(std::max_align_t);
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* raw = std::malloc(n + PREFIX);
  if (!raw) return nullptr;
  *static_cast<std::size_t*>(raw) = n;
  const std::size_t now = g_in_use.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(raw) + PREFIX;
}

void counted_free(void* p) {
  if (!p) return;
  void* raw = static_cast<char*>(p) - PREFIX;
  g_in_use.fetch_sub(*static_cast<std::size_t*>(raw));
  std::free(raw);
}

// The heap above what was in use when the purge began.
struct HeapWatch {
  std::size_t start = g_in_use.load();
  HeapWatch() { g_peak.store(start); }
  std::size_t peak() const { return g_peak.load() - start; }
};

// The process's peak resident size ("VmHWM" of Linux's status file), 0 where there is none.
double maxrss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      double kb = 0;
      status >> kb;
      return kb * 1024.0;
    }
  }
  return 0;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace tw {
namespace {

// The copied areas go to disk before the clock runs, so that their writeback is not timed as the purge's.
void settle() {
  if (platform().run_shell("sync", "") != 0) std::abort();
}

std::string fresh_dir(const char* prefix) {
  std::string dir;
  if (platform().make_temp_dir(std::filesystem::temp_directory_path().string(), prefix, dir) != 0) std::abort();
  return dir;
}

// About 1 KB of echomail text.
std::string body(std::uint32_t i) {
  std::string text = str_printf("\x01MSGID: 2:280/1 %08x\r", i);
  while (text.size() < 1000) text += "A line of echomail text of a usual length, as people write it.\r";
  return text + " * Origin: A benchmark system (2:280/1)\r";
}

void set_counters(benchmark::State& state, double messages, std::size_t peak_heap) {
  state.counters["msgs"] = messages;
  state.counters["peak_heap"] = benchmark::Counter(static_cast<double>(peak_heap), benchmark::Counter::kDefaults,
                                                   benchmark::Counter::OneK::kIs1024);
  state.counters["heap/msg"] = static_cast<double>(peak_heap) / messages;
  state.counters["maxrss"] =
      benchmark::Counter(maxrss_bytes(), benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
  // Seconds of wall time per message.
  state.counters["time/msg"] =
      benchmark::Counter(messages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A JAM area of range(0) messages, written once, copied back before each purge; KEEPNUM keeps a tenth.
void BM_PurgeJamAreaToATenth(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  config_init(g_cfg);
  log_set_console(false);
  g_cfg.log_level = 1;
  const std::string dir = fresh_dir("twpurge-jam-");
  const std::string pristine = dir + "/pristine";
  {
    JamBasePtr base;
    if (jam_create(pristine, 1, base) != JAM_OK) std::abort();
    JamLockGuard lock(*base, 0);
    const std::time_t now = platform().now();
    for (std::uint32_t i = 0; i < count; ++i) {
      JamMsgHeader h;
      h.attribute = JAM_MSG_TYPEECHO;
      h.date_processed = jam_local_time(now);
      JamSubfields sfs{{JAM_SF_SENDERNAME, 0, "Joe Sysop"},
                       {JAM_SF_RECEIVERNAME, 0, "All"},
                       {JAM_SF_SUBJECT, 0, str_printf("Subject %u", i)},
                       {JAM_SF_MSGID, 0, str_printf("2:280/1 %08x", i)}};
      const std::string text = body(i);
      if (jam_add_message(*base, h, sfs, text.data(), static_cast<std::uint32_t>(text.size())) != JAM_OK) std::abort();
    }
  }
  AreaEntry& area = g_cfg.areas.append();
  copy_bounded(area.tag, "FIDO.BIG");
  copy_bounded(area.path, dir + "/area");
  area.kind = AREA_ECHOMAIL;
  area.format = mb_find_format("JAM");
  area.keep_num = static_cast<std::int32_t>(count / 10);
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
      std::filesystem::copy_file(pristine + ext, std::string(area.path) + ext,
                                 std::filesystem::copy_options::overwrite_existing);
    settle();
    state.ResumeTiming();
    const HeapWatch heap;
    PurgeCounts counts;
    if (!area.format->before_run() || !area.format->purge_area(area, {area.keep_num, 0, platform().now()}, counts) ||
        counts.kept != count / 10 || counts.removed != count - count / 10)
      state.SkipWithError("purge failed");
    area.format->after_run(1);
    peak = std::max(peak, heap.peak());
  }
  set_counters(state, count, peak);
  std::filesystem::remove_all(dir);
  config_free(g_cfg);
}
BENCHMARK(BM_PurgeJamAreaToATenth)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Fifty *.msg areas of range(0) messages each, copied back before each purge; KEEPNUM keeps a tenth of each.
void BM_PurgeFiftyMsgAreasToATenth(benchmark::State& state) {
  constexpr int AREAS = 50;
  const auto per_area = static_cast<int>(state.range(0));
  config_init(g_cfg);
  log_set_console(false);
  g_cfg.log_level = 1;
  const std::string dir = fresh_dir("twpurge-msg-");
  std::string file;
  {
    MsgHeader h;
    copy_bounded(h.from, "Joe Sysop");
    copy_bounded(h.to, "All");
    copy_bounded(h.subject, "A subject of usual length");
    copy_bounded(h.date, "01 Jan 26  12:00:00");
    h.attributes = MSG_SENT;
    unsigned char raw[MSG_HEADER_SIZE];
    msg_header_encode(h, raw);
    file.assign(reinterpret_cast<const char*>(raw), sizeof raw);
    file += body(0);
    file += '\0';
  }
  for (int a = 0; a < AREAS; ++a) {
    const std::string area_dir = dir + "/pristine/area" + std::to_string(a);
    std::filesystem::create_directories(area_dir);
    for (int n = 2; n < per_area + 2; ++n) {
      BufFilePtr out = bf_open(area_dir + "/" + std::to_string(n) + ".msg", FILE_MODE_CREATE_NEW);
      if (!out || !bf_write(*out, file.data(), file.size()) || !bf_close_checked(std::move(out))) std::abort();
    }
    AreaEntry& area = g_cfg.areas.append();
    copy_bounded(area.tag, "AREA." + std::to_string(a));
    copy_bounded(area.path, dir + "/areas/area" + std::to_string(a));
    area.kind = AREA_ECHOMAIL;
    area.format = mb_find_format("MSG");
    area.keep_num = per_area / 10;
  }
  const MessagebaseFormat* msg = mb_find_format("MSG");
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir + "/areas");
    std::filesystem::copy(dir + "/pristine", dir + "/areas", std::filesystem::copy_options::recursive);
    settle();
    state.ResumeTiming();
    const HeapWatch heap;
    if (!msg->before_run()) state.SkipWithError("before_run");
    PurgeCounts total;
    for (AreaEntry& area : g_cfg.areas) {
      if (!msg->purge_area(area, {area.keep_num, 0, platform().now()}, total)) state.SkipWithError("purge failed");
    }
    msg->after_run(1);
    if (total.kept != static_cast<unsigned long>(AREAS * (per_area / 10))) state.SkipWithError("wrong count kept");
    peak = std::max(peak, heap.peak());
  }
  set_counters(state, static_cast<double>(AREAS) * per_area, peak);
  std::filesystem::remove_all(dir);
  config_free(g_cfg);
}
BENCHMARK(BM_PurgeFiftyMsgAreasToATenth)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace tw
