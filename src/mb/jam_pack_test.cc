#include "mb/jam_pack.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/le_bytes.h"
#include "mb/jam_test_util.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

// One message as the project's JAM reader gives it back.
struct Seen {
  std::uint32_t number = 0;
  std::string subject, text;
  std::uint32_t reply_to = 0, first_reply = 0, next_reply = 0;
  bool deleted = false;
  auto tie() const { return std::tie(number, subject, text, reply_to, first_reply, next_reply, deleted); }
  bool operator==(const Seen& o) const { return tie() == o.tie(); }
};

// A whole base: every index record, header, subfield area and text read back.
struct View {
  std::uint32_t base_number = 0, active = 0, positions = 0;
  std::vector<Seen> messages;
  std::string lastread;
  bool operator==(const View& o) const {
    return std::tie(base_number, active, positions, messages, lastread) ==
           std::tie(o.base_number, o.active, o.positions, o.messages, o.lastread);
  }
};

std::ostream& operator<<(std::ostream& os, const View& v) {
  os << "base " << v.base_number << ", active " << v.active << ", positions " << v.positions << ":";
  for (const Seen& m : v.messages)
    os << " #" << m.number << (m.deleted ? "(deleted)" : "") << " " << m.subject << " <" << m.reply_to << ","
       << m.first_reply << "," << m.next_reply << ">";
  return os;
}

// False when the base does not open or anything in it cannot be read.
bool read_view(const std::string& path, View& view) {
  view = View{};
  JamBasePtr base;
  if (jam_open(path, base) != JAM_OK) return false;
  JamBaseHeader header;
  if (jam_read_base_header(*base, header) != JAM_OK || jam_message_count(*base, view.positions) != JAM_OK) return false;
  view.base_number = header.base_msg_num;
  view.active = header.active_msgs;
  for (std::uint32_t i = 0; i < view.positions; ++i) {
    JamMsgHeader h;
    JamSubfields subfields;
    const int rc = jam_read_header(*base, i, h, &subfields);
    if (rc == JAM_ERR_DELETED) continue;
    if (rc != JAM_OK || h.message_number != header.base_msg_num + i) return false;
    Seen m;
    m.number = h.message_number;
    for (const JamSubfield& sf : subfields)
      if (sf.id == JAM_SF_SUBJECT) m.subject = sf.data;
    if (jam_read_text(*base, h.text_offset, h.text_length, m.text) != JAM_OK) return false;
    m.reply_to = h.reply_to;
    m.first_reply = h.first_reply;
    m.next_reply = h.next_reply;
    m.deleted = (h.attribute & JAM_MSG_DELETED) != 0;
    view.messages.push_back(m);
  }
  view.lastread = JamDir::read_all(path + ".jlr");
  return true;
}

std::string lastread_record(std::uint32_t user, std::uint32_t last, std::uint32_t high) {
  std::string r(16, '\0');
  auto* p = reinterpret_cast<unsigned char*>(r.data());
  put_le32(p, user);
  put_le32(p + 4, user);
  put_le32(p + 8, last);
  put_le32(p + 12, high);
  return r;
}

