#include "outbound/packet_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/run_state.h"
#include "base/text.h"
#include "message/message.h"
#include "message/seenby.h"
#include "outbound/packet_writer_fixture.h"
#include "packet/packet_header.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

std::array<unsigned, 4> parts(const NodeAddr& a) { return {a.zone, a.net, a.node, a.point}; }

unsigned word_at(const std::string& s, std::size_t offset) {
  return static_cast<unsigned char>(s[offset]) | static_cast<unsigned char>(s[offset + 1]) << 8;
}

TEST_F(PacketWriterTest, NamesCarryNumberFlavourAndDestination) {
  EXPECT_EQ("00001a2b.newpkt", temp_packet_name(0x1a2b));
  EXPECT_TRUE(is_orphan_temp_packet(temp_packet_name(0xdeadbeef).c_str()));
  const struct {
    unsigned flavour;
    const char* want;
  } cases[] = {{FLAVOUR_ECHOMAIL, "00001a2b_Echomail_2_5020_1_3.newpkt"},
               {FLAVOUR_HOLD, "00001a2b_Hold_2_5020_1_3.newpkt"},
               {FLAVOUR_NORMAL, "00001a2b_Normal_2_5020_1_3.newpkt"},
               {FLAVOUR_DIRECT, "00001a2b_Direct_2_5020_1_3.newpkt"},
               {FLAVOUR_CRASH, "00001a2b_Crash_2_5020_1_3.newpkt"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, closed_packet_name(0x1a2b, c.flavour, NodeAddr{2, 5020, 1, 3}));
    EXPECT_FALSE(is_orphan_temp_packet(c.want));  // a closed packet is never taken for an orphan
  }
}

TEST_F(PacketWriterTest, NumbersCountWithinASecondAndNeverRepeat) {
  const std::uint64_t t = 2000000000;  // 2033-05-18
  fake_.clock = static_cast<std::time_t>(t);
  auto next = [] {
    std::uint32_t n = 0;
    EXPECT_TRUE(make_packet_number(n).ok());
    return n;
  };
  const std::uint32_t first = next();
  const std::uint32_t second = next();
  EXPECT_EQ(static_cast<std::uint32_t>(t * 256), first);  // no number file yet: time × 256, modulo 2^32
  EXPECT_EQ(first + 1, second);
  std::vector<std::uint32_t> numbers{first, second};
  for (int i = 0; i < 300; ++i) numbers.push_back(next());  // more than 256 in one second
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers.end(), std::adjacent_find(numbers.begin(), numbers.end()));
  // Once the file exists the clock no longer matters: the count goes on, forwards or back.
  fake_.clock += 10;
  EXPECT_EQ(first + 302, next());
  fake_.clock -= 100;
  EXPECT_EQ(first + 303, next());
}

// Time × 256 keeps only 32 bits and comes round after 2^24 seconds (194 days); a link that stays away that long
// may still hold a bundle member, or a receiver a packet, of a name made before.
TEST_F(PacketWriterTest, RunsHalfAYearApartDoNotMeetAName) {
  const std::uint64_t t = 2000000000;
  std::vector<std::uint32_t> numbers;
  for (const std::uint64_t at : {t, t + 60, t + (std::uint64_t{1} << 24), t + (std::uint64_t{1} << 24) + 60}) {
    ScopedRunState run;  // each run reads the number file afresh
    fake_.clock = static_cast<std::time_t>(at);
    for (int i = 0; i < 3; ++i) {
      std::uint32_t n = 0;
      ASSERT_TRUE(make_packet_number(n).ok());
      numbers.push_back(n);
    }
  }
  // Each run goes on above the numbers the one before reserved, whatever the clock says.
  std::vector<std::uint32_t> want;
  for (const std::uint32_t offset : {0, 1, 2, 256, 257, 258, 512, 513, 514, 768, 769, 770})
    want.push_back(static_cast<std::uint32_t>(t * 256 + offset));
  EXPECT_EQ(want, numbers);
}

// The count goes on through 2^32: the file keeps it whole, the name wraps.
TEST_F(PacketWriterTest, NumbersWrapAt32Bits) {
  fake_.clock = static_cast<std::time_t>(2000000000);
  const std::uint64_t last = (std::uint64_t{3} << 32) - 2;
  std::ofstream(dir_ + "/out/twpktnum") << last << "\n";
  std::uint32_t n = 0;
  ASSERT_TRUE(make_packet_number(n).ok());
  EXPECT_EQ(0xffffffffu, n);
  ASSERT_TRUE(make_packet_number(n).ok());
  EXPECT_EQ(0u, n);
  std::uint64_t stored = 0;
  std::ifstream(dir_ + "/out/twpktnum") >> stored;
  EXPECT_EQ(last + 256, stored);
}

