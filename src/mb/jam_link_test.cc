#include "mb/jam_link.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "mb/jam_test_util.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

// Two MSGIDs that differ but share one CRC.
constexpr const char* COLLIDING_A = "2:280/1 8755d764";
constexpr const char* COLLIDING_B = "2:280/1 4170cb18";

using Links = std::array<std::uint32_t, 3>;  // reply to, first reply, next reply

struct JamLink : JamDir {
  void SetUp() override {
    JamDir::SetUp();
    ASSERT_EQ(JAM_OK, jam_create(base_path_, 1, base_));
  }
  void TearDown() override {
    base_.reset();
    JamDir::TearDown();
  }
  // Stores a message as the messagebase does: MSGID and REPLYID subfields and their CRCs.
  void add(const std::string& msgid, const std::string& reply, Links links = {}) {
    JamMsgHeader h;
    JamSubfields sfs;
    if (!msgid.empty()) {
      sfs.push_back({JAM_SF_MSGID, 0, msgid});
      h.msgid_crc = jam_crc32(msgid);
    }
    if (!reply.empty()) {
      sfs.push_back({JAM_SF_REPLYID, 0, reply});
      h.reply_crc = jam_crc32(reply);
    }
    h.reply_to = links[0];
    h.first_reply = links[1];
    h.next_reply = links[2];
    JamLockGuard lock(*base_, 0);
    ASSERT_EQ(JAM_OK, jam_add_message(*base_, h, sfs, "text\r", 5));
  }
  std::vector<Links> links() {
    std::uint32_t count = 0;
    EXPECT_EQ(JAM_OK, jam_message_count(*base_, count));
    std::vector<Links> out;
    for (std::uint32_t i = 0; i < count; ++i) {
      JamMsgHeader h;
      EXPECT_EQ(JAM_OK, jam_read_header(*base_, i, h, nullptr));
      out.push_back({h.reply_to, h.first_reply, h.next_reply});
    }
    return out;
  }
  int link(std::uint32_t first_new, bool quick) {
    return jam_link_area(*base_, "TEST.AREA", base_path_.c_str(), first_new, quick);
  }

  JamBasePtr base_;
};

TEST_F(JamLink, RepliesFindParentsAndSiblingsFormAChain) {
  add("2:280/1 0001", "");              // 1: an old message
  add("2:280/2 0001", "2:280/1 0001");  // 2: new, replies to 1
  add("2:280/3 0001", "2:280/1 0001");  // 3: new, replies to 1
  add("2:280/4 0001", "2:280/2 0001");  // 4: new, replies to 2
  add("2:280/5 0001", "");              // 5: new, the parent of 6, which was stored before it
  ASSERT_EQ(1, link(1, false));
  const std::vector<Links> want = {
      {0, 2, 0},  // 1: first reply 2
      {1, 4, 3},  // 2: reply to 1, its own first reply 4, next sibling 3
      {1, 0, 0},  // 3
      {2, 0, 0},  // 4
      {0, 0, 0},  // 5
  };
  EXPECT_EQ(want, links());
}

TEST_F(JamLink, ANewParentGetsItsOlderReplies) {
  add("2:280/9 0001", "2:280/5 0001");  // 1: old reply to a message not yet there
  add("2:280/5 0001", "");              // 2: new, its parent
  ASSERT_EQ(1, link(1, false));
  const std::vector<Links> want = {{2, 0, 0}, {0, 1, 0}};
  EXPECT_EQ(want, links());
}

