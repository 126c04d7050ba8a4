// Test fixture of the netmail unit tests: a node directory with an inbound, an outbound, a packet directory,
// a netmail area and a BAD area (both *.msg), the AKA 2:280/1 and a fake platform for the clock and the shell.
// What routing leaves behind is read back: the closed packets through the packet reader, the areas' message
// files, the flow files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/patterns.h"
#include "base/process_state.h"
#include "base/scoped_tz_fixture.h"
#include "base/text.h"
#include "config/config.h"
#include "config/node_fixture.h"
#include "mb/messagebase.h"
#include "mb/msg_base.h"
#include "message/generated_test_util.h"
#include "message/message.h"
#include "netmail/netmail.h"
#include "outbound/packet_writer.h"
#include "platform/fake_platform.h"
#include "toss/dispatch.h"
#include "toss/packet_reader.h"

namespace tw {

inline std::array<unsigned, 4> parts(const NodeAddr& a) { return {a.zone, a.net, a.node, a.point}; }

// A message as a packet or an area gives it back.
struct SentMessage {
  std::string file;  // packet or message file name
  unsigned flavour = 0;
  NodeAddr packet_dest;  // the packet's destination (the next hop)
  NodeAddr orig, dest;
  std::string to, from, subject;
  std::uint16_t attributes = 0;
  std::string text;
  std::string msgid, reply;  // from packets
  // What a message the program wrote says without its own MSGID and REPLY lines.
  std::string body() const { return without_msgid_lines(text); }
};

struct NetmailFixture : NodeFixture {
  void SetUp() override {
    NodeFixture::SetUp();
    for (const char* sub : {"in", "out", "pkt", "new", "netmail", "bad", "tmp"})
      std::filesystem::create_directory(path(sub));
    set_netmail_handler(handle_netmail);
    set_nodelist_lookup(nullptr);
    copy_bounded(g_cfg.inbound, path("in"));
    copy_bounded(g_cfg.outbound, path("out"));
    copy_bounded(g_cfg.packet_dir, path("pkt"));
    copy_bounded(g_cfg.create_pkt_dir, path("new"));
    copy_bounded(g_cfg.temp_dir, path("tmp"));
    copy_bounded(g_cfg.sysop, "Joe Sysop");
    aka_ = &g_cfg.akas.append();
    aka_->address = {2, 280, 1, 0};
    const MessagebaseFormat* msg = mb_find_format("MSG");
    ASSERT_NE(nullptr, msg);
    netmail_area_ = &add_area("NETMAIL", AREA_NETMAIL, "netmail");
    add_area("BAD", AREA_BAD, "bad");
    if (msg->before_run) {
      ASSERT_EQ(1, msg->before_run());
    }
    g_flags.tossing = 1;
    g_cfg.log_level = 6;
  }
  void TearDown() override {
    set_netmail_handler(nullptr);
    set_nodelist_lookup(nullptr);
    NodeFixture::TearDown();
  }

  bool logged_part(const std::string& part) const {
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }

  AreaEntry& add_area(const char* tag, std::uint8_t kind, const char* sub) {
    AreaEntry& a = g_cfg.areas.append();
    copy_bounded(a.tag, tag);
    a.kind = kind;
    a.aka = aka_;
    a.format = mb_find_format("MSG");
    copy_bounded(a.path, path(sub));
    return a;
  }
  RouteEntry& add_route(const char* pattern, const char* via) {
    RouteEntry& r = g_cfg.routes.append();
    EXPECT_EQ(1, pattern_parse(pattern, r.pattern)) << pattern;
    EXPECT_EQ(1, pattern_parse_dest(via, r.via)) << via;
    r.aka = aka_;
    return r;
  }
  void add_pattern(List<PatternEntry>& list, const char* text) {
    EXPECT_EQ(1, pattern_parse(text, list.append().pattern)) << text;
  }
  NodeEntry& add_node(const NodeAddr& a) {
    NodeEntry& n = g_cfg.nodes.append();
    n.address = a;
    return n;
  }

  // A netmail as the packet reader hands it on: addresses set, the addressing kludges and the body in the text.
  MailMessagePtr netmail(const NodeAddr& orig, const NodeAddr& dest, const std::string& body = "Hello\r",
                         const char* to = "Bob", const char* subject = "Greetings") {
    MailMessagePtr m = msg_new();
    m->orig = orig;
    m->dest = dest;
    m->pkt_orig = {2, 280, 9, 0};
    m->pkt_dest = aka_->address;
    copy_bounded(m->to, to);
    copy_bounded(m->from, "Alice");
    copy_bounded(m->subject, subject);
    copy_bounded(m->date, "01 Jan 26  00:00:00");
    EXPECT_EQ(1, msg_add_addressing(*m, (g_cfg.switches & CFG_FORCEINTL) != 0));
    EXPECT_EQ(1, msg_add_text(*m, body.data(), body.size()));
    return m;
  }

  // Closes the open packets and reads every message of every closed packet, in file-name order.
  std::vector<SentMessage> packets() {
    close_all_packets();
    std::vector<SentMessage> out;
    for (const std::string& name : names("new")) {
      if (name == "twpktnum") continue;  // the packet number file, no packet
      char flavour[16] = {};
      unsigned long number = 0;
      unsigned z = 0, n = 0, f = 0, p = 0;
      std::string spaced = name;
      std::replace(spaced.begin(), spaced.end(), '_', ' ');
      EXPECT_EQ(6, std::sscanf(spaced.c_str(), "%lx %15s %u %u %u %u", &number, flavour, &z, &n, &f, &p)) << name;
      DirEntry entry;
      copy_bounded(entry.name, name);
      entry.size = static_cast<std::uint32_t>(std::filesystem::file_size(path("new/" + name)));
      EXPECT_TRUE(read_packet(path("new/" + name), entry, 0, [&](MailMessage& got) {
                    SentMessage s{name,
                                  static_cast<unsigned>(std::string(flavour) == "Hold"     ? FLAVOUR_HOLD
                                                        : std::string(flavour) == "Direct" ? FLAVOUR_DIRECT
                                                        : std::string(flavour) == "Crash"  ? FLAVOUR_CRASH
                                                        : std::string(flavour) == "Normal" ? FLAVOUR_NORMAL
                                                                                           : FLAVOUR_ECHOMAIL),
                                  NodeAddr{static_cast<std::uint16_t>(z), static_cast<std::uint16_t>(n),
                                           static_cast<std::uint16_t>(f), static_cast<std::uint16_t>(p)},
                                  got.orig,
                                  got.dest,
                                  got.to,
                                  got.from,
                                  got.subject,
                                  got.attributes,
                                  msg_text(got),
                                  got.msgid,
                                  got.reply};
                    out.push_back(s);
                    return 1;
                  }).ok());
    }
    return out;
  }

  // The messages stored in an area directory ("netmail" or "bad"), in number order.
  std::vector<SentMessage> stored(const std::string& sub) const {
    std::vector<std::pair<int, std::string>> numbered;
    for (const std::string& name : names(sub)) numbered.emplace_back(std::atoi(name.c_str()), name);
    std::sort(numbered.begin(), numbered.end());
    std::vector<SentMessage> out;
    for (const auto& [number, name] : numbered) {
      const std::string bytes = read(sub + "/" + name);
      if (bytes.size() < MSG_HEADER_SIZE) {
        ADD_FAILURE() << name << " is too short";
        continue;
      }
      MsgHeader h;
      msg_header_decode(reinterpret_cast<const unsigned char*>(bytes.data()), h);
      SentMessage s;
      s.file = name;
      s.orig = {h.orig_zone, h.orig_net, h.orig_node, h.orig_point};
      s.dest = {h.dest_zone, h.dest_net, h.dest_node, h.dest_point};
      s.to = h.to;
      s.from = h.from;
      s.subject = h.subject;
      s.attributes = h.attributes;
      s.text = bytes.substr(MSG_HEADER_SIZE);
      if (!s.text.empty() && s.text.back() == '\0') s.text.pop_back();
      out.push_back(s);
    }
    return out;
  }

  FakePlatform fake_;
  ScopedPlatform use_{fake_};
  AkaEntry* aka_ = nullptr;
  AreaEntry* netmail_area_ = nullptr;
  ScopedTz utc_{"UTC"};
};

}  // namespace tw