struct JamPack : JamDir {
  // Messages numbered from first on, subject "m<n>", a text long enough that the new files take several writes.
  void build(const std::string& path, std::uint32_t first, int count) {
    JamBasePtr base;
    ASSERT_EQ(JAM_OK, jam_create(path, first, base));
    ASSERT_EQ(JAM_OK, jam_lock(*base, 0));
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(first + i);
      JamMsgHeader h;
      JamSubfields subfields{{JAM_SF_SUBJECT, 0, "m" + n}, {JAM_SF_RECEIVERNAME, 0, "All"}};
      const std::string text = "text " + n + "\r" + std::string(1500, 'a' + i % 26) + "\r";
      ASSERT_EQ(JAM_OK, jam_add_message(*base, h, subfields, text.data(), static_cast<std::uint32_t>(text.size())));
    }
  }
  void edit(const std::string& path, std::uint32_t number, const std::function<void(JamMsgHeader&)>& change) {
    JamBasePtr base;
    ASSERT_EQ(JAM_OK, jam_open(path, base));
    JamBaseHeader header;
    ASSERT_EQ(JAM_OK, jam_read_base_header(*base, header));
    JamMsgHeader h;
    ASSERT_EQ(JAM_OK, jam_read_header(*base, number - header.base_msg_num, h, nullptr));
    change(h);
    ASSERT_EQ(JAM_OK, jam_lock(*base, 0));
    ASSERT_EQ(JAM_OK, jam_rewrite_header(*base, number - header.base_msg_num, h));
  }
  void remove_message(const std::string& path, std::uint32_t number) {
    edit(path, number, [](JamMsgHeader& h) { h.attribute |= JAM_MSG_DELETED; });
  }
  void links(const std::string& path, std::uint32_t number, std::uint32_t reply_to, std::uint32_t first,
             std::uint32_t next) {
    edit(path, number, [&](JamMsgHeader& h) {
      h.reply_to = reply_to;
      h.first_reply = first;
      h.next_reply = next;
    });
  }
  // Messages 5 to 14; 5, 6, 9 and 14 deleted. 7 has the replies 9, 10 and 11; 12 replies to 6.
  void build_sample(const std::string& path) {
    build(path, 5, 10);
    links(path, 7, 0, 9, 0);
    links(path, 9, 7, 0, 10);
    links(path, 10, 7, 0, 11);
    links(path, 11, 7, 0, 0);
    links(path, 12, 6, 0, 0);
    for (const std::uint32_t n : {5u, 6u, 9u, 14u}) remove_message(path, n);
    write_all(path + ".jlr", lastread_record(1, 6, 9) + lastread_record(2, 13, 14) + lastread_record(3, 0, 0));
  }
  int pack(const std::string& path, JamPackResult& result) {
    JamBasePtr base;
    if (jam_open(path, base) != JAM_OK) return -1;
    if (jam_lock(*base, 0) != JAM_OK) return -1;
    return jam_pack(*base, path, result);
  }
  std::uint64_t size_of(const std::string& path) const {
    std::uint64_t n = 0;
    for (const char* ext : {".jhr", ".jdt", ".jdx"}) n += std::filesystem::file_size(path + ext);
    return n;
  }
  // Names in the directory that a pack writes.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.find(JAM_PACK_SUFFIX) != std::string::npos) out.push_back(name);
    }
    return out;
  }
};

Seen seen(std::uint32_t n, std::uint32_t reply_to = 0, std::uint32_t first = 0, std::uint32_t next = 0) {
  Seen m;
  m.number = n;
  m.subject = "m" + std::to_string(n);
  m.text = "text " + std::to_string(n) + "\r" + std::string(1500, static_cast<char>('a' + (n - 5) % 26)) + "\r";
  m.reply_to = reply_to;
  m.first_reply = first;
  m.next_reply = next;
  return m;
}

TEST_F(JamPack, KeepsNumbersMovesTheBaseNumberAndMendsLinksAndLastread) {
  build_sample(base_path_);
  const std::uint64_t before = size_of(base_path_);
  JamPackResult result;
  ASSERT_EQ(JAM_OK, pack(base_path_, result));
  EXPECT_EQ(6u, result.kept);
  EXPECT_EQ(4u, result.dropped);
  EXPECT_EQ(before - size_of(base_path_), result.bytes_freed);
  EXPECT_TRUE(leftovers().empty());

  View view;
  ASSERT_TRUE(read_view(base_path_, view));
  EXPECT_EQ(7u, view.base_number);  // 5 and 6 are gone
  EXPECT_EQ(6u, view.active);
  EXPECT_EQ(8u, view.positions);  // 7 to 14: 9 and 14 keep empty index records
  const std::vector<Seen> want = {
      seen(7, 0, 10, 0),  // its first reply 9 is gone: the next sibling takes its place
      seen(8),           seen(10, 7, 0, 11), seen(11, 7, 0, 0), seen(12, 0, 0, 0),  // its parent 6 is gone
      seen(13),
  };
  EXPECT_EQ(want, view.messages);
  EXPECT_EQ(lastread_record(1, 0, 8) + lastread_record(2, 13, 13) + lastread_record(3, 0, 0), view.lastread);

  // New mail goes on after the old last number, which is never given again.
  JamBasePtr base;
  ASSERT_EQ(JAM_OK, jam_open(base_path_, base));
  ASSERT_EQ(JAM_OK, jam_lock(*base, 0));
  JamMsgHeader h;
  ASSERT_EQ(JAM_OK, jam_add_message(*base, h, {}, "x", 1));
  EXPECT_EQ(15u, h.message_number);
}

TEST_F(JamPack, EmptiedBaseNumbersOnAfterItsOldLastMessage) {
  build(base_path_, 1, 3);
  for (const std::uint32_t n : {1u, 2u, 3u}) remove_message(base_path_, n);
  JamPackResult result;
  ASSERT_EQ(JAM_OK, pack(base_path_, result));
  EXPECT_EQ(0u, result.kept);
  View view;
  ASSERT_TRUE(read_view(base_path_, view));
  EXPECT_EQ(4u, view.base_number);
  EXPECT_EQ(0u, view.positions);
  EXPECT_EQ(JAM_BASE_HEADER_SIZE, std::filesystem::file_size(base_path_ + ".jhr"));
  EXPECT_EQ(0u, std::filesystem::file_size(base_path_ + ".jdt"));
}

TEST_F(JamPack, BaseWithoutDeletedMessagesIsLeftAlone) {
  build(base_path_, 1, 3);
  const std::string jhr = read_all(file(".jhr"));
  JamPackResult result;
  ASSERT_EQ(JAM_OK, pack(base_path_, result));
  EXPECT_EQ(3u, result.kept);
  EXPECT_EQ(0u, result.dropped);
  EXPECT_EQ(jhr, read_all(file(".jhr")));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(JamPack, DamagedMessageStopsThePackBeforeAnythingChanges) {
  build_sample(base_path_);
  View old_view;
  ASSERT_TRUE(read_view(base_path_, old_view));
  // Message 12's text now claims to run past the end of the .jdt file.
  edit(base_path_, 12, [](JamMsgHeader& h) { h.text_length = 1u << 30; });
  JamPackResult result;
  EXPECT_EQ(JAM_ERR_IO, pack(base_path_, result));
  EXPECT_EQ(EBADMSG, platform().last_error());
  EXPECT_EQ(12u, result.damaged_number);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(1u << 30, [&] {
    JamBasePtr base;
    JamMsgHeader h;
    EXPECT_EQ(JAM_OK, jam_open(base_path_, base));
    EXPECT_EQ(JAM_OK, jam_read_header(*base, 12 - 5, h, nullptr));
    return h.text_length;
  }());
}

TEST_F(JamPack, NeedsTheLock) {
  build_sample(base_path_);
  JamBasePtr base;
  ASSERT_EQ(JAM_OK, jam_open(base_path_, base));
  JamPackResult result;
  EXPECT_EQ(JAM_ERR_NOT_LOCKED, jam_pack(*base, base_path_, result));
}

// Every write, rename, fsync and remove of a pack fails in turn, once as a kill -9 at that call (nothing after
// it reaches the disk) and once as a plain failure the pack sees. Each time the base must read whole as the old
// or the new one, or refuse to open while the journal says the pack committed; after the next opener's
// recovery it reads whole, and as the new one exactly when the pack had committed.
TEST_F(JamPack, FailureAtEveryStepLeavesTheOldOrTheNewBase) {
  const std::string original = dir_ + "/original";
  build_sample(original);
  View old_view, new_view;
  ASSERT_TRUE(read_view(original, old_view));
  {
    const std::string copy = dir_ + "/packed";
    for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) std::filesystem::copy_file(original + ext, copy + ext);
    JamPackResult result;
    ASSERT_EQ(JAM_OK, pack(copy, result));
    ASSERT_TRUE(read_view(copy, new_view));
    ASSERT_NE(old_view, new_view);
  }
  struct Kind {
    const char* name;
    FakePlatform::Fault FakePlatform::*fault;
  };
  const Kind kinds[] = {{"open", &FakePlatform::fail_open},
                        {"write", &FakePlatform::fail_write},
                        {"rename", &FakePlatform::fail_rename},
                        {"sync", &FakePlatform::fail_sync},
                        {"remove", &FakePlatform::fail_remove}};
  int points = 0;
  for (const bool crash : {true, false}) {
    for (const Kind& kind : kinds) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(std::string(crash ? "kill -9 at " : "failure of ") + kind.name + " " + std::to_string(n));
        for (const std::string& name : leftovers()) std::filesystem::remove(dir_ + "/" + name);
        for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
          std::filesystem::copy_file(original + ext, base_path_ + ext,
                                     std::filesystem::copy_options::overwrite_existing);
        FakePlatform fake;
        ScopedPlatform use(fake);
        fake.freeze_after_fault = crash;
        fake.fail_nth(fake.*kind.fault, n, EIO);
        JamPackResult result;
        const int rc = pack(base_path_, result);
        const bool tripped = (fake.*kind.fault).countdown == 0;
        if (!tripped) {
          // This kind has fewer than n calls: the pack ran through.
          ASSERT_EQ(JAM_OK, rc);
          (fake.*kind.fault).countdown = 0;  // reading the result back must not trip it
          View view;
          ASSERT_TRUE(read_view(base_path_, view));
          EXPECT_EQ(new_view, view);
          break;
        }
        ++points;
        fake.frozen = false;
        const bool committed = read_all(base_path_ + JAM_PACK_SUFFIX).starts_with("commit");
        View view;
        bool was_new = false;
        if (read_view(base_path_, view)) {
          EXPECT_TRUE(view == old_view || view == new_view) << view;
          was_new = view == new_view;
        } else {
          EXPECT_TRUE(committed) << "the base refuses to open although the pack never committed";
        }

        JamRecovery what = JamRecovery::NONE;
        ASSERT_EQ(JAM_OK, jam_pack_recover(base_path_, 0, what));
        ASSERT_TRUE(read_view(base_path_, view));
        // A pack that failed only at removing a stale file of ours, or after its journal was gone, ran through.
        EXPECT_EQ(committed || was_new || rc == JAM_OK ? new_view : old_view, view);
        if (committed) {
          EXPECT_EQ(JamRecovery::FINISHED, what);
        }
        EXPECT_TRUE(leftovers().empty());
      }
    }
  }
  EXPECT_GT(points, 20);
}