// Another run in the same second, in another process, read what the last one reserved and goes on above it;
// the file always covers every number handed out, so a run that is killed leaves nothing to repeat.
TEST_F(PacketWriterTest, NumbersGoOnAboveWhatTheLastRunReserved) {
  const std::uint64_t t = 2100000000;  // above every clock the other tests set
  fake_.clock = static_cast<std::time_t>(t);
  const std::string file = dir_ + "/out/twpktnum";
  std::ofstream(file) << t * 256 + 700 << "\n";  // a run in this second made more than 256 packets
  std::uint32_t n = 0;
  ASSERT_TRUE(make_packet_number(n).ok());
  EXPECT_EQ(static_cast<std::uint32_t>(t * 256 + 701), n);
  std::uint64_t stored = 0;
  std::ifstream(file) >> stored;
  EXPECT_EQ(t * 256 + 701 + 255, stored);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(make_packet_number(n).ok());
  std::ifstream(file) >> stored;
  EXPECT_LE(std::uint64_t{t * 256 + 1001}, stored);
  EXPECT_EQ(static_cast<std::uint32_t>(t * 256 + 1001), n);
}

TEST_F(PacketWriterTest, NumberFileThatCannotBeWrittenStopsTheJob) {
  fake_.clock = static_cast<std::time_t>(2200000000);
  fake_.fail_nth(fake_.fail_write, 1, ENOSPC);
  std::uint32_t n = 0;
  const Result numbered = make_packet_number(n);
  EXPECT_EQ(Outcome::IO_ERROR, numbered.outcome);
  EXPECT_EQ(ENOSPC, numbered.error);
  EXPECT_EQ(1, g_flags.io_error);
  EXPECT_EQ(ENOSPC, g_flags.io_error_code);
  EXPECT_TRUE(logged("Failed to write to \"" + dir_ + "/out/twpktnum\""));
  fake_.fail_nth(fake_.fail_write, 1, ENOSPC);
  OutPacket* p = nullptr;
  EXPECT_EQ(ENOSPC, open_packet(NodeAddr{2, 5020, 1, 0}, nullptr, aka_->address, FLAVOUR_NORMAL, p).error);
  EXPECT_EQ(nullptr, p);
  EXPECT_TRUE(files().empty());  // no packet under a number that no file vouches for
}

TEST_F(PacketWriterTest, HeaderIsTypeTwoPlusWithTheNodesPassword) {
  fake_.clock = 1767225600 + 86400 * 40 + 13 * 3600 + 5 * 60 + 9;  // 2026-02-10 13:05:09
  const NodeEntry& node = add_node({2, 5020, 1, 3}, 0, "SECRET12");
  OutPacket* p = nullptr;
  ASSERT_TRUE(open_packet(node.address, &node, NodeAddr{2, 5020, 2, 7}, FLAVOUR_CRASH, p).ok());
  ASSERT_NE(nullptr, p);
  const std::uint32_t number = p->number;
  EXPECT_EQ(58u, p->written);
  EXPECT_EQ((std::vector<std::string>{temp_packet_name(number)}), files());
  close_all_packets();
  const std::string name = closed_packet_name(number, FLAVOUR_CRASH, node.address);
  ASSERT_EQ((std::vector<std::string>{name}), files());
  const std::string b = read(name);
  ASSERT_EQ(60u, b.size());
  const std::array<unsigned, 12> words = {2, 1, 2026, 1, 10, 13, 5, 9, 0, 2, 5020, 5020};  // offsets 0 to 22
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], word_at(b, i * 2)) << "offset " << i * 2;
  EXPECT_EQ(0xFE, static_cast<unsigned char>(b[24]));
  EXPECT_EQ(0, b[25]);
  EXPECT_EQ("SECRET12", b.substr(26, 8));
  EXPECT_EQ(2u, word_at(b, 34));
  EXPECT_EQ(2u, word_at(b, 36));
  EXPECT_EQ(0u, word_at(b, 38));
  EXPECT_EQ(std::string("\0\1", 2), b.substr(40, 2));  // capability word byte-swapped
  EXPECT_EQ(0, b[42]);
  EXPECT_EQ(62, b[43]);
  EXPECT_EQ(std::string("\1\0", 2), b.substr(44, 2));
  EXPECT_EQ(2u, word_at(b, 46));
  EXPECT_EQ(2u, word_at(b, 48));
  EXPECT_EQ(7u, word_at(b, 50));
  EXPECT_EQ(3u, word_at(b, 52));
  EXPECT_EQ(std::string(4, '\0'), b.substr(54, 4));
  EXPECT_EQ(std::string(2, '\0'), b.substr(58));
}

TEST_F(PacketWriterTest, PasswordIsZeroPaddedAndEmptyForUnknownNodes) {
  const NodeEntry& node = add_node({2, 5020, 1, 0}, 0, "Pw");
  OutPacket* p = nullptr;
  ASSERT_TRUE(open_packet(node.address, &node, aka_->address, FLAVOUR_ECHOMAIL, p).ok());
  ASSERT_TRUE(open_packet({2, 5020, 9, 0}, nullptr, aka_->address, FLAVOUR_NORMAL, p).ok());
  const std::uint32_t first = open_packets().first()->number, second = open_packets().last()->number;
  close_all_packets();
  EXPECT_EQ(std::string("Pw\0\0\0\0\0\0", 8), read(closed_packet_name(first, 0, node.address)).substr(26, 8));
  EXPECT_EQ(std::string(8, '\0'), read(closed_packet_name(second, 2, {2, 5020, 9, 0})).substr(26, 8));
}

