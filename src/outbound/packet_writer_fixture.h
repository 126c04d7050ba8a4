// The packet writer's test set-up: a packet creation directory and an inbound under a fresh directory, one AKA,
// the fake platform on a fixed clock (2026-01-01 00:00:00) in UTC, and the log captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/scoped_tz_fixture.h"
#include "base/text.h"
#include "config/config.h"
#include "config/node_fixture.h"
#include "message/message.h"
#include "outbound/packet_writer.h"
#include "platform/fake_platform.h"

namespace tw {

struct PacketWriterTest : NodeFixture {
  void SetUp() override {
    NodeFixture::SetUp();
    std::filesystem::create_directory(dir_ + "/out");
    std::filesystem::create_directory(dir_ + "/in");
    copy_bounded(g_cfg.create_pkt_dir, dir_ + "/out");
    copy_bounded(g_cfg.inbound, dir_ + "/in");
    aka_ = &g_cfg.akas.append();
    aka_->address = {2, 5020, 2, 0};
    m_ = msg_new();
    ASSERT_NE(nullptr, m_);
  }

  NodeEntry& add_node(const NodeAddr& a, std::uint32_t flags = 0, const char* password = "") {
    NodeEntry& n = g_cfg.nodes.append();
    n.address = a;
    n.flags = flags;
    copy_bounded(n.packet_password, password);
    return n;
  }
  // An echomail message with a two-line body, a SEEN-BY set and a PATH line.
  void echo_message() {
    msg_reset(*m_);
    copy_bounded(m_->area, "ECHO");
    copy_bounded(m_->date, "01 Jan 26  00:00:00");
    copy_bounded(m_->to, "All");
    copy_bounded(m_->from, "Sysop");
    copy_bounded(m_->subject, "Hi");
    ASSERT_EQ(1, msg_add_line(*m_, "Hello\r"));
    ASSERT_EQ(1, msg_add_line(*m_, "SEEN-BY: 5030/4 5020/1 2\r"));
    ASSERT_EQ(1, msg_add_line(*m_, "\1PATH: 5020/1\r"));
  }
  // The packets in the packet creation directory; the packet number file beside them is left out.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/out"))
      if (e.path().filename() != "twpktnum") names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ + "/out/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  FakePlatform fake_;
  ScopedPlatform use_{fake_};
  AkaEntry* aka_ = nullptr;
  MailMessagePtr m_;
  ScopedTz utc_{"UTC"};
};

}  // namespace tw
