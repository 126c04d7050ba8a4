// The set-up that every test of a subsystem shares: a temporary directory, an empty configuration, clear process
// flags and run counters, a fresh run state, and the log captured instead of printed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/run_state.h"
#include "base/temp_dir_fixture.h"
#include "config/config.h"

namespace tw {

struct NodeFixture : TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    config_init(g_cfg);
    reset_process_flags();
    g_run = RunCounters{};
    log_set_console(false);
    log_set_capture(&log_);
  }
  void TearDown() override {
    log_set_capture(nullptr);
    log_set_console(true);
    config_free(g_cfg);
    reset_process_flags();
    TempDirTest::TearDown();
  }

  bool logged(const std::string& line) const { return std::find(log_.begin(), log_.end(), line) != log_.end(); }

  ScopedRunState run_;            // made before SetUp, gone after TearDown
  std::vector<std::string> log_;  // every line logged, in order
};

}  // namespace tw
