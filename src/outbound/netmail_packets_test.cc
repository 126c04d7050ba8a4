/*
 * Runs put_netmail_packet on real packet bytes in the fixture's directories and compares whole
 * files, directory listings and log lines afterwards. The tests cover appending, starting a new
 * packet, damage on either side, and failed writes and syncs injected through a fake platform. The
 * failure tests check above all that the source survives and that the target is unchanged or
 * absent.
 */
#include "outbound/netmail_packets.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "outbound/outbound_fixture.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

struct NetmailPackets : OutboundFixture {
  std::string base() const { return path("out/00010002"); }
  // Returns the bytes it wrote, because a successful call deletes the file and the test still
  // needs them to compare.
  std::string source(const std::vector<std::string>& bodies) {
    const std::string data = packet(addr(2, 1, 2), bodies);
    write("new/src.newpkt", data);
    return data;
  }
};

TEST_F(NetmailPackets, AppendKeepsOneHeaderAndOneEnd) {
  const std::string existing = packet(addr(2, 1, 2), {"first"});
  write("out/00010002.cut", existing);
  const std::string added = source({"second", "third"});
  ASSERT_EQ(1, put_netmail_packet(path("new/src.newpkt"), base(), FLAVOUR_CRASH));
  // The expected file drops the 2 end bytes of the existing packet and the 58 header bytes of the
  // added one, so a single header and a single end remain.
  const std::string want = existing.substr(0, existing.size() - 2) + added.substr(58);
  EXPECT_EQ(want, read("out/00010002.cut"));
  EXPECT_EQ(packet(addr(2, 1, 2), {"first", "second", "third"}), want);  // the same as one packet of all three
  EXPECT_FALSE(exists("new/src.newpkt"));
  EXPECT_TRUE(log_.empty());
}

TEST_F(NetmailPackets, NewPacketIsTheSourceUnderTheFlavouredName) {
  for (auto [flavour, name] :
       {std::pair{FLAVOUR_NORMAL, "00010002.out"}, {FLAVOUR_HOLD, "00010002.hut"}, {FLAVOUR_DIRECT, "00010002.dut"}}) {
    SCOPED_TRACE(name);
    // Each round writes the same source path again, which the round before has removed.
    const std::string data = source({"hello"});
    ASSERT_EQ(1, put_netmail_packet(path("new/src.newpkt"), base(), flavour));
    EXPECT_EQ(data, read(std::string("out/") + name));
  }
  // Every flavour got a file of its own, and no temporary file is left beside them.
  EXPECT_EQ((std::vector<std::string>{"00010002.dut", "00010002.hut", "00010002.out"}), names("out"));
  EXPECT_TRUE(names("new").empty());
}

TEST_F(NetmailPackets, DamagedExistingPacketIsSetAsideAndANewOneStarted) {
  const struct {
    const char* what;
    std::string existing;
  } cases[] = {
      {"short", std::string(59, '\0')},
      {"no end", packet(addr(2, 1, 2), {"x"}) + "junk"},
      {"half an end", packet(addr(2, 1, 2), {"x"}).substr(0, 70) + std::string(1, '\0') + "z"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("out/00010002.out", c.existing);
    const std::string data = source({"fresh"});
    ASSERT_EQ(1, put_netmail_packet(path("new/src.newpkt"), base(), FLAVOUR_NORMAL));
    EXPECT_EQ(data, read("out/00010002.out"));
    // The files set aside in earlier rounds stay, so the three rounds yield ".bad", ".bad,1" and
    // ".bad,2".
    const std::string bad = n == 0 ? "out/00010002.out.bad" : str_printf("out/00010002.out.bad,%d", n);
    EXPECT_EQ(c.existing, read(bad));
    EXPECT_TRUE(logged("Damaged netmail packet " + path("out/00010002.out") + " renamed to " + path(bad)));
    ++n;
  }
}

TEST_F(NetmailPackets, DamagedSourceIsSetAsideNotAppended) {
  const std::string existing = packet(addr(2, 1, 2), {"first"});
  write("out/00010002.out", existing);
  // Cut at 75 bytes, the packet is long enough but has lost its end, so the end check is what
  // rejects it.
  write("new/src.newpkt", packet(addr(2, 1, 2), {"cut off"}).substr(0, 75));
  // Setting the source aside counts as handled, hence 1 although nothing was appended.
  EXPECT_EQ(1, put_netmail_packet(path("new/src.newpkt"), base(), FLAVOUR_NORMAL));
  EXPECT_EQ(existing, read("out/00010002.out"));
  EXPECT_TRUE(exists("new/src.newpkt.bad"));
  EXPECT_EQ((std::vector<std::string>{"Damaged packet " + path("new/src.newpkt") + " renamed to " +
                                      path("new/src.newpkt.bad")}),
            log_);
}

TEST_F(NetmailPackets, FailedAppendLeavesBothPacketsAsTheyWere) {
  const std::string existing = packet(addr(2, 1, 2), {"first"});
  write("out/00010002.cut", existing);
  // The bodies alone come to 12,000 bytes, more than two copy chunks of 5,000, so a second write
  // is sure to happen after the first has changed the target.
  const std::string data = source({std::string(4000, 'a'), std::string(4000, 'b'), std::string(4000, 'c')});
  FakePlatform fake;
  ScopedPlatform use(fake);
  fake.fail_nth(fake.fail_write, 2, ENOSPC);  // the first 5,000 bytes are in the file already
  EXPECT_EQ(0, put_netmail_packet(path("new/src.newpkt"), base(), FLAVOUR_CRASH));
  EXPECT_EQ(existing, read("out/00010002.cut"));
  EXPECT_EQ(data, read("new/src.newpkt"));
  EXPECT_EQ(1, g_flags.io_error);
  // The logged error is still that of the failed write, although the target was closed and
  // restored in between.
  EXPECT_EQ((std::vector<std::string>{"Failed to write to \"" + path("out/00010002.cut") + "\"",
                                      "Error: No space left on device"}),
            log_);
}

TEST_F(NetmailPackets, FailedNewPacketLeavesNothingBehind) {
  const std::string data = source({"hello"});
  FakePlatform fake;
  ScopedPlatform use(fake);
  // The sync fails after the data was copied but before the rename, so the empty listing below
  // shows that the temporary file was removed and the target never appeared.
  fake.fail_nth(fake.fail_sync, 1, EIO);
  EXPECT_EQ(0, put_netmail_packet(path("new/src.newpkt"), base(), FLAVOUR_NORMAL));
  EXPECT_TRUE(names("out").empty());
  EXPECT_EQ(data, read("new/src.newpkt"));
  EXPECT_EQ(1, g_flags.io_error);

  // The second half covers a source that does not exist; the log is cleared so that the comparison
  // sees this call's lines alone.
  log_.clear();
  std::filesystem::remove(path("new/src.newpkt"));
  EXPECT_EQ(0, put_netmail_packet(path("new/src.newpkt"), base(), FLAVOUR_NORMAL));
  EXPECT_EQ((std::vector<std::string>{"Failed to open \"" + path("new/src.newpkt") + "\"",
                                      "Error: No such file or directory"}),
            log_);
}

}  // namespace
}  // namespace tw