TEST_F(PacketWriterTest, EchomailGoesOutWithAreaBodySeenByAndPath) {
  NodeEntry& node = add_node({2, 5030, 1, 0});
  echo_message();
  m_->attributes = 0x0100;
  m_->cost = 5;
  ASSERT_TRUE(write_echomail(*m_, node, *aka_).ok());
  EXPECT_EQ((std::array<unsigned, 4>{2, 5030, 1, 0}), parts(m_->dest));
  EXPECT_EQ((std::array<unsigned, 4>{2, 5020, 2, 0}), parts(m_->orig));
  EXPECT_EQ(FLAVOUR_ECHOMAIL, m_->flavour);
  EXPECT_EQ(1u, g_run.written);
  EXPECT_EQ(1u, node.echomail_out);
  EXPECT_EQ(6u, node.echomail_out_bytes);
  const std::uint32_t number = open_packets().first()->number;
  close_all_packets();
  const std::string b = read(closed_packet_name(number, FLAVOUR_ECHOMAIL, node.address));
  const std::string want = std::string("\2\0\2\0\1\0\x9c\x13\xa6\x13\0\1\5\0", 14) +  // type, 2, 1, 5020, 5030
                           std::string("01 Jan 26  00:00:00\0All\0Sysop\0Hi\0", 33) +
                           "AREA:ECHO\rHello\rSEEN-BY: 5020/1 2 5030/4\r\1PATH: 5020/1\r" + std::string(3, '\0');
  EXPECT_EQ(want, b.substr(58));
}

