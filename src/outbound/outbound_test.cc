#include "outbound/outbound.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cerrno>
#include <map>
#include <set>

#include "base/commands.h"
#include "base/files.h"
#include "base/scoped_tz_fixture.h"
#include "message/message.h"
#include "outbound/bundles.h"
#include "outbound/outbound_fixture.h"
#include "outbound/packet_writer.h"
#include "outbound/packing.h"
#include "outbound/zip_members.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

// The words that a packer command quotes, in order.
std::vector<std::string> quoted_words(const std::string& command) {
  std::vector<std::string> words;
  for (std::size_t open = command.find('\''); open != std::string::npos;) {
    const std::size_t close = command.find('\'', open + 1);
    words.push_back(command.substr(open + 1, close - open - 1));
    open = command.find('\'', close + 1);
  }
  return words;
}

// A packer for "pack %a %f" that appends the packet to the bundle, or fails for the packets it is told to.
struct FakePacker {
  std::set<std::string> failing;  // ".pkt" names
  bool writes = true;
  bool writes_then_fails = false;
  // Like zip taking a packet that the bundle holds already: the bundle is written anew, byte for byte the same.
  bool rewrites_same = false;
  int operator()(const std::string& command, const std::string&) const {
    const std::vector<std::string> words = quoted_words(command);
    if (words.size() != 2) return 99;
    if (failing.count(std::string(path_basename(words[1])))) return 1;
    if (!writes) return 0;
    if (rewrites_same) {
      std::ifstream in(words[0], std::ios::binary);
      std::ofstream(words[0] + ".new", std::ios::binary) << in.rdbuf();
      std::filesystem::rename(words[0] + ".new", words[0]);
      return 0;
    }
    std::ifstream in(words[1], std::ios::binary);
    std::ofstream(words[0], std::ios::binary | std::ios::app) << in.rdbuf();
    return writes_then_fails ? 1 : 0;
  }
};

// Counts how many packers run at once.
struct CountingPlatform : FakePlatform {
  long start_shell(const std::string& command, const std::string& dir) override {
    const long id = FakePlatform::start_shell(command, dir);
    if (id > 0) most_at_once = std::max(most_at_once, ++running);
    return id;
  }
  long wait_child(int& status) override {
    const long id = FakePlatform::wait_child(status);
    if (id > 0) --running;
    return id;
  }
  int running = 0;
  int most_at_once = 0;
};

struct Outbound : OutboundFixture {
  void SetUp() override {
    OutboundFixture::SetUp();
    fake_.answer = packer_;
    zip_ = &add_packer("ZIP", "pack %a %f");
    outbound_set_max_jobs(1);
    ASSERT_EQ(1, load_bundle_files());  // as the pass does before it handles packets
  }
  void TearDown() override {
    outbound_set_max_jobs(0);
    OutboundFixture::TearDown();
  }
  void use_packer(const FakePacker& packer) { fake_.answer = packer; }
  // How often a message body was packed into the bundles of the packet directory.
  int times_packed(const std::string& body) const {
    int n = 0;
    for (const std::string& name : names("pkt")) {
      if (!is_bundle_name(name.c_str())) continue;
      const std::string data = read("pkt/" + name);
      for (std::size_t at = data.find(body); at != std::string::npos; at = data.find(body, at + 1)) ++n;
    }
    return n;
  }

  ScopedTz utc_{"UTC"};
  CountingPlatform fake_;
  ScopedPlatform use_{fake_};
  FakePacker packer_;
  PackerEntry* zip_ = nullptr;
};

TEST_F(Outbound, EchomailIsPackedIntoTheNodesBundleAndListedOnce) {
  add_node(addr(2, 1, 2), zip_);
  g_cfg.max_bundle_size = 1 << 20;
  const std::string first = closed_packet(1, "Echomail", addr(2, 1, 2), {"one"});
  ASSERT_EQ(1, handle_packet(path("new/" + first)));
  const std::string bundle = path("pkt/6955b900.su0");  // the number is the time of the first packing
  EXPECT_EQ(packet(addr(2, 1, 2), {"one"}), read("pkt/6955b900.su0"));
  ASSERT_EQ(1u, fake_.shell_calls.size());
  EXPECT_EQ("pack '" + bundle + "' '" + path("new/" + first) + ".packing/00000001.pkt'", fake_.shell_calls[0].command);
  EXPECT_EQ("#" + bundle + "\n", read("out/00010002.flo"));
  EXPECT_EQ("2:1/2 6955b900.su0\n", read("pkt/twindex"));
  EXPECT_TRUE(names("new").empty());  // packet and staging directory gone
  EXPECT_EQ((std::vector<std::string>{"00010002.flo"}), names("out"));
  EXPECT_EQ((std::vector<std::string>{"Packing " + first + " for 2:1/2.0 with ZIP"}), log_);

  // The bundle is not full: the next packet joins it, and the flow file already lists it.
  const std::string second = closed_packet(2, "Echomail", addr(2, 1, 2), {"two"});
  ASSERT_EQ(1, handle_packet(path("new/" + second)));
  EXPECT_EQ(packet(addr(2, 1, 2), {"one"}) + packet(addr(2, 1, 2), {"two"}), read("pkt/6955b900.su0"));
  EXPECT_EQ("#" + bundle + "\n", read("out/00010002.flo"));
}

