// Messages written by the packet writer come back from the packet reader as they went in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "config/node_fixture.h"
#include "message/message.h"
#include "outbound/packet_writer.h"
#include "toss/packet_reader.h"

namespace tw {
namespace {

using Pairs = std::vector<std::pair<unsigned, unsigned>>;

// Leaves the four numbers to compare, so a domain makes no difference.
std::array<unsigned, 4> parts(const NodeAddr& a) { return {a.zone, a.net, a.node, a.point}; }

// Flattens the blocks into one list in stored order, so the comparison does not depend on how
// entries are spread over blocks. Of each block the first count slots are in use.
Pairs entries(const SeenBySet& set) {
  Pairs out;
  for (const SeenByBlock& b : set.blocks) {
    for (int i = 0; i < b.count; ++i) out.emplace_back(b.nets[i], b.nodes[i]);
  }
  return out;
}

// The same for the path. The lines are held without the PATH kludge word, as in 5020/1 2.
std::vector<std::string> path_lines(const List<PathBlock>& path) {
  std::vector<std::string> lines;
  for (const PathBlock& b : path) {
    for (int i = 0; i < b.count; ++i) lines.push_back(b.lines[i]);
  }
  return lines;
}

// What one message is made of, as the test states it.
struct Case {
  const char* what;
  const char* area;  // "" for netmail
  std::string to, from, subject, date;
  std::uint16_t attributes, cost;
  std::string body;
  Pairs seenby;
  std::vector<std::string> path;
  NodeAddr orig, dest;  // netmail: the message's own addresses (with kludges for the points and zones)
};

// Whole lines of width characters plus a line end until total is reached, so the result may be
// longer: 15000 and 70 give 212 lines of 71 bytes, 15052 in all.
std::string lines_of(std::size_t total, std::size_t width) {
  std::string s;
  for (std::size_t i = 0; s.size() < total; ++i) {
    std::string line = "Line " + std::to_string(i) + " ";
    // Pads with a letter that changes from line to line, so a lost or swapped line shows up.
    line.resize(width, static_cast<char>('a' + i % 26));
    s += line + "\r";
  }
  return s;
}

std::string eight_bit_line() {
  std::string s;
  // Starts at 1 because a zero byte ends the text in a packet. The two line ends are left out too,
  // which makes one line of 253 characters.
  for (int c = 1; c < 256; ++c) {
    if (c != '\r' && c != '\n') s += static_cast<char>(c);
  }
  return s + "\r";
}

Pairs forty_entries() {
  Pairs p;
  // Seven nets from 5000 to 5060 in turn and nodes from 1 to 118 in steps of 3: no pair occurs
  // twice, and the order is not the sorted one.
  for (unsigned i = 0; i < 40; ++i) p.emplace_back(5000 + i % 7 * 10, 1 + i * 3);
  return p;
}

// We are 2:5020/2 and write to 2:5030/1. The packet read back therefore has our own AKA as its
// sender, which is no configured node, so the reader asks it for no password.
struct PacketRoundTrip : NodeFixture {
  void SetUp() override {
    NodeFixture::SetUp();
    copy_bounded(g_cfg.create_pkt_dir, dir_);
    // The same directory as for new packets; a packet set aside still loses its name, which the
    // last check of each case relies on.
    copy_bounded(g_cfg.inbound, dir_);
    aka_ = &g_cfg.akas.append();
    aka_->address = {2, 5020, 2, 0};
    node_ = &g_cfg.nodes.append();
    node_->address = {2, 5030, 1, 0};
    copy_bounded(node_->packet_password, "Secret");
  }
  // Both point into the lists of g_cfg, which own the entries.
  AkaEntry* aka_ = nullptr;
  NodeEntry* node_ = nullptr;
};

TEST_F(PacketRoundTrip, MessagesComeBackAsTheyWentOut) {
  const NodeAddr point_orig{2, 5020, 1, 3}, other_zone{1, 123, 4, 5};
  // Has to outlive cases, which keeps just a pointer to its characters.
  const std::string long_tag(79, 'T');
  const Case cases[] = {
      {"typical echomail",
       "ECHO",
       "All",
       "Sysop",
       "Re: Hello",
       "01 Jan 26  00:00:00",
       0x0100,
       0,
       "\1MSGID: 2:5020/1 12345678\rHello there\r\r--- Tarnwick\r * Origin: Here (2:5020/1)\r",
       forty_entries(),
       {"5020/1 2", "5030/4"},
       {},
       {}},
      {"header strings at capacity",
       "ECHO",
       std::string(35, 't'),
       std::string(35, 'f'),
       std::string(71, 's'),
       std::string(19, 'd'),
       0xFFFF,
       0xFFFF,
       "x\r",
       {{5020, 1}},
       {},
       {},
       {}},
      {"lines longer than a text piece",
       "ECHO",
       "All",
       "Sysop",
       "Long",
       "01 Jan 26  00:00:00",
       0,
       0,
       std::string(500, 'a') + "\r" + std::string(198, 'b') + "\r" + std::string(199, 'c') + "\rSEEN-BY\r",
       {{5020, 1}},
       {"5020/1"},
       {},
       {}},
      {"body over 10,000 bytes",
       "ECHO",
       "All",
       "Sysop",
       "Big",
       "01 Jan 26  00:00:00",
       0,
       0,
       lines_of(15000, 70),
       forty_entries(),
       {"5020/1"},
       {},
       {}},
      {"body over 100,000 bytes",
       "ECHO",
       "All",
       "Sysop",
       "Huge",
       "01 Jan 26  00:00:00",
       0,
       0,
       lines_of(60000, 79) + std::string(120000, 'z') + "\r",
       forty_entries(),
       {"5020/1"},
       {},
       {}},
      {"empty echomail", "ECHO", "", "", "", "", 0, 0, "", {}, {}, {}, {}},
      {"8-bit text",
       "ECHO",
       "J\xf6rg",
       "\xc4ke",
       "\xe4\xf6\xfc",
       "01 Jan 26  00:00:00",
       0,
       0,
       eight_bit_line() + "one\r\ntwo\n",
       {{5020, 1}},
       {"5020/1"},
       {},
       {}},
      {"79-character tag", long_tag.c_str(), "All", "Sysop", "Tag", "01 Jan 26  00:00:00", 0, 0, "x\r", {}, {}, {}, {}},
      {"netmail between zones and points",
       "",
       "Him",
       "Me",
       "Mail",
       "01 Jan 26  00:00:00",
       0x0001,
       3,
       "",
       {},
       {},
       point_orig,
       other_zone},
      {"empty netmail", "", "", "", "", "", 0, 0, "", {}, {}, {2, 5020, 2, 0}, {2, 5030, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no open packet and an empty directory, so that the first open packet
    // further down is the one this case made.
    free_open_packets();
    for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(e.path());
    MailMessagePtr m = msg_new();
    ASSERT_NE(nullptr, m);
    copy_bounded(m->area, c.area);
    copy_bounded(m->to, c.to);
    copy_bounded(m->from, c.from);
    copy_bounded(m->subject, c.subject);
    copy_bounded(m->date, c.date);
    m->attributes = c.attributes;
    m->cost = c.cost;
    std::string body = c.body;
    const bool netmail = c.area[0] == '\0';
    if (netmail) {
      m->orig = c.orig;
      m->dest = c.dest;
      // Must come before the text is added, so that the addressing kludges stand at the top of the
      // body.
      ASSERT_EQ(1, msg_add_addressing(*m, (g_cfg.switches & CFG_FORCEINTL) != 0));
      // The message holds nothing but the kludges at this point, so this is the body to expect.
      // Taken after msg_add_text it would contain the text twice.
      body = msg_text(*m) + body;
    }
    ASSERT_EQ(1, msg_add_text(*m, c.body.data(), c.body.size()));
    for (const auto& [net, node] : c.seenby) ASSERT_EQ(1, seenby_add(m->seenby, net, node));
    for (const std::string& line : c.path) ASSERT_EQ(1, path_add_line(m->path, line));
    m->flavour = FLAVOUR_NORMAL;
    ASSERT_TRUE((netmail ? write_netmail(*m, node_->address, *aka_) : write_echomail(*m, *node_, *aka_)).ok());
    // Read while the packet is still in the list of open packets; the closed file's name is built
    // from it.
    const std::uint32_t number = open_packets().first()->number;
    // The file is looked for under its closed name, so this has to come before the reading.
    close_all_packets();
    ASSERT_EQ(0, g_flags.io_error);

    // Echomail is named with its own flavour, not with the FLAVOUR_NORMAL set in the message.
    const std::string name = closed_packet_name(number, netmail ? FLAVOUR_NORMAL : FLAVOUR_ECHOMAIL, node_->address);
    const std::string packet = dir_ + "/" + name;
    ASSERT_TRUE(std::filesystem::exists(packet)) << name;
    DirEntry entry;
    copy_bounded(entry.name, name);
    entry.size = std::filesystem::file_size(packet);
    int handed = 0;
    ASSERT_TRUE(read_packet(packet, entry, 0, [&](MailMessage& got) {
                  ++handed;
                  EXPECT_EQ(std::string(c.area), got.area);
                  EXPECT_EQ(c.to, got.to);
                  EXPECT_EQ(c.from, got.from);
                  EXPECT_EQ(c.subject, got.subject);
                  EXPECT_EQ(c.date, got.date);
                  EXPECT_EQ(c.attributes, got.attributes);
                  EXPECT_EQ(c.cost, got.cost);
                  // EXPECT_TRUE with the two sizes, since EXPECT_EQ would print both bodies, and
                  // the largest has 180,001 bytes.
                  EXPECT_TRUE(body == msg_text(got))
                      << "body differs; " << body.size() << " bytes sent, " << msg_text_size(got) << " came back";
                  // SEEN-BY entries come back ordered by net and then node, whatever the order
                  // they were added in. The path keeps its order and is compared as it is.
                  Pairs sorted = c.seenby;
                  std::sort(sorted.begin(), sorted.end());
                  EXPECT_EQ(sorted, entries(got.seenby));
                  EXPECT_EQ(c.path, path_lines(got.path));
                  // For netmail the zones and points must survive the trip, as in 2:5020/1.3 to
                  // 1:123/4.5, although the packet travels between two other addresses.
                  EXPECT_EQ(netmail ? parts(c.orig) : parts(aka_->address), parts(got.orig));
                  EXPECT_EQ(netmail ? parts(c.dest) : parts(node_->address), parts(got.dest));
                  // The packet header names the two ends of the link, for netmail too.
                  EXPECT_EQ(parts(aka_->address), parts(got.pkt_orig));
                  EXPECT_EQ(parts(node_->address), parts(got.pkt_dest));
                  return 1;
                }).ok());
    // The checks above sit in the handler and would pass unnoticed if it were not called.
    EXPECT_EQ(1, handed);
    EXPECT_TRUE(std::filesystem::exists(packet)) << "set aside as bad";
  }
}

}  // namespace
}  // namespace tw