TEST_F(PacketWriterTest, EachNodeGetsTheSeenByItsSettingsAsk) {
  const struct {
    const char* what;
    NodeAddr node;
    std::uint32_t flags;
    std::string seenby;
  } cases[] = {
      {"same zone", {2, 5030, 1, 0}, 0, "SEEN-BY: 5020/1 2 5030/4\r"},
      {"TINYSEENBY", {2, 5030, 1, 0}, NODE_TINYSEENBY, "SEEN-BY: 5020/2 5030/1\r"},
      {"TINYSEENBY point", {2, 5030, 1, 9}, NODE_TINYSEENBY, "SEEN-BY: 5020/2\r"},
      {"other zone", {1, 123, 4, 0}, 0, "SEEN-BY: 123/4 5020/2\r"},
      {"other zone wins over NOSEENBY", {1, 123, 4, 0}, NODE_NOSEENBY, "SEEN-BY: 123/4 5020/2\r"},
      {"NOSEENBY", {2, 5030, 1, 0}, NODE_NOSEENBY, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_cfg.nodes.clear();
    NodeEntry& node = add_node(c.node, c.flags);
    echo_message();
    ASSERT_TRUE(write_echomail(*m_, node, *aka_).ok());
    const std::uint32_t number = open_packets().first()->number;
    close_all_packets();
    const std::string b = read(closed_packet_name(number, FLAVOUR_ECHOMAIL, node.address));
    const std::size_t body = b.find("Hello\r");
    ASSERT_NE(std::string::npos, body);
    EXPECT_EQ(c.seenby + "\1PATH: 5020/1\r" + std::string(3, '\0'), b.substr(body + 6));
  }
}

// One message goes to many links with the same SEEN-BY set; the next one's set, however close, is its own.
TEST_F(PacketWriterTest, EveryMessageCarriesItsOwnSeenBy) {
  NodeEntry& a = add_node({2, 5030, 1, 0});
  NodeEntry& b = add_node({2, 5030, 5, 0});
  const char* const sets[] = {"5030/4 5020/1 2", "5030/4 5020/1 2 3", "5030/4 5020/1",
                              "5030/4 5020/1 2", "5030/7 5020/1 2",   ""};
  for (const char* set : sets) {
    msg_reset(*m_);
    copy_bounded(m_->area, "ECHO");
    ASSERT_EQ(1, msg_add_line(*m_, "Hello\r"));
    ASSERT_EQ(1, seenby_parse(m_->seenby, set));
    ASSERT_TRUE(write_echomail(*m_, a, *aka_).ok());
    ASSERT_TRUE(write_echomail(*m_, b, *aka_).ok());
  }
  close_all_packets();
  const std::string want =
      "SEEN-BY: 5020/1 2 5030/4\r|SEEN-BY: 5020/1 2 3 5030/4\r|SEEN-BY: 5020/1 5030/4\r|SEEN-BY: 5020/1 2 5030/4\r|"
      "SEEN-BY: 5020/1 2 5030/7\r||";
  for (const std::string& name : files()) {
    SCOPED_TRACE(name);
    const std::string packet = read(name);
    std::string got;
    for (std::size_t at = packet.find("Hello\r"); at != std::string::npos; at = packet.find("Hello\r", at + 1)) {
      const std::size_t end = packet.find('\0', at);
      got += packet.substr(at + 6, end - at - 6) + "|";
    }
    EXPECT_EQ(want, got);
  }
  EXPECT_EQ(2u, files().size());
}

TEST_F(PacketWriterTest, BodyWithoutLineEndOrWithZeroBytesStillEndsWell) {
  NodeEntry& node = add_node({2, 5030, 1, 0});
  echo_message();
  msg_reset(*m_);
  copy_bounded(m_->area, "ECHO");
  ASSERT_EQ(1, msg_add_text(*m_, "Last line\0with a zero", 21));
  ASSERT_EQ(1, seenby_add(m_->seenby, 5020, 1));
  ASSERT_TRUE(write_echomail(*m_, node, *aka_).ok());
  const std::uint32_t number = open_packets().first()->number;
  close_all_packets();
  const std::string b = read(closed_packet_name(number, FLAVOUR_ECHOMAIL, node.address));
  EXPECT_NE(std::string::npos, b.find("AREA:ECHO\rLast linewith a zero\rSEEN-BY: 5020/1\r" + std::string(3, '\0')));
}

TEST_F(PacketWriterTest, NetmailTravelsWithItsFlavourOrInTheEchomailPacket) {
  NodeEntry& packer = add_node({2, 5030, 1, 0}, NODE_PACKNETMAIL);
  NodeEntry& plain = add_node({2, 5030, 2, 0});
  echo_message();
  ASSERT_TRUE(write_echomail(*m_, packer, *aka_).ok());
  msg_reset(*m_);
  m_->orig = {2, 5020, 2, 0};
  m_->dest = {2, 5030, 1, 0};
  ASSERT_EQ(1, msg_add_line(*m_, "Netmail\rSEEN-BY: 1/1\r"));
  m_->flavour = FLAVOUR_NORMAL;
  ASSERT_TRUE(write_netmail(*m_, packer.address, *aka_).ok());
  EXPECT_EQ(FLAVOUR_ECHOMAIL, m_->flavour);
  m_->flavour = FLAVOUR_CRASH;
  ASSERT_TRUE(write_netmail(*m_, packer.address, *aka_).ok());  // only Normal joins the echomail packet
  m_->flavour = FLAVOUR_NORMAL;
  ASSERT_TRUE(write_netmail(*m_, plain.address, *aka_).ok());
  EXPECT_EQ(FLAVOUR_NORMAL, m_->flavour);
  EXPECT_EQ(3u, open_packets().size());
  EXPECT_EQ(4u, g_run.written);
  EXPECT_EQ(2u, packer.netmail_out);
  EXPECT_EQ(42u, packer.netmail_out_bytes);
  EXPECT_EQ(1u, plain.netmail_out);

  std::vector<std::uint32_t> numbers;
  for (const OutPacket& p : open_packets()) numbers.push_back(p.number);
  close_all_packets();
  const std::string echo = read(closed_packet_name(numbers[0], FLAVOUR_ECHOMAIL, packer.address));
  EXPECT_NE(std::string::npos, echo.find("\1PATH: 5020/1\r"));
  EXPECT_NE(std::string::npos, echo.find(std::string("\0Netmail\rSEEN-BY: 1/1\r\0\0\0", 25)));
  EXPECT_EQ(std::string::npos, echo.find("AREA:ECHO", echo.find("Netmail")));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/out/" + closed_packet_name(numbers[1], FLAVOUR_CRASH, packer.address)));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/out/" + closed_packet_name(numbers[2], FLAVOUR_NORMAL, plain.address)));
}

TEST_F(PacketWriterTest, MaxPktSizeStartsANewPacketOnceTheLimitIsPassed) {
  g_cfg.max_pkt_size = 1024;
  // 14 header bytes, a date of 19 and three empty strings, 562 bytes of text and the zero: 600 bytes.
  copy_bounded(m_->date, "01 Jan 26  00:00:00");
  ASSERT_EQ(1, msg_add_text(*m_, std::string(562, 't').data(), 562));
  m_->flavour = FLAVOUR_NORMAL;
  const NodeAddr dest{2, 5030, 1, 0};
  ASSERT_TRUE(write_netmail(*m_, dest, *aka_).ok());
  EXPECT_EQ(658u, open_packets().first()->written);
  ASSERT_TRUE(write_netmail(*m_, dest, *aka_).ok());  // 658 is not more than 1,024
  EXPECT_EQ(1258u, open_packets().first()->written);
  ASSERT_TRUE(write_netmail(*m_, dest, *aka_).ok());  // 1,258 is
  ASSERT_EQ(1u, open_packets().size());
  EXPECT_EQ(658u, open_packets().first()->written);
  close_all_packets();
  const std::vector<std::string> names = files();
  ASSERT_EQ(2u, names.size());
  EXPECT_EQ(1260u, read(names[0]).size());
  EXPECT_EQ(660u, read(names[1]).size());
}