TEST_F(Outbound, FailedPackerLeavesThePacketUnderItsName) {
  add_node(addr(2, 1, 2), zip_);
  for (bool writes : {true, false}) {
    SCOPED_TRACE(writes);
    log_.clear();
    FakePacker packer;
    packer.writes = writes;
    if (writes) packer.failing.insert("00000001.pkt");
    use_packer(packer);
    const std::string name = closed_packet(1, "Echomail", addr(2, 1, 2), {"kept"});
    EXPECT_EQ(0, handle_packet(path("new/" + name)));
    EXPECT_EQ((std::vector<std::string>{name}), names("new"));
    EXPECT_EQ(packet(addr(2, 1, 2), {"kept"}), read("new/" + name));
    EXPECT_TRUE(names("out").empty());  // no flow file, no busy file left
    ASSERT_EQ(2u, log_.size());
    EXPECT_EQ(writes ? "Packer failed: 1" : "Packer left bundle " + path("pkt/6955b900.su0") + " as it was", log_[1]);
  }
}

// Where its inbound may be gone, a packet is deleted only once the bundle that holds it is on disk.
TEST_F(Outbound, BundleThatCannotBeSyncedKeepsThePacket) {
  add_node(addr(2, 1, 2), zip_);
  // The busy file and the bundle-name index are synced first; then the bundle (3) and its directory (4).
  for (int nth : {3, 4}) {
    SCOPED_TRACE(nth);
    log_.clear();
    reset_process_flags();
    const std::string name = closed_packet(1, "Echomail", addr(2, 1, 2), {"kept"});
    fake_.fail_nth(fake_.fail_sync, nth, EIO);
    PacketJob job;
    job.path = path("new/" + name);
    ASSERT_EQ(PacketStep::PACK, begin_packet(job));
    job.sync_bundle = true;
    EXPECT_EQ(0, finish_packet(job, run_command(job.command)));
    EXPECT_TRUE(g_flags.io_error);
    EXPECT_EQ((std::vector<std::string>{name}), names("new"));
    EXPECT_EQ(packet(addr(2, 1, 2), {"kept"}), read("new/" + name));
    EXPECT_TRUE(names("out").empty());  // no flow file, no busy file left
    ASSERT_EQ(3u, log_.size());
    EXPECT_EQ(0u, log_[1].rfind("Failed to sync bundle " + path("pkt/6955b90"), 0)) << log_[1];
    EXPECT_EQ("Error: Input/output error", log_[2]);
  }
  // While the inbound is all there, nothing waits for the disk.
  fake_.fail_nth(fake_.fail_sync, 3, EIO);
  EXPECT_EQ(1, handle_packet(path("new/" + closed_packet(2, "Echomail", addr(2, 1, 2), {"packed"}))));
  EXPECT_EQ(1, times_packed("packed"));
  fake_.fail_nth(fake_.fail_sync, 0, 0);
}

// A run killed once the packet is in its bundle: the bundle is listed already, and the packet waits to be
// packed again.
TEST_F(Outbound, RunKilledBeforeThePacketIsDeletedHasListedTheBundle) {
  add_node(addr(2, 1, 2), zip_);
  const std::string name = closed_packet(1, "Echomail", addr(2, 1, 2), {"kept"});
  PacketJob job;
  job.path = path("new/" + name);
  ASSERT_EQ(PacketStep::PACK, begin_packet(job));
  const int status = run_command(job.command);
  fake_.freeze_after_fault = true;
  fake_.fail_nth(fake_.fail_remove, 1, EIO);
  static_cast<void>(finish_packet(job, status));
  ASSERT_TRUE(fake_.frozen);
  EXPECT_EQ("#" + path("pkt/6955b900.su0") + "\n", read("out/00010002.flo"));
  EXPECT_EQ(packet(addr(2, 1, 2), {"kept"}), read("new/" + name + ".packing/00000001.pkt"));
  fake_.frozen = false;
}