TEST_F(JamLink, EqualCrcWithDifferentTextsLinksOnlyToTheMatchingText) {
  ASSERT_EQ(jam_crc32(COLLIDING_A), jam_crc32(COLLIDING_B));
  const auto make = [&] {
    add(COLLIDING_A, "");           // 1: same CRC, other text
    add(COLLIDING_B, "");           // 2: the real parent
    add("2:280/7 1", COLLIDING_B);  // 3: the reply
  };
  make();
  ASSERT_EQ(1, link(2, false));
  EXPECT_EQ((std::vector<Links>{{0, 0, 0}, {0, 3, 0}, {2, 0, 0}}), links());

  // Quick linking trusts the CRC: the first message with it becomes the parent.
  base_.reset();
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directory(dir_);
  ASSERT_EQ(JAM_OK, jam_create(base_path_, 1, base_));
  make();
  ASSERT_EQ(1, link(2, true));
  EXPECT_EQ((std::vector<Links>{{0, 3, 0}, {0, 0, 0}, {1, 0, 0}}), links());
}

TEST_F(JamLink, AMessageIsNeverItsOwnReply) {
  add("2:280/1 0001", "2:280/1 0001");
  ASSERT_EQ(1, link(0, true));
  EXPECT_EQ((std::vector<Links>{{0, 0, 0}}), links());
}

TEST_F(JamLink, LinksAlreadyThereAreKeptAndNothingIsRewrittenTwice) {
  add("2:280/1 0001", "", {0, 0, 0});
  add("2:280/2 0001", "2:280/1 0001", {7, 0, 0});  // already answers message 7
  add("2:280/3 0001", "2:280/1 0001");
  ASSERT_EQ(1, link(1, false));
  EXPECT_EQ((std::vector<Links>{{0, 3, 0}, {7, 0, 0}, {1, 0, 0}}), links());
  JamBaseHeader before, after;
  ASSERT_EQ(JAM_OK, jam_read_base_header(*base_, before));
  ASSERT_EQ(1, link(1, false));
  ASSERT_EQ(JAM_OK, jam_read_base_header(*base_, after));
  EXPECT_EQ(before.mod_counter, after.mod_counter);
}

TEST_F(JamLink, CircularOrBrokenSiblingChainsStopTheWalk) {
  // 1 says its first reply is 2; 2 and 3 point at each other.
  add("2:280/1 0001", "", {0, 2, 0});
  add("2:280/2 0001", "", {1, 0, 3});
  add("2:280/3 0001", "", {1, 0, 2});
  add("2:280/4 0001", "", {0, 99, 0});  // its chain leaves the base
  add("2:280/5 0001", "2:280/1 0001");
  add("2:280/6 0001", "2:280/4 0001");
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(1, link(4, false));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Warning: >1000 replies to message 1 or circular reply links\n"));
  EXPECT_NE(std::string::npos, out.find("Linking JAM area TEST.AREA"));
  const std::vector<Links> want = {{0, 2, 0}, {1, 0, 3}, {1, 0, 2}, {0, 99, 0}, {1, 0, 0}, {4, 0, 0}};
  EXPECT_EQ(want, links());
}

TEST_F(JamLink, LockTimeoutIsLoggedAndNothingWritten) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  add("2:280/1 0001", "");
  add("2:280/2 0001", "2:280/1 0001");
  fake.foreign_locks.insert({base_->jhr, 0});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(0, link(1, false));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(10000u, fake.total_slept_ms);
  ASSERT_EQ(1u, log_.size());
  EXPECT_EQ("Timeout when trying to lock JAM messagebase \"" + base_path_ + "\"", log_[0]);
  EXPECT_EQ((std::vector<Links>{{0, 0, 0}, {0, 0, 0}}), links());
}