TEST_F(PacketWriterTest, TakenFinalNameGetsALaterNumberAndNothingIsReplaced) {
  const NodeAddr dest{2, 5030, 1, 0};
  OutPacket* p = nullptr;
  ASSERT_TRUE(open_packet(dest, nullptr, aka_->address, FLAVOUR_NORMAL, p).ok());
  ASSERT_NE(nullptr, p);
  const std::uint32_t number = p->number;
  const std::string taken = closed_packet_name(number, FLAVOUR_NORMAL, dest);
  std::ofstream(dir_ + "/out/" + taken) << "older packet";
  EXPECT_TRUE(close_packet(*p).ok());
  EXPECT_TRUE(open_packets().empty());
  EXPECT_EQ("older packet", read(taken));
  EXPECT_TRUE(
      logged("Failed to rename " + dir_ + "/out/" + temp_packet_name(number) + " to " + dir_ + "/out/" + taken));
  EXPECT_TRUE(logged("Error: File exists"));
  const std::vector<std::string> names = files();
  ASSERT_EQ(2u, names.size());
  EXPECT_NE(taken, names[1]);
  EXPECT_EQ("_Normal_2_5030_1_0.newpkt", names[1].substr(8));
  EXPECT_EQ(60u, read(names[1]).size());
  EXPECT_EQ(0, g_flags.io_error);
}

std::vector<std::string> g_handed_on;
void note_handed_on(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) g_handed_on.emplace_back(path_basename(path));
}

// A checkpoint renames its packets while the toss goes on. A packet that closes at MAXPKTSIZE in the meantime
// holds later mail for the same node, so it reaches the packer only after the checkpoint's packet, even when
// that one had to take a later number because its name was taken.
TEST_F(PacketWriterTest, PacketsClosedWhileACheckpointRenamesFollowItsOwn) {
  g_handed_on.clear();
  set_packet_hooks(note_handed_on, nullptr);
  g_cfg.max_pkt_size = 1024;
  copy_bounded(m_->date, "01 Jan 26  00:00:00");
  ASSERT_EQ(1, msg_add_text(*m_, std::string(562, 't').data(), 562));  // 600 bytes a message
  m_->flavour = FLAVOUR_NORMAL;
  const NodeAddr dest{2, 5030, 1, 0};
  ASSERT_TRUE(write_netmail(*m_, dest, *aka_).ok());
  ClosingPackets batch;
  take_open_packets(batch);
  ASSERT_EQ(1u, batch.packets.size());
  EXPECT_TRUE(open_packets().empty());
  std::ofstream(batch.packets[0].final_path) << "older packet";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_netmail(*m_, dest, *aka_).ok());  // the third closes one
  const std::vector<std::string> closed_meanwhile = files();
  EXPECT_EQ(std::vector<std::string>{}, g_handed_on);

  rename_closing_packets(fake_, batch);
  EXPECT_FALSE(closing_packets_complete(batch));
  EXPECT_EQ(EEXIST, batch.packets[0].error);
  EXPECT_TRUE(finish_closing_packets(batch));
  EXPECT_EQ("older packet", read(std::string(path_basename(batch.packets[0].final_path))));
  ASSERT_EQ(2u, g_handed_on.size());
  const std::string renumbered = g_handed_on[0];
  EXPECT_EQ(660u, read(renumbered).size());       // the checkpoint's packet: one message
  EXPECT_EQ(1260u, read(g_handed_on[1]).size());  // two messages, then the limit
  EXPECT_EQ(1, std::count(closed_meanwhile.begin(), closed_meanwhile.end(), g_handed_on[1]));
  EXPECT_GT(renumbered, g_handed_on[1]);  // later by number, earlier by its mail
  EXPECT_EQ(0u, lost_packet_count());

  close_all_packets();
  EXPECT_EQ(3u, g_handed_on.size());
  set_packet_hooks(nullptr, nullptr);
}

// Without the renames (the flush before them failed) the packets stay under their temporary names, which the
// next run deletes: they are lost, and the job must toss their mail again.
TEST_F(PacketWriterTest, CheckpointPacketsNotRenamedAreLost) {
  OutPacket* p = nullptr;
  ASSERT_TRUE(open_packet({2, 5030, 1, 0}, nullptr, aka_->address, FLAVOUR_NORMAL, p).ok());
  const std::uint32_t number = p->number;
  ClosingPackets batch;
  take_open_packets(batch);
  EXPECT_FALSE(finish_closing_packets(batch));
  EXPECT_EQ(1u, lost_packet_count());
  EXPECT_EQ((std::vector<std::string>{temp_packet_name(number)}), files());
}

TEST_F(PacketWriterTest, PacketThatCannotBeRenamedIsLostAndSaysWhy) {
  OutPacket* p = nullptr;
  ASSERT_TRUE(open_packet({2, 5030, 1, 0}, nullptr, aka_->address, FLAVOUR_NORMAL, p).ok());
  const std::uint32_t number = p->number;
  fake_.fail_nth(fake_.fail_rename, 1, EACCES);
  const Result closed = close_packet(*p);
  EXPECT_EQ(Outcome::IO_ERROR, closed.outcome);
  EXPECT_EQ(EACCES, closed.error);
  EXPECT_EQ(1u, lost_packet_count());
  EXPECT_EQ(EACCES, g_flags.io_error_code);
  EXPECT_EQ((std::vector<std::string>{temp_packet_name(number)}), files());
}