TEST_F(Outbound, PacketPutBackAfterAFailureIsTakenWhenThePackerRewritesTheSameBundle) {
  add_node(addr(2, 1, 2), zip_);
  g_cfg.max_bundle_size = 1 << 20;
  FakePacker packer;
  packer.writes_then_fails = true;
  use_packer(packer);
  const std::string name = closed_packet(1, "Echomail", addr(2, 1, 2), {"once"});
  EXPECT_EQ(0, handle_packet(path("new/" + name)));
  const std::string bundle = read("pkt/6955b900.su0");
  EXPECT_EQ(packet(addr(2, 1, 2), {"once"}), bundle);
  EXPECT_FALSE(exists("out/00010002.flo"));

  packer.writes_then_fails = false;
  packer.rewrites_same = true;
  use_packer(packer);
  EXPECT_EQ(1, handle_packet(path("new/" + name)));
  EXPECT_EQ(bundle, read("pkt/6955b900.su0"));
  EXPECT_EQ("#" + path("pkt/6955b900.su0") + "\n", read("out/00010002.flo"));
  EXPECT_TRUE(names("new").empty());
}

TEST_F(Outbound, UnpackedEchomailAndNetmail) {
  add_node(addr(2, 1, 4), nullptr, FLAVOUR_HOLD);
  const std::string echo = closed_packet(3, "Echomail", addr(2, 1, 4), {"echo"});
  const std::string stray = closed_packet(4, "Echomail", addr(2, 9, 9), {"for nobody we know"});
  const std::string crash = closed_packet(5, "Crash", addr(2, 1, 4), {"crash"});
  const std::string direct = closed_packet(6, "Direct", addr(2, 1, 4, 1), {"direct"});
  for (const std::string& name : {echo, stray, crash, direct}) ASSERT_EQ(1, handle_packet(path("new/" + name)));
  EXPECT_EQ(packet(addr(2, 1, 4), {"echo"}), read("pkt/00000003.pkt"));
  EXPECT_EQ("^" + path("pkt/00000003.pkt") + "\n", read("out/00010004.hlo"));  // the node's flavour
  EXPECT_EQ("^" + path("pkt/00000004.pkt") + "\n", read("out/00090009.flo"));  // Normal for strangers
  EXPECT_EQ(packet(addr(2, 1, 4), {"crash"}), read("out/00010004.cut"));
  EXPECT_EQ(packet(addr(2, 1, 4, 1), {"direct"}), read("out/00010004.pnt/00000001.dut"));
  EXPECT_TRUE(names("new").empty());
  EXPECT_TRUE(fake_.shell_calls.empty());
  EXPECT_EQ((std::vector<std::string>{
                "Sending " + echo + " unpacked to 2:1/4.0", "Sending " + stray + " unpacked to 2:9/9.0",
                "Sending unpacked netmail to 2:1/4.0 (Crash)", "Sending unpacked netmail to 2:1/4.1 (Direct)"}),
            log_);
}

TEST_F(Outbound, UnpackedPacketTakesTheNextNumberWhileAnOlderOneWaits) {
  add_node(addr(2, 1, 4), nullptr, FLAVOUR_HOLD);
  write("pkt/00000003.pkt", "older, not sent yet");  // a run in the same second made the same number
  write("pkt/00000004.pkt", "another");
  write("out/00010004.hlo", "^" + path("pkt/00000003.pkt") + "\n^" + path("pkt/00000004.pkt") + "\n");
  const std::string echo = closed_packet(3, "Echomail", addr(2, 1, 4), {"echo"});
  ASSERT_EQ(1, handle_packet(path("new/" + echo)));
  EXPECT_EQ("older, not sent yet", read("pkt/00000003.pkt"));
  EXPECT_EQ("another", read("pkt/00000004.pkt"));
  EXPECT_EQ(packet(addr(2, 1, 4), {"echo"}), read("pkt/00000005.pkt"));
  EXPECT_EQ("^" + path("pkt/00000003.pkt") + "\n^" + path("pkt/00000004.pkt") + "\n^" + path("pkt/00000005.pkt") + "\n",
            read("out/00010004.hlo"));
  EXPECT_TRUE(names("new").empty());
}

TEST_F(Outbound, BusyNodeAndUnknownFlavourLeaveThePacket) {
  add_node(addr(2, 1, 2), zip_);
  write("out/00010002.bsy", "mailer");
  const std::string name = closed_packet(1, "Echomail", addr(2, 1, 2), {"waits"});
  EXPECT_EQ(0, handle_packet(path("new/" + name)));
  write("new/00000002_Urgent_2_1_2_0.newpkt", "x");
  EXPECT_EQ(0, handle_packet(path("new/00000002_Urgent_2_1_2_0.newpkt")));
  EXPECT_EQ((std::vector<std::string>{
                "Cannot add \"" + path("new/" + name) + "\" to outbound, node is busy...",
                "Unknown flavour \"Urgent\" for  \"" + path("new/00000002_Urgent_2_1_2_0.newpkt") + "\""}),
            log_);
  EXPECT_EQ("mailer", read("out/00010002.bsy"));
  EXPECT_EQ(packet(addr(2, 1, 2), {"waits"}), read("new/" + name));
  EXPECT_TRUE(fake_.shell_calls.empty());
}

TEST_F(Outbound, FlowFileFailureLeavesAnOrphanForTheBundle) {
  add_node(addr(2, 1, 2), zip_, FLAVOUR_CRASH);
  std::filesystem::create_directory(path("out/00010002.clo"));
  const std::string name = closed_packet(1, "Echomail", addr(2, 1, 2), {"one"});
  ASSERT_EQ(1, handle_packet(path("new/" + name)));
  EXPECT_EQ("Crash 2:1/2.0 Truncate\n", read("pkt/6955b900.su0.orphan"));
}

TEST_F(Outbound, PassRetriesOrphansAndOldPacketsBeforeNewOnes) {
  add_node(addr(2, 1, 2), zip_);
  add_node(addr(2, 1, 3), zip_);
  write("pkt/0000abcd.mo0", "an old bundle");
  write("pkt/0000abcd.mo0.orphan", "Normal 2:1/3.0 Truncate\n");
  write("pkt/00000001_Echomail_2_1_2_0.pkttmp", packet(addr(2, 1, 2), {"old"}));
  const std::string name = closed_packet(2, "Echomail", addr(2, 1, 3), {"new"});
  EXPECT_EQ(1, outbound_pass());
  EXPECT_EQ((std::vector<std::string>{
                "Scanning for orphan files",
                "Found orphan file \"0000abcd.mo0.orphan\", retrying...",
                "Scanning for old packets",
                "Found old packet file \"00000001_Echomail_2_1_2_0.pkttmp\", retrying...",
                "Packing 00000001_Echomail_2_1_2_0.pkttmp for 2:1/2.0 with ZIP",
                "Scanning for new files to pack",
                "Packing " + name + " for 2:1/3.0 with ZIP",
            }),
            log_);
  EXPECT_EQ("#" + path("pkt/6955b900.su0") + "\n", read("out/00010002.flo"));
  EXPECT_EQ("#" + path("pkt/0000abcd.mo0") + "\n#" + path("pkt/6955b901.su0") + "\n", read("out/00010003.flo"));
  EXPECT_EQ((std::vector<std::string>{"0000abcd.mo0", "6955b900.su0", "6955b901.su0", "twindex"}), names("pkt"));
  EXPECT_TRUE(names("new").empty());
}

TEST_F(Outbound, BusyNodeWaitsAndGoesOutWithTheNextRun) {
  add_node(addr(2, 1, 2), zip_);
  add_node(addr(2, 1, 3), zip_);
  write("out/00010003.bsy", "mailer");
  closed_packet(1, "Echomail", addr(2, 1, 3), {"b-one"}, 1000);
  closed_packet(2, "Echomail", addr(2, 1, 2), {"a-one"}, 1001);
  closed_packet(3, "Crash", addr(2, 1, 3), {"b-crash"}, 1002);
  EXPECT_EQ(1, outbound_pass());  // waiting for the mailer is no failure
  EXPECT_EQ(1, times_packed("a-one"));
  EXPECT_EQ(0, times_packed("b-one"));
  EXPECT_TRUE(names("new").empty());
  EXPECT_TRUE(exists("pkt/00000001_Echomail_2_1_3_0.pkttmp"));
  EXPECT_TRUE(exists("pkt/00000003_Crash_2_1_3_0.pkttmp"));
  EXPECT_FALSE(exists("out/00010003.cut"));

  std::filesystem::remove(path("out/00010003.bsy"));
  log_.clear();
  EXPECT_EQ(1, outbound_pass());
  for (const char* body : {"a-one", "b-one"}) EXPECT_EQ(1, times_packed(body)) << body;
  EXPECT_EQ(packet(addr(2, 1, 3), {"b-crash"}), read("out/00010003.cut"));
  EXPECT_TRUE(logged("Found old packet file \"00000003_Crash_2_1_3_0.pkttmp\", retrying..."));
  EXPECT_EQ((std::vector<std::string>{"00010002.flo", "00010003.cut", "00010003.flo"}), names("out"));
}

TEST_F(Outbound, FailingPackerLosesNothingAndSendsNothingTwice) {
  add_node(addr(2, 1, 2), zip_);
  FakePacker packer;
  packer.failing.insert("00000002.pkt");
  use_packer(packer);
  for (unsigned long n = 1; n <= 3; ++n)
    closed_packet(n, "Echomail", addr(2, 1, 2), {"message " + std::to_string(n)}, 1000 + n);
  EXPECT_EQ(0, outbound_pass());
  // The bundle meant for the failed packet was never made, so the next packet went back to the first one.
  EXPECT_EQ((std::vector<std::string>{"00000002_Echomail_2_1_2_0.pkttmp", "6955b900.su0", "twindex"}), names("pkt"));
  use_packer(FakePacker{});
  EXPECT_EQ(1, outbound_pass());
  for (const char* body : {"message 1", "message 2", "message 3"}) EXPECT_EQ(1, times_packed(body)) << body;
  EXPECT_EQ("#" + path("pkt/6955b900.su0") + "\n#" + path("pkt/6955b900.su1") + "\n", read("out/00010002.flo"));
  EXPECT_TRUE(names("new").empty());
}

TEST_F(Outbound, OnlyClosedPacketsAreTaken) {
  add_node(addr(2, 1, 2), zip_);
  const char* const others[] = {
      "0000abcd.newpkt",                        // still open
      "readme.newpkt",                          //
      "00000001_Echomail_2_1_2.newpkt",         // a word short
      "00000001_Echomail_2_1_2_70000.newpkt",   // not a 16-bit point
      "0000001_Echomail_2_1_2_0.newpkt",        // seven digits
      "00000001_Echomail_2_1_2_0.newpkt.save",  //
  };
  for (const char* name : others) write(std::string("new/") + name, "x");
  EXPECT_EQ(1, outbound_pass());
  EXPECT_EQ(std::size(others), names("new").size());
  EXPECT_TRUE(fake_.shell_calls.empty());
  EXPECT_EQ(3u, log_.size());  // the three scanning lines
}

TEST_F(Outbound, UnknownFlavourIsLoggedAndThePacketKeptForAnotherTry) {
  write("new/00000001_Urgent_2_1_2_0.newpkt", "x");
  EXPECT_EQ(0, outbound_pass());
  EXPECT_TRUE(logged("Unknown flavour \"Urgent\" for  \"" + path("new/00000001_Urgent_2_1_2_0.newpkt") + "\""));
  EXPECT_TRUE(names("new").empty());
  EXPECT_EQ("x", read("pkt/00000001_Urgent_2_1_2_0.pkttmp"));
  log_.clear();
  EXPECT_EQ(0, outbound_pass());  // and every later run says so again
  EXPECT_TRUE(logged("Unknown flavour \"Urgent\" for  \"" + path("pkt/00000001_Urgent_2_1_2_0.pkttmp") + "\""));
  EXPECT_EQ("x", read("pkt/00000001_Urgent_2_1_2_0.pkttmp"));
}

TEST_F(Outbound, PacketOfAnInterruptedPackingIsPackedAgain) {
  add_node(addr(2, 1, 2), zip_);
  const std::string name = "00000007_Echomail_2_1_2_0.newpkt";
  std::filesystem::create_directory(path("new/" + name + ".packing"));
  write("new/" + name + ".packing/00000007.pkt", packet(addr(2, 1, 2), {"interrupted"}));
  EXPECT_EQ(1, outbound_pass());
  EXPECT_TRUE(logged("Found packet \"" + path("new/" + name + ".packing/00000007.pkt") +
                     "\" of an interrupted packing, retrying..."));
  EXPECT_EQ(1, times_packed("interrupted"));
  EXPECT_TRUE(names("new").empty());
}

// A zip file holding data stored under name, as zip writes a member it cannot compress.
std::string stored_zip(const std::string& name, const std::string& data) {
  const auto le16 = [](unsigned v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
  };
  const auto le32 = [&](unsigned long v) { return le16(v & 0xFFFF) + le16(v >> 16 & 0xFFFF); };
  const unsigned long crc = zip_crc32(data.data(), data.size());
  const std::string sizes = le32(crc) + le32(data.size()) + le32(data.size());
  const std::string local =
      le32(0x04034b50) + le16(10) + le16(0) + le16(0) + le32(0) + sizes + le16(name.size()) + le16(0) + name + data;
  const std::string central = le32(0x02014b50) + le16(20) + le16(10) + le16(0) + le16(0) + le32(0) + sizes +
                              le16(name.size()) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0) + le32(0) + name;
  return local + central + le32(0x06054b50) + le16(0) + le16(0) + le16(1) + le16(1) + le32(central.size()) +
         le32(local.size()) + le16(0);
}

// A run killed after its packer ended, before it deleted the packet: packed again into another bundle, the
// packet's mail would reach the node twice. Only the packet that a bundle of the node holds whole is let go:
// one listed in the flow file, or the node's current bundle, which that run had not listed yet and which is
// listed now.
TEST_F(Outbound, PacketThatTheNodesBundleHoldsIsNotPackedAgain) {
  add_node(addr(2, 1, 2), zip_);
  const std::string name = "00000007_Echomail_2_1_2_0.newpkt";
  const std::string staged = "new/" + name + ".packing/00000007.pkt";
  const std::string packed = packet(addr(2, 1, 2), {"interrupted"});
  const struct {
    const char* what;
    const char* flow;   // the flow file, empty for none
    const char* index;  // the bundle-name index, empty for none
  } cases[] = {
      {"listed", "#pkt/00010002.mo0\n", ""},
      {"the node's current bundle, not listed yet", "", "2:1/2 00010002.mo0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    for (const char* sub : {"out", "pkt", "new"}) {
      std::filesystem::remove_all(path(sub));
      std::filesystem::create_directory(path(sub));
    }
    std::filesystem::create_directory(path("new/" + name + ".packing"));
    write(staged, packed);
    write("pkt/00010002.mo0", stored_zip("00000007.pkt", packed));
    if (c.flow[0]) write("out/00010002.flo", std::string(c.flow).replace(1, 3, path("pkt")));
    if (c.index[0]) write("pkt/twindex", c.index);
    EXPECT_EQ(1, outbound_pass());
    EXPECT_TRUE(logged("Packet \"" + path(staged) + "\" of an interrupted packing is in bundle " +
                       path("pkt/00010002.mo0") + " already"));
    EXPECT_EQ(1, times_packed("interrupted"));
    EXPECT_NE(std::string::npos, read("out/00010002.flo").find(path("pkt/00010002.mo0")));
    EXPECT_TRUE(names("new").empty());
  }

  // Another packet of that name, or the same one cut short, is packed again.
  std::filesystem::create_directory(path("new/" + name + ".packing"));
  write(staged, packet(addr(2, 1, 2), {"interrupted too"}));
  log_.clear();
  EXPECT_EQ(1, outbound_pass());
  EXPECT_TRUE(logged("Found packet \"" + path(staged) + "\" of an interrupted packing, retrying..."));
  EXPECT_EQ(1, times_packed("interrupted too"));
}

TEST_F(Outbound, UnreadableDirectoryEndsThePass) {
  copy_bounded(g_cfg.create_pkt_dir, path("missing"));
  EXPECT_EQ(0, outbound_pass());
  EXPECT_TRUE(logged("Failed to read directory \"" + path("missing") + "\""));
  copy_bounded(g_cfg.packet_dir, path("missing"));
  log_.clear();
  EXPECT_EQ(0, outbound_pass());
  EXPECT_EQ(
      (std::vector<std::string>{"Scanning for orphan files", "Failed to read directory \"" + path("missing") + "\"",
                                "Error: No such file or directory"}),
      log_);
}

// The files below the test directory, with the test directory's path taken out of their contents.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<root>");
    files[e.path().string().substr(root.size())] = text;
  }
  return files;
}

// Three nodes with packers, one without, netmail and a busy node, with a small bundle limit so that names move
// on; one packer run fails. Returns the log.
std::vector<std::string> run_mixed_pass(OutboundFixture& t, PackerEntry* zip) {
  g_cfg.max_bundle_size = 150;
  t.add_node(addr(2, 1, 2), zip);
  t.add_node(addr(2, 1, 3), zip, FLAVOUR_CRASH);
  t.add_node(addr(2, 1, 4), zip);
  t.add_node(addr(2, 1, 5), nullptr, FLAVOUR_HOLD);
  t.add_node(addr(2, 1, 6), zip);
  t.write("out/00010006.bsy", "mailer");
  const NodeAddr dests[] = {addr(2, 1, 2), addr(2, 1, 3), addr(2, 1, 4), addr(2, 1, 5), addr(2, 1, 6)};
  for (unsigned long n = 1; n <= 20; ++n) {
    const NodeAddr& d = dests[n % 5];
    t.closed_packet(n, n % 7 == 0 ? "Crash" : "Echomail", d, {"message " + std::to_string(n)}, 1000 + n);
  }
  t.log_.clear();
  EXPECT_EQ(0, outbound_pass());  // the failed packer run
  return t.log_;
}

TEST_F(Outbound, ParallelPassEndsAsASequentialOne) {
  FakePacker packer;
  packer.failing.insert("00000006.pkt");  // the second packet for 2:1/3
  use_packer(packer);
  const std::vector<std::string> sequential = run_mixed_pass(*this, zip_);
  const auto sequential_files = snapshot(dir_);
  EXPECT_EQ(0, fake_.most_at_once);  // one after the other: nothing is started in the background

  // Again from the start, with three packers at once that end newest first.
  std::filesystem::remove_all(dir_);
  for (const char* sub : {"", "/out", "/pkt", "/new"}) std::filesystem::create_directory(dir_ + sub);
  g_cfg.nodes.clear();
  g_cfg.index.clear();  // it pointed into the nodes just freed
  fake_.finish_order = [](std::size_t running) { return running - 1; };
  outbound_set_max_jobs(3);
  const std::vector<std::string> parallel = run_mixed_pass(*this, zip_);
  EXPECT_EQ(3, fake_.most_at_once);
  EXPECT_EQ(sequential_files, snapshot(dir_));

  // The same lines; a node's lines in the same order and together.
  EXPECT_EQ(std::multiset<std::string>(sequential.begin(), sequential.end()),
            std::multiset<std::string>(parallel.begin(), parallel.end()));
  for (unsigned node = 2; node <= 6; ++node) {
    const std::string address = str_printf("2:1/%u.0", node), in_name = str_printf("_2_1_%u_0.", node);
    auto of_node = [&](const std::vector<std::string>& lines) {
      std::vector<std::string> out;
      for (const std::string& l : lines) {
        if (l.find(address) != std::string::npos || l.find(in_name) != std::string::npos) out.push_back(l);
      }
      return out;
    };
    EXPECT_EQ(of_node(sequential), of_node(parallel)) << address;
    EXPECT_FALSE(of_node(parallel).empty()) << address;
  }
  const auto failed = std::find(parallel.begin(), parallel.end(), "Packer failed: 1");
  ASSERT_NE(parallel.end(), failed);
  ASSERT_NE(parallel.begin(), failed);
  EXPECT_EQ(0u, failed[-1].find("Packing 00000006_Echomail_2_1_3_0.newpkt for 2:1/3.0"));
  // Packers ending out of order gave another order of lines; otherwise this test showed nothing.
  EXPECT_NE(sequential, parallel);
}

