// Test fixture of echomail handling: a node 2:5020/1 in a temporary directory with three linked nodes
// (2:5020/10, 20 and 30), *.msg areas under the directory, a BAD area, and helpers that read back what the
// links' packets and the areas received.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "base/le_bytes.h"
#include "base/log.h"
#include "base/node_addr_fixture.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "config/node_fixture.h"
#include "mb/messagebase.h"
#include "mb/msg_base.h"
#include "message/message.h"
#include "outbound/packet_writer.h"
#include "toss/dispatch.h"
#include "toss/packet_reader.h"

namespace tw {

// One message as a link's packet carries it.
struct Received {
  std::string area, subject, text, seenby, path;
  NodeAddr orig, dest;
};

struct EchoFixture : NodeFixture {
  void SetUp() override {
    NodeFixture::SetUp();
    for (const char* sub : {"out", "in"}) std::filesystem::create_directory(path(sub));
    EXPECT_EQ(1, msg_before_run());
    copy_bounded(g_cfg.inbound, path("in"));
    copy_bounded(g_cfg.outbound, path("out"));
    copy_bounded(g_cfg.create_pkt_dir, path("out"));
    copy_bounded(g_cfg.packet_dir, path("out"));
    g_cfg.akas.append().address = addr(2, 5020, 1);
    n10_ = &add_node(addr(2, 5020, 10));
    n20_ = &add_node(addr(2, 5020, 20));
    n30_ = &add_node(addr(2, 5020, 30));
    AreaEntry& bad = add_area("BAD", {});
    bad.kind = AREA_BAD;
    g_flags.tossing = 1;
    g_cfg.log_level = 6;
  }

  void clear_dir(const std::string& sub) const {
    std::filesystem::remove_all(path(sub));
    std::filesystem::create_directory(path(sub));
    EXPECT_EQ(1, msg_before_run());  // the *.msg format forgets what it knew of the area
  }

  NodeEntry& add_node(const NodeAddr& a) {
    NodeEntry& n = g_cfg.nodes.append();
    n.address = a;
    return n;
  }
  static AreaLink& add_link(AreaEntry& area, NodeEntry* node, std::int16_t mode = LINK_FULL) {
    AreaLink& l = area.links.append();
    l.node = node;
    l.mode = mode;
    return l;
  }
  static void link_mode(AreaEntry& area, const NodeEntry* node, std::int16_t mode) {
    for (AreaLink& l : area.links)
      if (l.node == node) l.mode = mode;
  }
  // A *.msg echomail area in <dir>/<tag in lower case>, linked to nodes.
  AreaEntry& add_area(const char* tag, std::initializer_list<NodeEntry*> nodes) {
    AreaEntry& a = g_cfg.areas.append();
    copy_bounded(a.tag, tag);
    a.kind = AREA_ECHOMAIL;
    a.aka = g_cfg.akas.first();
    a.format = mb_find_format("MSG");
    copy_bounded(a.path, path(str_lower(tag)));
    for (NodeEntry* n : nodes) add_link(a, n);
    return a;
  }

  // An echomail message tossed from a packet of from to 2:5020/1, with the body "Hello\r" and lines.
  static MailMessagePtr echo_from(const NodeAddr& from, const char* tag, std::initializer_list<const char*> lines,
                                  const std::string& subject_suffix = "") {
    MailMessagePtr m = msg_new();
    copy_bounded(m->area, tag);
    m->pkt_orig = m->orig = from;
    m->pkt_dest = m->dest = addr(2, 5020, 1);
    copy_bounded(m->to, "All");
    copy_bounded(m->from, "Sysop");
    copy_bounded(m->subject, "Hi" + subject_suffix);
    copy_bounded(m->date, "01 Jan 26  00:00:00");
    EXPECT_EQ(1, msg_add_line(*m, "Hello\r"));
    for (const char* l : lines) EXPECT_EQ(1, msg_add_line(*m, l));
    return m;
  }

