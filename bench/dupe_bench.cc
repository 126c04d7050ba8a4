// dupe_check over 200,000 distinct keys: the cost per check must not grow with the size of the buffer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "message/message.h"
#include "toss/dupe_table.h"

namespace tw {
namespace {

constexpr int KEY_COUNT = 200000;

const std::vector<MailMessagePtr>& messages() {
  static const std::vector<MailMessagePtr> all = [] {
    std::vector<MailMessagePtr> out;
    out.reserve(KEY_COUNT);
    for (int i = 0; i < KEY_COUNT; ++i) {
      MailMessagePtr m = msg_new();
      copy_bounded(m->area, "FIDO.GENERAL");
      copy_bounded(m->to, "All");
      copy_bounded(m->from, "Some Sysop");
      copy_bounded(m->subject, str_printf("Re: topic %d", i % 1000));
      copy_bounded(m->date, "01 Jan 26  12:00:00");
      copy_bounded(m->msgid, str_printf("2:280/%d %08x", i % 500, i));
      out.push_back(std::move(m));
    }
    return out;
  }();
  return all;
}

// Every check is a miss and adds its key; small buffers give records up all the time.
void BM_DupeCheckDistinct(benchmark::State& state) {
  log_set_console(false);
  const auto& all = messages();
  for (auto _ : state) {
    state.PauseTiming();
    if (!dupe_init(state.range(0))) state.SkipWithError("no memory for the table");
    state.ResumeTiming();
    int found = 0;
    for (const MailMessagePtr& m : all) found += dupe_check(*m);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * KEY_COUNT);
  state.counters["records"] = static_cast<double>(dupe_record_count());
  dupe_free();
}
BENCHMARK(BM_DupeCheckDistinct)
    ->Arg(200 * 1024)
    ->Arg(4 * 1024 * 1024)
    ->Arg(64 * 1024 * 1024)
    ->Unit(benchmark::kMillisecond);

// Every check finds its key among all 200,000 stored ones.
void BM_DupeCheckRepeat(benchmark::State& state) {
  log_set_console(false);
  const auto& all = messages();
  if (!dupe_init(state.range(0))) state.SkipWithError("no memory for the table");
  for (const MailMessagePtr& m : all) benchmark::DoNotOptimize(dupe_check(*m));
  for (auto _ : state) {
    int found = 0;
    for (const MailMessagePtr& m : all) found += dupe_check(*m);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * KEY_COUNT);
  dupe_free();
}
BENCHMARK(BM_DupeCheckRepeat)->Arg(64 * 1024 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw
