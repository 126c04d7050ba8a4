// Test fixture of the AreaFix unit tests: a configuration read from text, requests built in memory, and every
// message that AreaFix hands to routing captured instead of routed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "areafix/areafix_reply.h"
#include "base/log.h"
#include "base/node_addr_fixture.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "config/node_fixture.h"
#include "config/config_reader.h"
#include "message/generated_test_util.h"
#include "message/message.h"

namespace tw {

struct AreafixMail {
  NodeAddr orig, dest;
  std::string from, to, subject, text;  // text without the MSGID and REPLY lines
  std::uint16_t attributes = 0;
  int generated = 0;
  std::string msgid, reply;
};

inline std::vector<AreafixMail>* g_captured = nullptr;

inline int capture_message(MailMessage& m) {
  g_captured->push_back({m.orig, m.dest, m.from, m.to, m.subject, without_msgid_lines(msg_text(m)), m.attributes,
                         m.generated, m.msgid, m.reply});
  return 1;
}

// "text" padded to the 30-column echo field, then the result: one reply line.
inline std::string item(const std::string& text, const std::string& result) {
  return str_printf("%-30s %s\r", text.c_str(), result.c_str());
}

struct AreafixFixture : NodeFixture {
  void SetUp() override {
    NodeFixture::SetUp();
    g_captured = &sent_;
    areafix_set_sender(capture_message);
  }
  void TearDown() override {
    areafix_set_sender(nullptr);
    g_captured = nullptr;
    NodeFixture::TearDown();
  }

  // Reads the configuration; the directories are the test's own.
  void load(const std::string& text) {
    config_init(g_cfg);
    int code = 0;
    long line = 0;
    std::string message;
    ASSERT_EQ(1, config_read_text(text, g_cfg, code, line, message)) << "line " << line << ": " << message;
    for (char* d : {g_cfg.outbound, g_cfg.packet_dir, g_cfg.create_pkt_dir}) copy_bounded(d, dir_, 100);
    g_cfg.log_level = 6;
  }

  MailMessagePtr request(const NodeAddr& from, const std::string& subject, const std::string& body) {
    MailMessagePtr m = msg_new();
    m->orig = from;
    m->dest = addr(2, 280, 1);
    copy_bounded(m->from, "Remote Sysop");
    copy_bounded(m->to, "AreaFix");
    copy_bounded(m->subject, subject);
    EXPECT_EQ(1, msg_add_text(*m, body.data(), body.size()));
    return m;
  }

  std::string read_back(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool log_mentions(const std::string& text) const {
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }

  std::vector<AreafixMail> sent_;
};

}  // namespace tw