  // A Type-2+ packet from from to 2:5020/1; each body is the text of one message (AREA line included).
  static std::string packet_from(const NodeAddr& from, const std::vector<std::string>& bodies) {
    unsigned char h[PACKET_HEADER_SIZE] = {};
    put_le16(h + 0, from.node);
    put_le16(h + 2, 1);   // dest node
    put_le16(h + 18, 2);  // packet type
    put_le16(h + 20, from.net);
    put_le16(h + 22, 5020);
    put_le16(h + 34, from.zone);
    put_le16(h + 36, 2);
    put_le16(h + 40, 0x0100);  // capability validation copy
    put_le16(h + 44, 1);       // capability word
    put_le16(h + 46, from.zone);
    put_le16(h + 48, 2);
    std::string p(reinterpret_cast<const char*>(h), sizeof h);
    for (const std::string& body : bodies) {
      unsigned char m[PACKED_MESSAGE_HEADER_SIZE] = {};
      put_le16(m + 0, 2);
      put_le16(m + 2, from.node);
      put_le16(m + 4, 1);
      put_le16(m + 6, from.net);
      put_le16(m + 8, 5020);
      p.append(reinterpret_cast<const char*>(m), sizeof m);
      p += std::string("01 Jan 26  00:00:00") + '\0' + "All" + '\0' + "Sysop" + '\0' + "Hi" + '\0';
      p += body + '\0';
    }
    return p + std::string(2, '\0');
  }
  // Hands every message of the packet file in the inbound to HandleMessage.
  int toss_packet(const std::string& name) {
    DirEntry entry;
    copy_bounded(entry.name, name);
    entry.size = std::filesystem::file_size(path("in/" + name));
    return toss_goes_on(read_packet(path("in/" + name), entry, 0, [](MailMessage& m) { return HandleMessage(m); })) ? 1
                                                                                                                    : 0;
  }

  // What the closed packets for dest in the outbound carry, in the order of their names.
  std::vector<Received> packets_for(const NodeAddr& dest) const {
    const std::string suffix = str_printf("_%d_%d_%d_%d.newpkt", dest.zone, dest.net, dest.node, dest.point);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path("out"))) {
      const std::string name = e.path().filename();
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::vector<Received> out;
    for (const std::string& name : names) {
      DirEntry entry;
      copy_bounded(entry.name, name);
      entry.size = std::filesystem::file_size(path("out/" + name));
      const int tossing = g_flags.tossing;
      EXPECT_TRUE(read_packet(path("out/" + name), entry, 0, [&](MailMessage& m) {
                    out.push_back(Received{m.area, m.subject, msg_text(m), seenby_format(m.seenby), path_format(m.path),
                                           m.orig, m.dest});
                    return 1;
                  }).ok());
      g_flags.tossing = tossing;
      EXPECT_TRUE(std::filesystem::exists(path("out/" + name))) << name << " was set aside";
    }
    return out;
  }

  // The headers of the messages stored in an area directory, by number.
  std::vector<MsgHeader> stored_headers(const std::string& sub) const { return stored(sub).first; }
  // The body of the newest message of the BAD area, without its terminator.
  std::string last_bad_text() const {
    const std::vector<std::string> bodies = stored("bad").second;
    return bodies.empty() ? "" : bodies.back();
  }
  std::pair<std::vector<MsgHeader>, std::vector<std::string>> stored(const std::string& sub) const {
    std::vector<std::pair<unsigned long, std::string>> files;
    if (std::filesystem::exists(path(sub))) {
      for (const auto& e : std::filesystem::directory_iterator(path(sub))) {
        const std::string name = e.path().filename();
        if (name.size() > 4 && name.substr(name.size() - 4) == ".msg")
          files.emplace_back(std::strtoul(name.c_str(), nullptr, 10), sub + "/" + name);
      }
    }
    std::sort(files.begin(), files.end());
    std::pair<std::vector<MsgHeader>, std::vector<std::string>> out;
    for (const auto& [number, name] : files) {
      const std::string data = read(name);
      if (data.size() < MSG_HEADER_SIZE) continue;
      MsgHeader h;
      msg_header_decode(reinterpret_cast<const unsigned char*>(data.data()), h);
      out.first.push_back(h);
      std::string body = data.substr(MSG_HEADER_SIZE);
      while (!body.empty() && body.back() == '\0') body.pop_back();  // the terminator of the file's text
      out.second.push_back(body);
    }
    return out;
  }

  NodeEntry* n10_ = nullptr;
  NodeEntry* n20_ = nullptr;
  NodeEntry* n30_ = nullptr;
};

// Areas added from templates: the node 2:5020/10 may add areas, into group A.
struct AutoAddTest : EchoFixture {
  void SetUp() override {
    EchoFixture::SetUp();
    n10_->flags |= NODE_AUTOADD;
    n10_->default_group = 'A';
  }
  AreaEntry& add_template(const char* tag, const std::string& pattern) {
    AreaEntry& t = add_area(tag, {});
    t.kind = AREA_DEFAULT;
    copy_bounded(t.path, path(pattern));
    return t;
  }
};

}  // namespace tw