// A message that another program renumbered between reading the base and writing its links is left as it is;
// the links of the others are written.
TEST_F(JamLink, AMessageRenumberedMeanwhileKeepsItsLinks) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  add("2:280/1 0001", "");              // 1: gets its first reply
  add("2:280/2 0001", "2:280/1 0001");  // 2: new, replies to 1
  fake.foreign_locks.insert({base_->jhr, 0});
  fake.on_sleep = [&](unsigned) {  // another program holds the lock while it renumbers message 1
    JamBasePtr other;
    ASSERT_EQ(JAM_OK, jam_open(base_path_, other));
    JamLockGuard lock(*other, 0);
    JamMsgHeader h;
    ASSERT_EQ(JAM_OK, jam_read_header(*other, 0, h, nullptr));
    h.message_number += 100;
    ASSERT_EQ(JAM_OK, jam_rewrite_header(*other, 0, h));
    fake.foreign_locks.clear();
  };
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(1, link(1, false));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ((std::vector<Links>{{0, 0, 0}, {1, 0, 0}}), links());
  EXPECT_EQ((std::vector<std::string>{"Message #1 in JAM messagebase \"" + base_path_ +
                                      "\" changed while it was linked, links left as they are"}),
            log_);
}

// The links that comparing every new message with every message of the base gives.
struct ModelRow {
  std::string msgid, reply;
  Links links;
};
void model_link(std::vector<ModelRow>& rows, std::size_t first_new, bool quick) {
  const auto matches = [&](std::size_t parent, std::size_t child) {
    return jam_crc32(rows[parent].msgid) == jam_crc32(rows[child].reply) &&
           (quick || rows[parent].msgid == rows[child].reply);
  };
  const auto link = [&](std::size_t c, std::size_t p) {
    if (rows[c].links[0] != 0) return;
    const std::uint32_t cnum = static_cast<std::uint32_t>(c + 1);
    rows[c].links[0] = static_cast<std::uint32_t>(p + 1);
    if (rows[p].links[1] == 0) {
      rows[p].links[1] = cnum;
      return;
    }
    std::uint32_t s = rows[p].links[1];
    for (int steps = 0; s != cnum && steps < 1000; ++steps) {
      if (s < 1 || s > rows.size()) return;
      if (rows[s - 1].links[2] == 0) {
        rows[s - 1].links[2] = cnum;
        return;
      }
      s = rows[s - 1].links[2];
    }
  };
  for (std::size_t i = first_new; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < rows.size(); ++j) {
      if (j != i && !rows[i].reply.empty() && !rows[j].msgid.empty() && matches(j, i)) link(i, j);
    }
    for (std::size_t j = 0; j < rows.size(); ++j) {
      if (j != i && !rows[i].msgid.empty() && !rows[j].reply.empty() && matches(i, j)) link(j, i);
    }
  }
}

TEST_F(JamLink, WritesExactlyTheLinksOfComparingEveryPair) {
  // Few distinct ids, so that many messages share MSGIDs, REPLYs and CRCs; upper-case variants share the CRC of
  // the lower-case text but not the text.
  const std::vector<std::string> ids = {"",        "2:1/1 a",   "2:1/1 A",   "2:1/2 b",
                                        "2:1/3 c", COLLIDING_A, COLLIDING_B, "2:1/4 d"};
  for (const bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick" : "texts");
    base_.reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    ASSERT_EQ(JAM_OK, jam_create(base_path_, 1, base_));
    std::mt19937 rng(quick ? 7 : 11);
    std::vector<ModelRow> rows;
    const std::size_t count = 300, first_new = 200;
    for (std::size_t i = 0; i < count; ++i) {
      ModelRow r{ids[rng() % ids.size()], ids[rng() % ids.size()], {}};
      if (i < first_new && rng() % 5 == 0) r.links = {static_cast<std::uint32_t>(rng() % 50), 0, 0};
      add(r.msgid, r.reply, r.links);
      rows.push_back(r);
    }
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(1, link(static_cast<std::uint32_t>(first_new), quick));
    ::testing::internal::GetCapturedStdout();
    model_link(rows, first_new, quick);
    const std::vector<Links> got = links();
    std::size_t linked = 0;
    for (std::size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rows[i].links, got[i]);
      linked += got[i][0] != 0;
    }
    EXPECT_GT(linked, 100u);  // the case is not vacuous
  }
}

}  // namespace
}  // namespace tw
