// Importing 10,000 echomail messages into one *.msg area.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "mb/msg_base.h"
#include "message/message.h"

namespace tw {
namespace {

constexpr int MESSAGE_COUNT = 10000;

void BM_MsgImport(benchmark::State& state) {
  log_set_console(false);
  config_init(g_cfg);
  std::string root = std::filesystem::temp_directory_path().string() + "/tw-bench-XXXXXX";
  if (!mkdtemp(root.data())) {
    state.SkipWithError("no temporary directory");
    return;
  }
  AreaEntry& area = g_cfg.areas.append();
  copy_bounded(area.tag, "FIDO.GENERAL");
  area.kind = AREA_ECHOMAIL;
  copy_bounded(area.path, root + "/area");

  MailMessagePtr m = msg_new();
  copy_bounded(m->area, "FIDO.GENERAL");
  copy_bounded(m->to, "All");
  copy_bounded(m->from, "Some Sysop");
  copy_bounded(m->subject, "A subject of usual length");
  copy_bounded(m->date, "01 Jan 26  12:00:00");
  m->attributes = MSG_SENT;
  std::string text = "\x01MSGID: 2:280/5 12345678\r";
  while (text.size() < 1500) text += "A line of echomail text of a usual length, as people write it.\r";
  text += " * Origin: Somewhere (2:280/5)\r";
  if (!msg_add_text(*m, text.data(), text.size()) || !path_add_line(m->path, "280/5 6 7")) {
    state.SkipWithError("out of memory");
    return;
  }

  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(root + "/area");
    std::filesystem::create_directory(root + "/area");
    if (!msg_before_run()) state.SkipWithError("messagebase not ready");
    state.ResumeTiming();
    for (int i = 0; i < MESSAGE_COUNT; ++i) {
      if (!msg_import_message(*m, area).ok()) {
        state.SkipWithError("import failed");
        break;
      }
    }
    msg_after_run(1);
  }
  state.SetItemsProcessed(state.iterations() * MESSAGE_COUNT);
  std::filesystem::remove_all(root);
  config_free(g_cfg);
}
BENCHMARK(BM_MsgImport)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tw