// Packing that began while a job wrote its mail and then failed: the packers running finish, the packets not
// yet started stay, and the next pass packs them. Every message is packed once, each node's in order.
TEST_F(Outbound, PackingBegunByAJobThatFailsLosesAndDoublesNothing) {
  NodeEntry* nodes[] = {&add_node(addr(2, 280, 2), zip_), &add_node(addr(2, 280, 3), zip_),
                        &add_node(addr(2, 280, 4), zip_)};
  g_cfg.max_pkt_size = 150;         // bytes: a packet closes after each message
  g_cfg.max_bundle_size = 1 << 20;  // each node's packets go into one bundle
  outbound_set_max_jobs(2);         // fewer packers than nodes
  fake_.running_polls = 1000000;    // the packers look busy whenever the writer asks
  free_open_packets();
  outbound_overlap_begin();
  MailMessagePtr m = msg_new();
  ASSERT_NE(nullptr, m);
  auto body = [](int i, const NodeEntry* node) { return str_printf("body-%02d-%u|", i, node->address.node); };
  constexpr int MESSAGES = 10;
  for (int i = 0; i < MESSAGES; ++i) {
    for (NodeEntry* node : nodes) {
      msg_reset(*m);
      copy_bounded(m->area, "ECHO");
      ASSERT_EQ(1, msg_add_line(*m, body(i, node).c_str()));
      ASSERT_TRUE(write_echomail(*m, *node, *g_cfg.akas.first()).ok());
    }
  }
  const std::size_t started = fake_.shell_calls.size();
  EXPECT_EQ(2u, started);  // packing began while mail was written, as many as there are packers
  g_flags.io_error = 1;    // the job fails
  outbound_pass_abandon();
  close_all_packets();
  EXPECT_EQ(started, fake_.shell_calls.size());  // nothing more was started
  EXPECT_EQ(0, fake_.running);

  reset_process_flags();  // the next run packs the rest
  fake_.running_polls = 0;
  EXPECT_EQ(1, outbound_pass());
  EXPECT_EQ(0, fake_.running);
  EXPECT_GT(fake_.shell_calls.size(), 2 * started);
  EXPECT_TRUE(names("new").empty());  // no packet left, none half packed
  for (const std::string& name : names("pkt")) {
    const std::string ext = std::filesystem::path(name).extension();
    EXPECT_TRUE(ext != ".pkttmp" && ext != ".pkt" && ext != ".packing") << name;
  }
  for (NodeEntry* node : nodes) {
    SCOPED_TRACE(node->address.node);
    const std::string bundle = read("pkt/" + std::string(node->bundle_name));
    std::size_t last = 0;
    for (int i = 0; i < MESSAGES; ++i) {
      EXPECT_EQ(1, times_packed(body(i, node))) << i;
      const std::size_t at = bundle.find(body(i, node));
      EXPECT_TRUE(at != std::string::npos && at >= last) << i;
      last = at;
    }
  }
}

// Real zip and unzip, run side by side: each bundle holds its node's packets under their ".pkt" names, even
// where the packet directory's path holds a blank and a quote.
TEST_F(Outbound, RealZipBundlesHoldThePackets) {
  ASSERT_EQ(0, posix_platform().run_shell("(command -v zip && command -v unzip) >/dev/null 2>&1", ""))
      << "this test needs the Debian packages zip unzip: apt-get install --no-install-recommends zip unzip";
  fake_.run_real = true;
  std::filesystem::create_directory(path("pk t'x"));
  copy_bounded(g_cfg.packet_dir, path("pk t'x"));
  g_cfg.max_bundle_size = 1 << 20;
  copy_bounded(zip_->pack_command, "zip -9 -j -q %a %f");
  add_node(addr(2, 1, 2), zip_);
  add_node(addr(2, 1, 3), zip_);
  outbound_set_max_jobs(2);
  std::map<std::string, std::string> packets;  // by ".pkt" name
  for (unsigned long n = 1; n <= 4; ++n) {
    const NodeAddr dest = addr(2, 1, 2 + n % 2);
    const std::string body = "message " + std::to_string(n);
    closed_packet(n, "Echomail", dest, {body}, 1000 + n);
    packets[str_printf("%08lx.pkt", n)] = packet(dest, {body});
  }
  EXPECT_EQ(1, outbound_pass());
  EXPECT_EQ(2, fake_.most_at_once);
  const struct {
    const char* bundle;
    const char* flow;
    std::vector<std::string> members;
  } want[] = {
      {"6955b900.su0", "out/00010003.flo", {"00000001.pkt", "00000003.pkt"}},
      {"6955b901.su0", "out/00010002.flo", {"00000002.pkt", "00000004.pkt"}},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.bundle);
    const std::string bundle = path(std::string("pk t'x/") + w.bundle);
    EXPECT_EQ("#" + bundle + "\n", read(w.flow));
    ASSERT_EQ(0, posix_platform().run_shell("unzip -Z1 " + shell_quote(bundle) + " >" + shell_quote(path("list")), ""));
    std::string listing;
    for (const std::string& m : w.members) listing += m + "\n";
    EXPECT_EQ(listing, read("list"));
    for (const std::string& m : w.members) {
      ASSERT_EQ(0, posix_platform().run_shell(
                       "unzip -p " + shell_quote(bundle) + " " + m + " >" + shell_quote(path("got")), ""));
      EXPECT_EQ(packets[m], read("got")) << m;
    }
  }
  EXPECT_TRUE(names("new").empty());
}

}  // namespace
}  // namespace tw
