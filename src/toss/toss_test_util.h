// A node directory for the unit tests of the inbound driver and the unpacker: an inbound, a temporary and an
// outbound directory under a fresh directory, the configuration pointed at them, and the log captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "config/node_fixture.h"

namespace tw {

struct TossDirTest : NodeFixture {
  void SetUp() override {
    NodeFixture::SetUp();
    for (const char* d : {"in", "tmp", "out"}) std::filesystem::create_directory(dir_ + "/" + d);
    copy_bounded(g_cfg.inbound, dir_ + "/in");
    copy_bounded(g_cfg.temp_dir, dir_ + "/tmp");
    for (char* d : {g_cfg.outbound, g_cfg.create_pkt_dir, g_cfg.packet_dir}) copy_bounded(d, dir_ + "/out", 100);
    PackerEntry& zip = g_cfg.packers.append();
    copy_bounded(zip.name, "ZIP");
    copy_bounded(zip.unpack_command, "unzip -j -o -q %a");
    copy_bounded(zip.recognition, "PK$03$04");
  }
  // The log lines that contain text, in order.
  std::vector<std::string> logged(const std::string& text) const {
    std::vector<std::string> out;
    for (const std::string& l : log_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
};

// A packet with a bare header (type 2, from an unknown node, so nothing is checked) and the end marker: it is
// read to its end and hands on no message.
inline std::string empty_packet() {
  std::string p(58, '\0');
  p[18] = 2;  // packet type
  return p + std::string(2, '\0');
}

// The first bytes of a zip archive are enough for recognition; the unpacker itself is faked.
inline std::string zip_magic() { return std::string("PK\x03\x04", 4) + std::string(40, 'z'); }

}  // namespace tw