TEST_F(JamPack, CommittedPackIsDiscardedWhenTheOldBaseWasWrittenSince) {
  build_sample(base_path_);
  // Stop the pack right after its commit record: the first write after it is the one that marks the old header
  // file as no base.
  bool stopped = false;
  for (int n = 1; n < 100 && !stopped; ++n) {
    for (const std::string& name : leftovers()) std::filesystem::remove(dir_ + "/" + name);
    std::filesystem::remove(file(".jhr"));
    std::filesystem::remove(file(".jdt"));
    std::filesystem::remove(file(".jdx"));
    std::filesystem::remove(file(".jlr"));
    build_sample(base_path_);
    FakePlatform fake;
    ScopedPlatform use(fake);
    fake.freeze_after_fault = true;
    fake.fail_nth(fake.fail_write, n, EIO);
    JamPackResult result;
    EXPECT_NE(JAM_OK, pack(base_path_, result));
    View view;
    stopped = read_all(base_path_ + JAM_PACK_SUFFIX).starts_with("commit") && read_view(base_path_, view);
  }
  ASSERT_TRUE(stopped);
  // Another program stores a message after the crash, before the next opener.
  {
    JamBasePtr base;
    ASSERT_EQ(JAM_OK, jam_open(base_path_, base));
    ASSERT_EQ(JAM_OK, jam_lock(*base, 0));
    JamMsgHeader h;
    JamSubfields subfields{{JAM_SF_SUBJECT, 0, "late"}};
    ASSERT_EQ(JAM_OK, jam_add_message(*base, h, subfields, "late\r", 5));
  }
  View before;
  ASSERT_TRUE(read_view(base_path_, before));
  JamRecovery what = JamRecovery::NONE;
  ASSERT_EQ(JAM_OK, jam_pack_recover(base_path_, 0, what));
  EXPECT_EQ(JamRecovery::DISCARDED, what);
  View after;
  ASSERT_TRUE(read_view(base_path_, after));
  EXPECT_EQ(before, after);
  EXPECT_EQ("late", after.messages.back().subject);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(JamPack, RecoveryRefusesNewFilesThatAreNotWhatTheJournalSays) {
  build_sample(base_path_);
  bool committed = false;
  for (int n = 1; n < 100 && !committed; ++n) {
    FakePlatform fake;
    ScopedPlatform use(fake);
    fake.freeze_after_fault = true;
    fake.fail_nth(fake.fail_write, n, EIO);
    JamPackResult result;
    EXPECT_NE(JAM_OK, pack(base_path_, result));
    committed = read_all(base_path_ + JAM_PACK_SUFFIX).starts_with("commit");
    if (!committed) {
      fake.frozen = false;
      JamRecovery what;
      ASSERT_EQ(JAM_OK, jam_pack_recover(base_path_, 0, what));
    }
  }
  ASSERT_TRUE(committed);
  const std::string jdt = base_path_ + ".jdt" + JAM_PACK_SUFFIX;
  std::filesystem::resize_file(jdt, std::filesystem::file_size(jdt) - 1);
  const std::string old_jhr = read_all(file(".jhr"));
  JamRecovery what = JamRecovery::NONE;
  EXPECT_EQ(JAM_ERR_IO, jam_pack_recover(base_path_, 0, what));
  EXPECT_EQ(EBADMSG, platform().last_error());
  EXPECT_EQ(old_jhr, read_all(file(".jhr")));
}

// A journal that says "prepare" may belong to a pack still running in another process, which holds the lock and
// may commit at any moment: recovery leaves it alone until it gets the lock.
TEST_F(JamPack, RecoveryWaitsForTheLockOfAPackStillRunning) {
  build_sample(base_path_);
  write_all(base_path_ + JAM_PACK_SUFFIX, "prepare\n");
  write_all(base_path_ + ".jhr" + JAM_PACK_SUFFIX, "partial");
  {
    JamBasePtr running;
    ASSERT_EQ(JAM_OK, jam_open(base_path_, running));
    ASSERT_EQ(JAM_OK, jam_lock(*running, 0));
    JamRecovery what = JamRecovery::NONE;
    EXPECT_EQ(JAM_ERR_LOCKED, jam_pack_recover(base_path_, 0, what));
    EXPECT_EQ(JamRecovery::NONE, what);
    EXPECT_EQ(2u, leftovers().size());
  }
  JamRecovery what = JamRecovery::NONE;
  ASSERT_EQ(JAM_OK, jam_pack_recover(base_path_, 0, what));
  EXPECT_EQ(JamRecovery::DISCARDED, what);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(JamPack, JournalWithoutACompleteCommitRecordIsDiscarded) {
  build_sample(base_path_);
  View old_view;
  ASSERT_TRUE(read_view(base_path_, old_view));
  for (const char* journal : {"", "prepare\n", "commit 1 2 3 4 5 6 7 8", "commit 1 2 3 4 5 6 7\n", "commit x\n"}) {
    SCOPED_TRACE(journal);
    write_all(base_path_ + JAM_PACK_SUFFIX, journal);
    write_all(base_path_ + ".jhr" + JAM_PACK_SUFFIX, "partial");
    JamRecovery what = JamRecovery::NONE;
    ASSERT_EQ(JAM_OK, jam_pack_recover(base_path_, 0, what));
    EXPECT_EQ(JamRecovery::DISCARDED, what);
    EXPECT_TRUE(leftovers().empty());
    View view;
    ASSERT_TRUE(read_view(base_path_, view));
    EXPECT_EQ(old_view, view);
  }
  JamRecovery what = JamRecovery::DISCARDED;
  ASSERT_EQ(JAM_OK, jam_pack_recover(base_path_, 0, what));
  EXPECT_EQ(JamRecovery::NONE, what);
}

}  // namespace
}  // namespace tw