TEST_F(PacketWriterTest, FailedWritesKeepThePacketFromGoingOut) {
  const struct {
    const char* what;
    FakePlatform::Fault FakePlatform::*fault;
    int nth;
    std::size_t text;  // a text larger than what a packet gathers (64 KB) reaches the disk while it is written
    bool written;
  } cases[] = {
      {"write at close", &FakePlatform::fail_write, 1, 10, true},
      {"write of the message", &FakePlatform::fail_write, 1, 70000, false},
      {"sync", &FakePlatform::fail_sync, 1, 10, true},
      {"close", &FakePlatform::fail_close, 1, 10, true},
  };
  std::uint32_t reserved = 0;  // writes the packet number file now, so that the faults hit the packet
  ASSERT_TRUE(make_packet_number(reserved).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_process_flags();
    log_.clear();
    std::filesystem::remove_all(dir_ + "/out");
    std::filesystem::create_directory(dir_ + "/out");
    msg_reset(*m_);
    ASSERT_EQ(1, msg_add_text(*m_, std::string(c.text, 'x').data(), c.text));
    m_->flavour = FLAVOUR_NORMAL;
    fake_.fail_nth(fake_.*c.fault, c.nth, ENOSPC);
    const Result written = write_netmail(*m_, {2, 5030, 1, 0}, *aka_);
    EXPECT_EQ(c.written, written.ok());
    if (!c.written) {
      EXPECT_EQ(ENOSPC, written.error);
    }
    const std::uint32_t number = open_packets().first()->number;
    close_all_packets();
    EXPECT_EQ(1, g_flags.io_error);
    EXPECT_EQ(ENOSPC, g_flags.io_error_code);
    EXPECT_EQ((std::vector<std::string>{temp_packet_name(number)}), files());
    EXPECT_TRUE(logged("Failed to write packet " + dir_ + "/out/" + temp_packet_name(number)));
    EXPECT_TRUE(logged("Error: No space left on device"));
    fake_.fail_nth(fake_.*c.fault, 0, 0);
  }
}

TEST_F(PacketWriterTest, PacketThatCannotBeCreatedFailsTheWrite) {
  copy_bounded(g_cfg.create_pkt_dir, dir_ + "/missing");
  m_->flavour = FLAVOUR_NORMAL;
  const Result written = write_netmail(*m_, {2, 5030, 1, 0}, *aka_);
  EXPECT_EQ(Outcome::IO_ERROR, written.outcome);
  EXPECT_EQ(ENOENT, written.error);
  EXPECT_TRUE(open_packets().empty());
  ASSERT_EQ(2u, log_.size());
  // The packet number file beside the packets is the first thing that cannot be written there.
  EXPECT_EQ("Failed to write to \"" + dir_ + "/missing/twpktnum\"", log_[0]);
  EXPECT_EQ("Error: No such file or directory", log_[1]);
  EXPECT_EQ(1, g_flags.io_error);
}

// Near the descriptor limit the least recently used packet's file is closed and opened again for its next
// message: every node still gets one packet, byte for byte the one it gets without the limit.
TEST_F(PacketWriterTest, NearTheDescriptorLimitPacketsAreSetAsideAndAppendedTo) {
  for (int i = 1; i <= 5; ++i) add_node({2, 5030, static_cast<std::uint16_t>(i), 0});
  auto write_round_robin = [&](long fd_limit) {
    free_open_packets();
    for (const std::string& name : files()) std::filesystem::remove(dir_ + "/out/" + name);
    fake_.fd_limit = fd_limit;
    fake_.open_most = fake_.open_now;
    const long before = fake_.open_now;
    for (int round = 0; round < 3; ++round) {
      for (NodeEntry& node : g_cfg.nodes) {
        echo_message();
        EXPECT_EQ(1, msg_add_line(*m_, str_printf("Round %d\r", round).c_str()));
        EXPECT_TRUE(write_echomail(*m_, node, *aka_).ok());
      }
    }
    close_all_packets();
    EXPECT_EQ(before, fake_.open_now);
    std::map<std::string, std::string> by_dest;  // the name without its number
    for (const std::string& name : files()) by_dest[name.substr(8)] = read(name);
    return std::make_pair(by_dest, fake_.open_most - before);
  };
  const auto [unlimited, unlimited_most] = write_round_robin(1024);
  const auto [limited, limited_most] = write_round_robin(4);  // leaves room for two open packets
  EXPECT_EQ(5, unlimited_most);
  EXPECT_EQ(2, limited_most);
  ASSERT_EQ(5u, limited.size());
  EXPECT_EQ(unlimited, limited);
  const std::string& to_first = limited.at("_Echomail_2_5030_1_0.newpkt");
  const std::size_t r0 = to_first.find("Round 0"), r1 = to_first.find("Round 1"), r2 = to_first.find("Round 2");
  EXPECT_TRUE(r0 < r1 && r1 < r2 && r2 != std::string::npos);
  EXPECT_TRUE(log_.empty());
}

TEST_F(PacketWriterTest, OpenPacketsShareABoundedBufferAndFewGatherFullWrites) {
  constexpr std::size_t ALL_BUFFERS = 32u << 20;  // what the buffers of all open packets may hold together
  constexpr std::size_t FEW_GATHER = 64 * 1024;   // what each of a few packets gathers before it is written
  std::vector<NodeEntry*> nodes;
  for (int i = 1; i <= 600; ++i) nodes.push_back(&add_node({2, 5030, static_cast<std::uint16_t>(i), 0}));
  const auto write = [&](NodeEntry& node, int round) {
    echo_message();
    ASSERT_EQ(1, msg_add_line(*m_, str_printf("Round %02d %s\r", round, std::string(1000, 'x').c_str()).c_str()));
    ASSERT_TRUE(write_echomail(*m_, node, *aka_).ok());
  };
  const auto held = [] {
    std::size_t bytes = 0, most = 0;
    for (const OutPacket& p : open_packets()) {
      bytes += p.pending.capacity();
      most = std::max(most, p.pending.size());
    }
    return std::make_pair(bytes, most);
  };
  // Three links: each gathers its messages up to FEW_GATHER before its file is written.
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 3; ++i) write(*nodes[i], round);
  }
  EXPECT_GT(held().second, FEW_GATHER / 2);
  EXPECT_LE(held().second, FEW_GATHER);
  // Six hundred links, written round and round: the buffers together stay within their bound at every message.
  std::size_t most_held = 0;
  for (int round = 40; round < 50; ++round) {
    for (NodeEntry* node : nodes) {
      write(*node, round);
      most_held = std::max(most_held, held().first);
    }
  }
  EXPECT_LE(most_held, ALL_BUFFERS);
  EXPECT_EQ(600u, open_packets().size());
  // Each packet still holds every message it was given, in order.
  close_all_packets();
  std::vector<int> all_rounds, later_rounds;
  for (int r = 0; r < 50; ++r) (r < 40 ? all_rounds : later_rounds).push_back(r);
  all_rounds.insert(all_rounds.end(), later_rounds.begin(), later_rounds.end());
  const std::vector<std::string> names = files();
  ASSERT_EQ(600u, names.size());
  for (const std::string& name : names) {
    const std::string packet = read(name);
    std::vector<int> rounds;
    for (std::size_t at = packet.find("Round "); at != std::string::npos; at = packet.find("Round ", at + 1))
      rounds.push_back(std::stoi(packet.substr(at + 6, 2)));
    const auto to = [&](int node) { return name.find(str_printf("_5030_%d_0.", node)) != std::string::npos; };
    const bool first_three = to(1) || to(2) || to(3);
    EXPECT_EQ(first_three ? all_rounds : later_rounds, rounds) << name;
  }
  EXPECT_TRUE(log_.empty());
}

TEST_F(PacketWriterTest, WritesEndWhereThePacketFileReachesAWholeBlock) {
  NodeEntry& node = add_node({2, 5030, 1, 0});
  // Where each write leaves each file; a descriptor used again for a new file starts again.
  std::map<int, std::vector<std::int64_t>> ends;
  fake_.on_write = [&](int fd, std::size_t n) {
    const std::int64_t start = fake_.file_size(fd);
    if (start == 0) ends[fd].clear();
    ends[fd].push_back(start + static_cast<std::int64_t>(n));
  };
  for (int i = 0; i < 250; ++i) {
    echo_message();
    ASSERT_EQ(1, msg_add_line(*m_, str_printf("Line %03d %s\r", i, std::string(990 + i, 'x').c_str()).c_str()));
    ASSERT_TRUE(write_echomail(*m_, node, *aka_).ok());
  }
  close_all_packets();
  fake_.on_write = nullptr;
  const std::vector<std::string> names = files();
  ASSERT_EQ(1u, names.size());
  const auto size = static_cast<std::int64_t>(read(names[0]).size());
  constexpr std::int64_t BLOCK = 64 * 1024;
  ASSERT_GT(size, 3 * BLOCK);
  const auto packet = std::find_if(ends.begin(), ends.end(), [&](const auto& e) { return e.second.back() == size; });
  ASSERT_NE(ends.end(), packet);
  // Every write but the last ends at a multiple of 64 KB, whatever the sizes of the messages.
  const std::vector<std::int64_t>& at = packet->second;
  for (std::size_t i = 0; i + 1 < at.size(); ++i) EXPECT_EQ(0, at[i] % BLOCK) << "write " << i << " ends at " << at[i];
  EXPECT_EQ(static_cast<std::size_t>(size / BLOCK + 1), at.size());
}

// On the writer's thread each packet gets the bytes it gets when written at once, in the same order: across
// batches, around packets set aside at the descriptor limit and opened again, for messages larger than a
// buffer, which go out as a copy, and when the thread takes over packets that hold bytes written at once.
TEST_F(PacketWriterTest, BackgroundWritesGiveEachPacketTheSameBytes) {
  fake_.fd_limit = 8;  // four open packets for six links
  std::vector<NodeEntry*> nodes;
  for (int i = 1; i <= 6; ++i) nodes.push_back(&add_node({2, 5030, static_cast<std::uint16_t>(i), 0}));
  enum { AT_ONCE, BACKGROUND, SWITCHED };  // SWITCHED: the thread starts once a packet's file buffers bytes
  const auto write_all = [&](int mode) {
    std::filesystem::remove_all(dir_ + "/out");
    std::filesystem::create_directory(dir_ + "/out");
    fake_.defer_background = mode != AT_ONCE;
    packet_writes_in_background(mode == BACKGROUND);
    bool switched = false, any_queued = false;
    for (int i = 0; i < 700; ++i) {
      echo_message();
      const std::size_t size = i % 97 == 5 ? 150000 : 200 + (i * 997) % 16000;
      EXPECT_EQ(1, msg_add_line(*m_, str_printf("Message %03d %s\r", i, std::string(size, 'x').c_str()).c_str()));
      EXPECT_TRUE(write_echomail(*m_, *nodes[(i * 5 + i / 6) % 6], *aka_).ok());
      for (const OutPacket& p : open_packets()) {
        any_queued = any_queued || p.queued > 0;
        if (mode == SWITCHED && !switched && p.file && p.file->index > 0) {
          packet_writes_in_background(true);
          switched = true;
        }
      }
    }
    EXPECT_EQ(mode != AT_ONCE, any_queued);
    EXPECT_EQ(mode == SWITCHED, switched);
    close_all_packets();
    packet_writes_in_background(false);
    std::map<std::string, std::string> by_dest;
    for (const std::string& name : files()) by_dest[name.substr(name.find('_'))] = read(name);
    return by_dest;
  };
  const std::map<std::string, std::string> at_once = write_all(AT_ONCE);
  ASSERT_EQ(6u, at_once.size());
  EXPECT_TRUE(at_once == write_all(BACKGROUND));
  EXPECT_TRUE(at_once == write_all(SWITCHED));
  EXPECT_FALSE(g_flags.io_error);
  EXPECT_TRUE(log_.empty());
}

// A write that fails on the writer's thread is noted when its batch is done: its packet stays incomplete and
// the job fails, while the other packets go out.
TEST_F(PacketWriterTest, WriteThatFailsInTheBackgroundKeepsItsPacketFromGoingOut) {
  std::uint32_t reserved = 0;  // writes the packet number file now, so that the fault hits a packet
  ASSERT_TRUE(make_packet_number(reserved).ok());
  NodeEntry& a = add_node({2, 5030, 1, 0});
  NodeEntry& b = add_node({2, 5030, 2, 0});
  fake_.defer_background = true;
  packet_writes_in_background(true);
  for (NodeEntry* node : {&a, &b, &a, &b}) {
    echo_message();
    ASSERT_EQ(1, msg_add_line(*m_, (std::string(70000, 'x') + "\r").c_str()));
    if (node == &a && open_packets().size() == 2) fake_.fail_nth(fake_.fail_write, 1, ENOSPC);
    EXPECT_TRUE(write_echomail(*m_, *node, *aka_).ok());  // nothing is known of the failure yet
  }
  const std::uint32_t number_a = open_packets().first()->number;
  close_all_packets();
  packet_writes_in_background(false);
  EXPECT_EQ(1, g_flags.io_error);
  EXPECT_EQ(ENOSPC, g_flags.io_error_code);
  EXPECT_EQ(1u, lost_packet_count());
  const std::vector<std::string> names = files();
  ASSERT_EQ(2u, names.size());
  EXPECT_EQ(temp_packet_name(number_a), names[0]);
  EXPECT_NE(std::string::npos, names[1].find("_5030_2_0.")) << names[1];
  EXPECT_TRUE(logged("Failed to write packet " + dir_ + "/out/" + temp_packet_name(number_a)));
}

// A packet set aside that cannot be opened again is never renamed as complete.
TEST_F(PacketWriterTest, PacketThatCannotBeOpenedAgainStaysIncomplete) {
  fake_.fd_limit = 2;  // one open packet
  NodeEntry& a = add_node({2, 5030, 1, 0});
  NodeEntry& b = add_node({2, 5030, 2, 0});
  echo_message();
  ASSERT_TRUE(write_echomail(*m_, a, *aka_).ok());
  ASSERT_TRUE(write_echomail(*m_, b, *aka_).ok());  // a is set aside
  const std::uint32_t a_number = open_packets().first()->number;
  fake_.fail_nth(fake_.fail_open, 1, EMFILE);
  const Result written = write_echomail(*m_, a, *aka_);
  EXPECT_EQ(Outcome::IO_ERROR, written.outcome);
  EXPECT_EQ(EMFILE, written.error);
  EXPECT_TRUE(g_flags.io_error);
  close_all_packets();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/out/" + temp_packet_name(a_number)));
  EXPECT_TRUE(logged("Failed to write packet " + dir_ + "/out/" + temp_packet_name(a_number)));
  std::size_t complete = 0;
  for (const std::string& name : files()) complete += name.find("_Echomail_2_5030_2_0") != std::string::npos;
  EXPECT_EQ(1u, complete);
}

}  // namespace
}  // namespace tw
