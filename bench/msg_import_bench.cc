// Importing 10,000 echomail messages into one *.msg area; and at 10,000 and 200,000 messages into 50 areas,
// beside the same files written with nothing of ours around them, to tell which part of the growth in cost
// per message is the file system's (creating files in directories that hold thousands).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "mb/msg_base.h"
#include "message/message.h"
#include "platform/platform.h"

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

constexpr int SCALE_AREAS = 50;

// The area of each message, as a mixed inbound brings them (seeded, so both benchmarks write the same files).
std::vector<int> area_order(int count, int areas = SCALE_AREAS) {
  std::vector<int> order(count);
  std::uint32_t seed = 1;
  for (int& a : order) {
    seed = seed * 1664525u + 1013904223u;
    a = static_cast<int>((seed >> 8) % areas);
  }
  return order;
}

std::string fresh_root() {
  std::string root = std::filesystem::temp_directory_path().string() + "/tw-bench-XXXXXX";
  return mkdtemp(root.data()) ? root : std::string();
}

// Compare the time per message of the two benchmarks, and of each at both sizes.
void BM_MsgImportScale(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  log_set_console(false);
  config_init(g_cfg);
  const std::string root = fresh_root();
  if (root.empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::vector<AreaEntry*> areas;
  for (int a = 0; a < SCALE_AREAS; ++a) {
    AreaEntry& area = g_cfg.areas.append();
    copy_bounded(area.tag, str_printf("BENCH.%05d", a + 1));
    area.kind = AREA_ECHOMAIL;
    copy_bounded(area.path, str_printf("%s/a%d", root.c_str(), a));
    areas.push_back(&area);
  }
  MailMessagePtr m = msg_new();
  copy_bounded(m->to, "All");
  copy_bounded(m->from, "Some Sysop");
  copy_bounded(m->subject, "A subject of usual length");
  copy_bounded(m->date, "01 Jan 26  12:00:00");
  std::string text = "\x01MSGID: 2:280/5 12345678\r";
  while (text.size() < 2000) text += "A line of echomail text of a usual length, as people write it.\r";
  if (!msg_add_text(*m, text.data(), text.size())) {
    state.SkipWithError("out of memory");
    return;
  }
  const std::vector<int> order = area_order(count);
  for (auto _ : state) {
    state.PauseTiming();
    for (const AreaEntry* area : areas) {
      std::filesystem::remove_all(area->path);
      std::filesystem::create_directory(area->path);
    }
    if (!msg_before_run()) state.SkipWithError("messagebase not ready");
    state.ResumeTiming();
    for (const int a : order) {
      copy_bounded(m->area, areas[a]->tag);
      if (!msg_import_message(*m, *areas[a]).ok()) {
        state.SkipWithError("import failed");
        break;
      }
    }
    msg_after_run(1);
  }
  state.SetItemsProcessed(state.iterations() * count);
  std::filesystem::remove_all(root);
  config_free(g_cfg);
}
BENCHMARK(BM_MsgImportScale)->Arg(10000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// The same files, each created exclusively, written in one piece and closed, through the platform alone; in
// 50 areas, and in 1,000 so that no directory holds more than the 200 or so of the small case.
void BM_MsgFilesOnlyScale(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int areas = static_cast<int>(state.range(1));
  const std::string root = fresh_root();
  if (root.empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string body(2100, 'x');  // about what the import writes: header and text
  const std::vector<int> order = area_order(count, areas);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::uint32_t> next(areas, 0);
    for (int a = 0; a < areas; ++a) {
      const std::string dir = root + "/a" + std::to_string(a);
      std::filesystem::remove_all(dir);
      std::filesystem::create_directory(dir);
    }
    state.ResumeTiming();
    for (const int a : order) {
      const std::string path = str_printf("%s/a%d/%u.msg", root.c_str(), a, ++next[a]);
      const int fd = platform().open_file(path, FILE_MODE_CREATE_NEW);
      if (fd < 0 || platform().write_file(fd, body.data(), body.size()) != static_cast<long>(body.size())) {
        state.SkipWithError("write failed");
        break;
      }
      platform().close_file(fd);
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_MsgFilesOnlyScale)
    ->Args({10000, SCALE_AREAS})
    ->Args({200000, SCALE_AREAS})
    ->Args({200000, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace
}  // namespace tw
