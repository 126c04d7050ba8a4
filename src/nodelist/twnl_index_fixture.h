// The nodelist index's test set-up: index bytes spelt out by hand and a fresh nodelist directory that the
// configuration points at.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/temp_dir_fixture.h"
#include "base/text.h"
#include "config/config.h"
#include "nodelist/twnl_index.h"

namespace tw {

// Index bytes spelt out by hand, independent of the encoder.
inline std::string u16(unsigned v) { return {char(v & 0xFF), char(v >> 8 & 0xFF)}; }
inline std::string u32(std::uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); }
inline std::string rec(unsigned zone, unsigned net, unsigned node, unsigned point, unsigned region, unsigned hub,
                       std::uint32_t offset = 0) {
  return u16(zone) + u16(net) + u16(node) + u16(point) + u16(region) + u16(hub) + u32(offset);
}
inline std::string end_rec(unsigned zone, unsigned net, unsigned node, unsigned point, unsigned region, unsigned hub) {
  return rec(zone, net, node, point, region, hub, 0xFFFFFFFF);
}
inline std::string group_name(const std::string& name) { return name + std::string(100 - name.size(), '\0'); }
inline const std::string MAGIC = "TNL1";

struct TwnlIndex : TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    copy_bounded(g_cfg.nodelist_path, dir_);
  }
  void TearDown() override {
    twnl_close();
    copy_bounded(g_cfg.nodelist_path, "");
    TempDirTest::TearDown();
  }
  void write_index(const std::string& bytes) {
    std::ofstream out(dir_ + "/twnodelist.index", std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  int open(const std::string& bytes) {
    write_index(bytes);
    char error[256] = "x";
    const int ok = twnl_open(error, sizeof error);
    error_ = error;
    return ok;
  }
  std::string error_;
};

}  // namespace tw
