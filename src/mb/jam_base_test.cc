/*
 * Runs the hooks of the JAM format against real files in a test directory and checks what reaches
 * the disk, the log and the export handler. The fixture starts a job and adds an echomail and a
 * netmail area; import hands messages to the format, and next_job ends one job and begins another.
 * Stored mail first waits in memory, so a test writes it out before it looks at the files, and
 * starts a new job before it expects a scan to offer it. Areas, flags and switches are
 * process-wide globals, so what one step sets holds for later steps.
 */
#include "mb/jam_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "mb/jam_files.h"
#include "mb/jam_pack.h"
#include "mb/jam_test_util.h"
#include "message/message.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

// What the export handler saw of one message, copied out during the call so that a test can
// compare it after the scan has returned.
struct Seen {
  std::uint32_t number;
  std::string subject;
  std::string text;
};

struct JamBaseHooks : JamDir {
  void SetUp() override {
    JamDir::SetUp();
    // The address has to be in the configuration before the areas are added: add_area gives each
    // area the first aka, and a rescan puts that address in its RESCANNED line.
    AkaEntry& aka = g_cfg.akas.append();
    aka.address = {2, 280, 1, 0};
    echo_ = &add_area("TEST.ECHO", AREA_ECHOMAIL, "echo");
    net_ = &add_area("NETMAIL", AREA_NETMAIL, "netmail");
    jam_ = mb_find_format("JAM");
    ASSERT_NE(nullptr, jam_);
    ASSERT_EQ(1, jam_->before_run());
  }
  void TearDown() override {
    // Ends the last job as a failed one, so that no replies are linked and no highwater file is
    // written while the test is cleaned up.
    jam_->after_run(0);
    JamDir::TearDown();
  }
  // The reference is kept in echo_ and net_ while a test may append further areas, so the tests
  // rely on append leaving earlier entries where they are.
  AreaEntry& add_area(const char* tag, std::uint8_t kind, const char* name) {
    AreaEntry& a = g_cfg.areas.append();
    copy_bounded(a.tag, tag);
    copy_bounded(a.path, dir_ + "/" + name);
    a.kind = kind;
    a.aka = g_cfg.akas.first();
    a.format = mb_find_format("JAM");
    return a;
  }
  // Ends the job and starts the next one.
  void next_job(int success = 1) {
    // With success 0 the job ends as failed: what it stored is still written to the base, but
    // replies are not linked and highwater marks are not saved.
    jam_->after_run(success);
    ASSERT_EQ(1, jam_->before_run());
  }
  // Stores one message and returns 1 or 0; the full result stays in last_ for tests that need the
  // outcome. The sender, addresses and date are fixed, so messages differ only in what the caller
  // passes.
  int import(AreaEntry& area, const std::string& subject, std::uint16_t attributes, const std::string& body = "Hi\r") {
    MailMessagePtr m = msg_new();
    // An empty area name is what marks a message as netmail when its JAM header is built.
    copy_bounded(m->area, area.kind == AREA_NETMAIL ? "" : area.tag);
    copy_bounded(m->from, "Joe");
    copy_bounded(m->to, "All");
    copy_bounded(m->subject, subject);
    copy_bounded(m->date, "15 Jan 26  12:00:00");
    m->orig = {2, 280, 1, 0};
    m->dest = {2, 280, 2, 0};
    m->attributes = attributes;
    std::size_t pos = 0;
    while (pos < body.size()) {
      // Takes one line with its carriage return. For "Hi\r" find gives 2, so end is 3; without a
      // carriage return find gives npos, the minimum picks the last character and the rest of the
      // body is taken whole. An empty body never gets here, so size() - 1 cannot wrap around.
      const std::size_t end = std::min(body.find('\r', pos), body.size() - 1) + 1;
      if (!msg_add_line(*m, body.substr(pos, end - pos))) return 0;
      pos = end;
    }
    last_ = jam_->import_message(*m, area);
    return last_.ok() ? 1 : 0;
  }
  // The handler accepts messages until seen_ holds stop_at of them and refuses that last one:
  // collect(2) returns 1 for the first and 0 for the second. Entries from an earlier scan count
  // too, so clear seen_ first when stop_at matters. Zero accepts everything.
  MessageHandler collect(std::size_t stop_at = 0) {
    return [this, stop_at](MailMessage& m) {
      seen_.push_back({m.number, m.subject, msg_text(m)});
      return stop_at == 0 || seen_.size() < stop_at ? 1 : 0;
    };
  }
  std::vector<std::string> subjects() const {
    std::vector<std::string> out;
    for (const Seen& s : seen_) out.push_back(s.subject);
    return out;
  }
  // Reads from disk through a handle of its own, so a message that still waits in memory is not
  // found. Positions count from 0 while message numbers in a new base count from 1: position 1
  // holds message 2. A failed read is reported as a test failure and gives back a default header.
  JamMsgHeader header(const AreaEntry& area, std::uint32_t position) {
    JamBasePtr base;
    JamMsgHeader h;
    EXPECT_EQ(JAM_OK, jam_open(area.path, base));
    if (base) {
      EXPECT_EQ(JAM_OK, jam_read_header(*base, position, h, nullptr));
    }
    return h;
  }
  JamBaseHeader base_header(const AreaEntry& area) {
    JamBasePtr base;
    JamBaseHeader h;
    EXPECT_EQ(JAM_OK, jam_open(area.path, base));
    if (base) {
      EXPECT_EQ(JAM_OK, jam_read_base_header(*base, h));
    }
    return h;
  }
  // Descriptors of this process open on the file.
  static int open_count(const std::string& path) {
    // The links in /proc/self/fd hold absolute paths, so the path asked for must be absolute as
    // well. The error code keeps a descriptor that has vanished meanwhile from throwing; its empty
    // target matches nothing.
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
    }
    return n;
  }

  const MessagebaseFormat* jam_ = nullptr;
  AreaEntry* echo_ = nullptr;
  AreaEntry* net_ = nullptr;
  std::vector<Seen> seen_;
  Result last_;  // what the last import said
};

TEST_F(JamBaseHooks, ScanExportsLocalMessagesOnceAndMarksThemSent) {
  ASSERT_EQ(1, import(*echo_, "tossed", MSG_SENT));
  ASSERT_EQ(1, import(*echo_, "local", MSG_LOCAL));
  EXPECT_EQ((std::vector<std::string>{"Creating JAM messagebase \"" + dir_ + "/echo\""}), log_);
  EXPECT_EQ(0u, std::filesystem::file_size(echo_->path + std::string(".jdx")));  // both wait in memory
  // Stored in this job: written before the scan reads the base, but not scanned before the next job.
  ASSERT_EQ(1, jam_->scan_area(*echo_, collect()));
  // Index records have a fixed size, so the length of the .jdx tells how many messages are on
  // disk: here two, the tossed one and the local one.
  EXPECT_EQ(2 * JAM_INDEX_RECORD_SIZE, std::filesystem::file_size(echo_->path + std::string(".jdx")));
  EXPECT_TRUE(seen_.empty());

  next_job();
  ASSERT_EQ(1, jam_->scan_area(*echo_, collect()));
  ASSERT_EQ(1u, seen_.size());
  // The tossed message took number 1 and is passed over because it already carries the sent bit;
  // the local one is number 2, at position 1.
  EXPECT_EQ(2u, seen_[0].number);
  EXPECT_EQ("local", seen_[0].subject);
  EXPECT_EQ("Hi\r", seen_[0].text);
  EXPECT_EQ(1u, g_run.exported);
  const JamMsgHeader h = header(*echo_, 1);
  EXPECT_TRUE(h.attribute & JAM_MSG_SENT);
  EXPECT_FALSE(h.attribute & JAM_MSG_DELETED);

  // A third job shows that the sent bit on disk, and not something remembered from the job before,
  // keeps the message from going out twice.
  next_job();
  seen_.clear();
  ASSERT_EQ(1, jam_->scan_area(*echo_, collect()));
  EXPECT_TRUE(seen_.empty());
}

// Another program that renumbers the base while a message is being exported puts another message at its
// place: that one is not marked as sent, and the scan stops.
TEST_F(JamBaseHooks, AMessageRenumberedDuringItsExportIsNotMarkedSent) {
  // Each case changes one thing only. The first moves the number from 1 to 101 and leaves the CRC
  // alone; the second keeps the number and sets a CRC where the message, having no MSGID, was
  // stored with JAM_NO_CRC. Either difference by itself must stop the scan.
  const struct {
    const char* what;
    std::uint32_t number_step, crc;
  } cases[] = {{"number", 100, JAM_NO_CRC}, {"msgid", 0, 0x12345678}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The files of the previous round go, so that the import makes a new base and its message is
    // number 1 again, as the expected log line says. The new job then drops what the old one still
    // held open on them.
    std::filesystem::remove_all(echo_->path + std::string(".jhr"));
    for (const char* ext : {".jdt", ".jdx", ".jlr"}) std::filesystem::remove(echo_->path + std::string(ext));
    next_job();
    ASSERT_EQ(1, import(*echo_, "local", MSG_LOCAL));
    next_job();
    log_.clear();
    // The handler plays the other program: through a second handle it rewrites the header at
    // position 0 and then accepts the message. The scan must therefore look at the header again
    // after the handler returns, and it fails although the handler said 1.
    const int result = jam_->scan_area(*echo_, [&](MailMessage&) {
      JamBasePtr other;
      EXPECT_EQ(JAM_OK, jam_open(echo_->path, other));
      JamLockGuard lock(*other, 0);
      JamMsgHeader h;
      EXPECT_EQ(JAM_OK, jam_read_header(*other, 0, h, nullptr));
      h.message_number += c.number_step;
      if (c.crc != JAM_NO_CRC) h.msgid_crc = c.crc;
      EXPECT_EQ(JAM_OK, jam_rewrite_header(*other, 0, h));
      return 1;
    });
    EXPECT_EQ(0, result);
    EXPECT_FALSE(header(*echo_, 0).attribute & JAM_MSG_SENT);
    EXPECT_EQ((std::vector<std::string>{"Message #1 in JAM messagebase \"" + std::string(echo_->path) +
                                        "\" changed while it was exported, not marked as sent"}),
              log_);
  }
}

TEST_F(JamBaseHooks, TheBiggestBatchesAreWrittenWhenTheyHoldTooMuch) {
  // 50,000 lines of 40 bytes: 2 MB a message, so a handful fill what the batches may hold; the other area gets
  // a small message after each of them.
  std::string body;
  for (int i = 0; i < 50000; ++i) body += "A line of text that is forty bytes long\r";
  // Messages of the area that are on disk. A base without an index file counts as 0, so the loop
  // can ask before anything was written.
  const auto stored = [](const AreaEntry& area) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(area.path + std::string(".jdx"), ec);
    return ec ? 0 : size / JAM_INDEX_RECORD_SIZE;
  };
  std::uintmax_t big = 0;
  // The limit of 40 only ends the loop when no batch is ever written; the check on big below then
  // fails instead of the test filling memory.
  while (big < 40) {
    ASSERT_EQ(1, import(*echo_, "big", MSG_SENT, body));
    ++big;
    if (stored(*echo_) != 0) break;
    ASSERT_EQ(1, import(*net_, str_printf("small %ju", big), MSG_SENT));
  }
  // None before the bound was reached; then the big batch went out, but for the message that found the bound,
  // and the small one goes on gathering.
  EXPECT_GT(big, 3u);
  EXPECT_LT(big, 40u);
  // Suppose the fifth big message finds the bound: big is 5, four big messages are on disk, and
  // four small ones wait because the loop stopped before the fifth. Writing what is pending then
  // gives five and four.
  EXPECT_EQ(big - 1, stored(*echo_));
  EXPECT_EQ(0u, stored(*net_));
  ASSERT_EQ(1, jam_write_pending());
  EXPECT_EQ(big, stored(*echo_));
  EXPECT_EQ(big - 1, stored(*net_));
  JamBasePtr base;
  std::string text;
  ASSERT_EQ(JAM_OK, jam_open(echo_->path, base));
  const JamMsgHeader first = header(*echo_, 0);
  ASSERT_EQ(JAM_OK, jam_read_text(*base, first.text_offset, first.text_length, text));
  // The text of the first message must come back byte for byte, which shows that its offset and
  // length in the header fit the text file after a large batch.
  EXPECT_EQ(body, text);
  next_job();
  // The flag is global and changes how messages are read, adding a RESCANNED line and leaving out
  // the TID, so it is set only around the call.
  g_flags.rescanning = 1;
  ASSERT_EQ(1, jam_->rescan_area(*net_, 0, collect()));
  g_flags.rescanning = 0;
  std::vector<std::string> want;
  for (std::uintmax_t i = 1; i < big; ++i) want.push_back(str_printf("small %ju", i));
  EXPECT_EQ(want, subjects());
}

TEST_F(JamBaseHooks, HandlerRefusalStopsTheScanAndLeavesTheRestUnsent) {
  for (const char* s : {"one", "two", "three"}) ASSERT_EQ(1, import(*echo_, s, MSG_LOCAL));
  next_job();
  // The second message reaches the handler but is refused, so it stays unsent like the third,
  // which is not offered at all. The next scan can then start with it again.
  EXPECT_EQ(0, jam_->scan_area(*echo_, collect(2)));
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), subjects());
  EXPECT_TRUE(header(*echo_, 0).attribute & JAM_MSG_SENT);
  EXPECT_FALSE(header(*echo_, 1).attribute & JAM_MSG_SENT);
  EXPECT_FALSE(header(*echo_, 2).attribute & JAM_MSG_SENT);
}

TEST_F(JamBaseHooks, RescanHandsTheLastMessagesBackAsTheyWereStored) {
  for (const char* s : {"one", "two", "three", "four"})
    ASSERT_EQ(1, import(*echo_, s, MSG_LOCAL, "\x01MSGID: 2:280/1 " + std::string(s) + "\rBody of " + s + "\r"));
  next_job();
  g_flags.rescanning = 1;
  // A count above zero asks for that many messages from the end, in stored order. Zero asks for
  // the whole base, and so in effect does 9, because only four messages exist.
  const struct {
    long count;
    std::vector<std::string> want;
  } cases[] = {
      {2, {"three", "four"}},
      {0, {"one", "two", "three", "four"}},
      {9, {"one", "two", "three", "four"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    seen_.clear();
    ASSERT_EQ(1, jam_->rescan_area(*echo_, c.count, collect()));
    EXPECT_EQ(c.want, subjects());
  }
  // The order shows how a message is put together: kludges from the subfields first, then the
  // lines made from the header and the area, then the text. The address is the aka of the area,
  // with its point written even when it is 0.
  EXPECT_EQ("\x01MSGID: 2:280/1 four\r\x01RESCANNED 2:280/1.0\rBody of four\r", seen_.back().text);
  // A rescan repeats old mail, so it leaves the export count, the sent bits and the highwater file
  // as they were.
  EXPECT_EQ(0u, g_run.exported);
  EXPECT_FALSE(header(*echo_, 0).attribute & JAM_MSG_SENT);
  EXPECT_FALSE(std::filesystem::exists(echo_->path + std::string(".twhw")));
}

TEST_F(JamBaseHooks, HighwaterFileSkipsWhatWasScannedBefore) {
  g_cfg.jam_switches |= CFG_JAM_HIGHWATER;
  for (int i = 1; i <= 12; ++i) ASSERT_EQ(1, import(*echo_, "m" + std::to_string(i), MSG_LOCAL));
  next_job();
  const std::string hw = echo_->path + std::string(".twhw");
  // The file holds one number in four little-endian bytes, the last message scanned. With 10 in
  // it, only 11 and 12 of the twelve are offered.
  write_all(hw, le32(10));
  ASSERT_EQ(1, jam_->scan_area(*echo_, collect()));
  EXPECT_EQ((std::vector<std::string>{"m11", "m12"}), subjects());
  next_job(0);
  EXPECT_EQ(le32(10), read_all(hw));  // a failed job writes nothing back

  // The failed job left the file at 10, so the area is scanned again; this time the job succeeds
  // and the mark moves on to 12, the highest number.
  ASSERT_EQ(1, jam_->scan_area(*echo_, collect()));
  next_job();
  EXPECT_EQ(le32(12), read_all(hw));
}

TEST_F(JamBaseHooks, HighwaterAboveTheLastMessageIsIgnored) {
  g_cfg.jam_switches |= CFG_JAM_HIGHWATER;
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(1, import(*echo_, "m" + std::to_string(i), MSG_LOCAL));
  next_job();
  const std::string hw = echo_->path + std::string(".twhw");
  write_all(hw, le32(50));  // the base was renumbered since
  ASSERT_EQ(1, jam_->scan_area(*echo_, collect()));
  EXPECT_EQ((std::vector<std::string>{"m1", "m2", "m3"}), subjects());
  // The mark of 50 cannot belong to a base that ends at 3. Trusting it would hide all three
  // messages, so they are scanned from the start with a single warning, and the next good job
  // lowers the mark to 3.
  EXPECT_EQ(1, std::count(log_.begin(), log_.end(),
                          "Highwater mark 50 in " + hw + " is above the highest message 3, ignored"));
  next_job();
  EXPECT_EQ(le32(3), read_all(hw));
}

TEST_F(JamBaseHooks, EmptyBodyIsStoredAsOneZeroByte) {
  ASSERT_EQ(1, import(*echo_, "empty", MSG_LOCAL, ""));
  ASSERT_EQ(1, jam_write_pending());
  // The text length in the header is 1 as well. The zero byte must not reach the handler:
  // jam_fill_message strips it, so the scan sees an empty text again.
  EXPECT_EQ(std::string(1, '\0'), read_all(echo_->path + std::string(".jdt")));
  EXPECT_EQ(1u, header(*echo_, 0).text_length);
  next_job();
  ASSERT_EQ(1, jam_->scan_area(*echo_, collect()));
  ASSERT_EQ(1u, seen_.size());
  EXPECT_EQ("", seen_[0].text);
}

TEST_F(JamBaseHooks, BasesStayWithinJamMaxOpenAndAreNotReopenedForEachMessage) {
  // A new job follows each change of the limit, so that the descriptor counts below begin with no
  // base left open.
  g_cfg.jam_max_open = 1;
  next_job();
  const std::string echo_jhr = echo_->path + std::string(".jhr");
  const std::string net_jhr = net_->path + std::string(".jhr");
  ASSERT_EQ(1, import(*echo_, "e1", MSG_SENT));
  EXPECT_EQ(1, open_count(echo_jhr));
  // Creating the second base needs the only slot there is, so the first base has to be closed for
  // it.
  ASSERT_EQ(1, import(*net_, "n1", MSG_SENT));
  EXPECT_EQ(0, open_count(echo_jhr));
  EXPECT_EQ(1, open_count(net_jhr));
  // Later messages wait in memory: the other base is not opened again for them.
  ASSERT_EQ(1, import(*echo_, "e2", MSG_SENT));
  ASSERT_EQ(1, import(*net_, "n2", MSG_SENT));
  EXPECT_EQ(0, open_count(echo_jhr));
  EXPECT_EQ(1, open_count(net_jhr));
  EXPECT_EQ(0u, std::filesystem::file_size(echo_->path + std::string(".jdx")));
  // Both areas have a batch waiting, so the two bases take turns in the one slot and only the base
  // written last stays open.
  ASSERT_EQ(1, jam_write_pending());
  EXPECT_EQ(1, open_count(echo_jhr) + open_count(net_jhr));
  // Opened again for its batch: without the lastread file, which storing does not need.
  EXPECT_EQ(0, open_count(echo_->path + std::string(".jlr")) + open_count(net_->path + std::string(".jlr")));

  g_cfg.jam_max_open = 2;
  next_job();
  ASSERT_EQ(1, import(*echo_, "e3", MSG_SENT));
  ASSERT_EQ(1, import(*net_, "n3", MSG_SENT));
  EXPECT_EQ(1, open_count(echo_jhr));
  EXPECT_EQ(1, open_count(net_jhr));
  next_job();
  EXPECT_EQ(0, open_count(echo_jhr) + open_count(net_jhr));
  // Three messages in each base show that closing and reopening between batches lost none of them.
  EXPECT_EQ(3u, base_header(*echo_).active_msgs);
  EXPECT_EQ(3u, base_header(*net_).active_msgs);
  EXPECT_EQ(3u, header(*echo_, 2).message_number);
}

TEST_F(JamBaseHooks, RunningOutOfDescriptorsGivesBackAnotherBase) {
  ASSERT_EQ(1, import(*echo_, "e1", MSG_SENT));
  ASSERT_EQ(1, import(*net_, "n1", MSG_SENT));
  // Both bases exist from here on, and the job that follows opens them through the fake, echo
  // first and netmail second.
  next_job();
  FakePlatform fake;
  ScopedPlatform use(fake);
  ASSERT_EQ(1, import(*echo_, "e2", MSG_SENT));
  ASSERT_EQ(1, import(*net_, "n2", MSG_SENT));
  log_.clear();
  AreaEntry& third = add_area("THIRD", AREA_ECHOMAIL, "third");
  // The first open for the third area fails as if the process had run out of descriptors. The
  // import must close a base and try again: echo was used before netmail, so echo is the one to
  // go, and no error is logged.
  fake.fail_nth(fake.fail_open, 1, EMFILE);
  ASSERT_EQ(1, import(third, "t1", MSG_SENT));
  EXPECT_EQ(0, open_count(echo_->path + std::string(".jhr")));  // the least recently used base went
  EXPECT_EQ(1, open_count(net_->path + std::string(".jhr")));
  EXPECT_EQ((std::vector<std::string>{"Creating JAM messagebase \"" + dir_ + "/third\""}), log_);
  // Ends the job while the fake is still installed, since TearDown runs only after both locals are
  // gone.
  next_job();
}

TEST_F(JamBaseHooks, ABaseThatCannotBeOpenedIsNeverCreatedAgain) {
  ASSERT_EQ(1, import(*echo_, "kept", MSG_SENT));
  next_job();
  const std::string jhr = echo_->path + std::string(".jhr");
  const std::string jdt = echo_->path + std::string(".jdt");
  const std::string good = read_all(jhr);
  // One way to break a base that already holds a message, with the system's error text that must
  // then be logged.
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* error;
    bool damaged;  // the toss sends the area's messages elsewhere instead of stopping
  };
  // The order matters: the second case writes back the header that the first one spoilt, and it
  // leaves the text file renamed for the check at the end.
  const Case cases[] = {
      {"damaged header", [&] { write_all(jhr, "JAX" + good.substr(3)); }, "Bad message", true},
      {"missing text file",
       [&] {
         write_all(jhr, good);
         std::filesystem::rename(jdt, jdt + ".away");
       },
       "No such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    const std::string before = read_all(jhr);
    log_.clear();
    EXPECT_EQ(0, import(*echo_, "lost?", MSG_SENT));
    // The second failure in the same job adds nothing to the log, which still holds just the two
    // lines of the first.
    EXPECT_EQ(0, import(*echo_, "again", MSG_SENT));  // reported once per job
    EXPECT_EQ(c.damaged, last_.outcome == Outcome::DAMAGED);
    EXPECT_EQ(1, jam_->scan_area(*echo_, collect()));  // the scan skips the area
    const std::vector<std::string> want = {"Failed to create JAM messagebase \"" + dir_ + "/echo\"",
                                           std::string("Error: ") + c.error};
    EXPECT_EQ(want, log_);
    // An unchanged header file shows that the failed import did not write a new base over the old
    // one, which would have lost the message in it.
    EXPECT_EQ(before, read_all(jhr));
    next_job();
  }
  EXPECT_FALSE(std::filesystem::exists(jdt));
}

// A base whose header file never got its header was cut short while it was created, before any checkpoint:
// what its other files hold is still in the inbound, so it is made again instead of failing every job.
TEST_F(JamBaseHooks, ABaseWithoutItsHeaderIsMadeAgain) {
  // An empty .jhr stands beside text and one index record that no header vouches for. A purge
  // takes this for an empty base and leaves it alone without a log line; the import is what
  // creates it again.
  const std::string base = echo_->path;
  write_all(base + ".jhr", "");
  write_all(base + ".jdt", "text of a message whose header was lost");
  write_all(base + ".jdx", std::string(JAM_INDEX_RECORD_SIZE, '\x01'));
  PurgeCounts counts;
  EXPECT_EQ(1, jam_->purge_area(*echo_, PurgeRules{1, 0, platform().now()}, counts));  // nothing to purge
  EXPECT_EQ(0u, counts.kept);
  EXPECT_TRUE(log_.empty());

  ASSERT_EQ(1, import(*echo_, "new", MSG_LOCAL));
  ASSERT_EQ(1, import(*echo_, "newer", MSG_LOCAL));
  EXPECT_EQ((std::vector<std::string>{"JAM messagebase \"" + base + "\" was never completed, creating it again"}),
            log_);
  next_job();
  ASSERT_EQ(1, jam_->scan_area(*echo_, collect()));
  EXPECT_EQ((std::vector<std::string>{"new", "newer"}), subjects());
  // Number 1 and an active count of 2 show that the leftover index record was not taken for a
  // message.
  EXPECT_EQ(1u, seen_[0].number);
  EXPECT_EQ(2u, base_header(*echo_).active_msgs);
}

TEST_F(JamBaseHooks, KillSentNetmailIsDeletedOnlyWhenAllowed) {
  for (int allow = 0; allow <= 1; ++allow) {
    SCOPED_TRACE(allow);
    g_cfg.switches = allow ? CFG_ALLOWKILLSENT : 0;
    ASSERT_EQ(1, import(*net_, "net", MSG_LOCAL | MSG_KILLSENT));
    ASSERT_EQ(1, import(*echo_, "echo", MSG_LOCAL | MSG_KILLSENT));
    next_job();
    log_.clear();
    ASSERT_EQ(1, jam_->scan_area(*net_, collect()));
    ASSERT_EQ(1, jam_->scan_area(*echo_, collect()));
    // Both rounds use the same bases, so the new message is at position 0 in the first round and 1
    // in the second. The active netmail count is 1 each time: 0 + 1 - 0, then 1 + 1 - 1 because
    // the second message is deleted. Echomail keeps its message in either round.
    const std::uint32_t last = static_cast<std::uint32_t>(allow);
    EXPECT_EQ(allow == 1, (header(*net_, last).attribute & JAM_MSG_DELETED) != 0);
    EXPECT_TRUE(header(*net_, last).attribute & JAM_MSG_SENT);
    EXPECT_FALSE(header(*echo_, last).attribute & JAM_MSG_DELETED);
    // Readers show the active count: a deleted message no longer counts.
    EXPECT_EQ(last + 1 - allow, base_header(*net_).active_msgs);
    EXPECT_EQ(allow ? std::vector<std::string>{"Deleting message with KILLSENT flag"} : std::vector<std::string>{},
              log_);
    next_job();
  }
}

TEST_F(JamBaseHooks, RepliesAreLinkedAfterASuccessfulJob) {
  g_cfg.jam_switches |= CFG_JAM_LINK;
  // The parent's MSGID and the REPLY lines carry the same identifier, which is what ties a reply
  // to its parent.
  ASSERT_EQ(1, import(*echo_, "parent", MSG_SENT, "\x01MSGID: 2:280/1 00000001\rHi\r"));
  ASSERT_EQ(1, import(*echo_, "reply", MSG_SENT, "\x01REPLY: 2:280/1 00000001\rHi\r"));
  next_job(0);
  EXPECT_EQ(0u, header(*echo_, 1).reply_to);  // a failed job links nothing

  // The next job links only what it stored itself.
  ASSERT_EQ(1, import(*echo_, "reply 2", MSG_SENT, "\x01REPLY: 2:280/1 00000001\rHi\r"));
  ::testing::internal::CaptureStdout();
  next_job();
  EXPECT_EQ("Linking JAM area TEST.ECHO                       \n", ::testing::internal::GetCapturedStdout());
  // Links hold message numbers, not positions. The parent points to 3, the reply of the job that
  // succeeded, and that reply points back to 1; number 2 came from the failed job and stays
  // unlinked.
  EXPECT_EQ(3u, header(*echo_, 0).first_reply);
  EXPECT_EQ(0u, header(*echo_, 1).reply_to);
  EXPECT_EQ(1u, header(*echo_, 2).reply_to);
}

TEST_F(JamBaseHooks, DamagedMessagesAreLoggedAndSkipped) {
  for (const char* s : {"one", "two", "three"}) ASSERT_EQ(1, import(*echo_, s, MSG_LOCAL));
  next_job(0);
  const std::string jdx = echo_->path + std::string(".jdx");
  const std::string jhr = echo_->path + std::string(".jhr");
  // An index record is 8 bytes here, with the header offset in its last four: byte 4 for the first
  // message and byte 12 for the second.
  patch(jdx, 4, le32(0x7FFFFFF0));  // message 1: header offset past the file
  JamMsgHeader h2 = header(*echo_, 1);
  const std::string index = read_all(jdx);
  std::uint32_t h2_offset = 0;
  // Puts the little-endian offset together from its highest byte down: the bytes 00 04 00 00 give
  // 0x400, or 1024.
  for (int i = 3; i >= 0; --i) h2_offset = h2_offset << 8 | static_cast<std::uint8_t>(index[12 + i]);
  patch(jhr, h2_offset + 64, le32(h2.text_length + 5000));  // message 2: text past the end of the .jdt
  log_.clear();
  ASSERT_EQ(1, jam_->scan_area(*echo_, collect()));
  // Two unreadable messages cost only themselves: the scan goes on to the third and still
  // succeeds.
  EXPECT_EQ((std::vector<std::string>{"three"}), subjects());
  const std::vector<std::string> want = {"Failed to read message #1 in JAM messagebase \"" + dir_ + "/echo\"",
                                         "Failed to read message #2 in JAM messagebase \"" + dir_ + "/echo\""};
  EXPECT_EQ(want, log_);
}

TEST_F(JamBaseHooks, LockTimeoutAbandonsTheBatchAndFailsTheJob) {
  ASSERT_EQ(1, import(*echo_, "first", MSG_SENT));
  next_job();
  FakePlatform fake;
  ScopedPlatform use(fake);
  ASSERT_EQ(1, import(*echo_, "second", MSG_SENT));  // opens the base through the fake
  ASSERT_EQ(1, import(*echo_, "third", MSG_SENT));
  const std::string before = read_all(echo_->path + std::string(".jdx"));
  // The test cannot tell which number the .jhr got, so every descriptor it could plausibly have
  // counts as locked by another process.
  for (int fd = 0; fd < 1024; ++fd) fake.foreign_locks.insert({fd, 0});  // whichever descriptor the .jhr has
  log_.clear();
  EXPECT_EQ(0, jam_write_pending());
  // The sleeps go to the fake, so ten seconds of retrying are counted without being waited for.
  EXPECT_EQ(10000u, fake.total_slept_ms);
  EXPECT_EQ((std::vector<std::string>{"Timeout when trying to lock JAM messagebase \"" + dir_ + "/echo\""}), log_);
  EXPECT_EQ(before, read_all(echo_->path + std::string(".jdx")));
  // Nothing of the batch is written later on: the job fails, and its inbound holds the messages still.
  fake.foreign_locks.clear();
  EXPECT_EQ(0, jam_write_pending());
  EXPECT_EQ(before, read_all(echo_->path + std::string(".jdx")));
  // Later mail is stored as before; the job still counts as failed, until the next one.
  ASSERT_EQ(1, import(*echo_, "fourth", MSG_SENT));
  EXPECT_EQ(0, jam_write_pending());
  // Only "first" and "fourth" are in the base. The dropped batch held "second" and "third", and
  // the result stays 0 for the rest of the job even though "fourth" was written.
  EXPECT_EQ(2u, base_header(*echo_).active_msgs);
  next_job();
  EXPECT_EQ(1, jam_write_pending());
}

TEST_F(JamBaseHooks, PurgeMarksAndPacksWhatTheRulesTakeButSparesUnsentLocalMail) {
  for (const char* subject : {"s1", "s2"}) ASSERT_EQ(1, import(*echo_, subject, MSG_SENT));
  ASSERT_EQ(1, import(*echo_, "local", MSG_LOCAL));
  for (const char* subject : {"s3", "s4"}) ASSERT_EQ(1, import(*echo_, subject, MSG_SENT));
  next_job();
  PurgeCounts counts;
  // Keeps the newest two messages and sets no limit in days. Of s1, s2, local, s3 and s4 the first
  // two go; local is older than the two that fill the count but is spared because it was not sent
  // yet.
  ASSERT_EQ(1, jam_->purge_area(*echo_, PurgeRules{2, 0, platform().now()}, counts));
  EXPECT_EQ(2u, counts.removed);
  EXPECT_EQ(3u, counts.kept);
  // Each removed message frees its subfields and text besides the fixed header, so the sum must
  // exceed two bare headers.
  EXPECT_GT(counts.bytes_freed, 2 * JAM_MSG_HEADER_SIZE);
  EXPECT_EQ(3u, base_header(*echo_).base_msg_num);
  EXPECT_EQ(3u, base_header(*echo_).active_msgs);
  // The same job goes on with the packed base.
  ASSERT_EQ(1, import(*echo_, "after", MSG_SENT));
  g_flags.rescanning = 1;
  ASSERT_EQ(1, jam_->rescan_area(*echo_, 0, collect()));
  g_flags.rescanning = 0;
  EXPECT_EQ((std::vector<std::string>{"local", "s3", "s4"}), subjects());  // "after" waits for the next job
  // Packing does not renumber: the base now starts at 3, its four messages are 3 to 6, and the new
  // one at position 3 is number 6.
  EXPECT_EQ(6u, header(*echo_, 3).message_number);
}

TEST_F(JamBaseHooks, KeepDaysCountsFromWhenTheMessageWasStored) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  ASSERT_EQ(1, import(*echo_, "old", MSG_SENT, "\x01MSGID: 2:280/2 1\rHi\r"));
  fake.clock += 10 * 86400;
  // Written long ago, stored today: the sender's date does not count.
  ASSERT_EQ(1, import(*echo_, "young", MSG_SENT));
  next_job();
  PurgeCounts counts;
  // Sets no limit in count and keeps nine days. Both messages carry the same written date, but
  // "old" was stored ten days before the fake clock's present and "young" at it, so only the first
  // is removed.
  ASSERT_EQ(1, jam_->purge_area(*echo_, PurgeRules{0, 9, fake.clock}, counts));
  EXPECT_EQ(1u, counts.removed);
  EXPECT_EQ(1u, counts.kept);
  EXPECT_EQ(2u, base_header(*echo_).base_msg_num);
}

TEST_F(JamBaseHooks, InterruptedPackIsFinishedOrDiscardedByTheNextImport) {
  for (const char* subject : {"s1", "s2", "s3"}) ASSERT_EQ(1, import(*echo_, subject, MSG_SENT));
  next_job();
  const std::string path = echo_->path;
  {
    JamBasePtr base;
    ASSERT_EQ(JAM_OK, jam_open(path, base));
    ASSERT_EQ(JAM_OK, jam_lock(*base, 0));
    // Marks the first message as deleted, so that a pack has something to take out. The block
    // closes the handle before the files are read below.
    JamMsgHeader h = header(*echo_, 0);
    h.attribute |= JAM_MSG_DELETED;
    ASSERT_EQ(JAM_OK, jam_rewrite_header(*base, 0, h));
  }
  // Images of the four files from before any pack. Every attempt starts from them, so the same
  // write is the nth each time.
  std::vector<std::string> saved;
  for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) saved.push_back(read_all(path + ext));
  const std::string journal = path + JAM_PACK_SUFFIX;
  const struct {
    const char* journal_says;
    const char* logged;
    std::uint32_t next_number;
  } cases[] = {
      {"prepare", "Discarded the interrupted pack of JAM messagebase", 4},
      {"commit", "Finished the interrupted pack of JAM messagebase", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal_says);
    bool stopped = false;
    // Lets the nth write fail, one further on each turn, until the journal left behind starts with
    // the wanted word. This finds the stopping point without fixing how many writes a pack makes;
    // the limit of 100 ends a search that finds none.
    for (int n = 1; n < 100 && !stopped; ++n) {
      for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) std::filesystem::remove(path + ext + JAM_PACK_SUFFIX);
      std::filesystem::remove(journal);
      int i = 0;
      for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) write_all(path + ext, saved[i++]);
      FakePlatform fake;
      ScopedPlatform use(fake);
      fake.freeze_after_fault = true;
      fake.fail_nth(fake.fail_write, n, EIO);
      JamBasePtr base;
      ASSERT_EQ(JAM_OK, jam_open(path, base));
      ASSERT_EQ(JAM_OK, jam_lock(*base, 0));
      JamPackResult result;
      EXPECT_NE(JAM_OK, jam_pack(*base, path, result));
      stopped = read_all(journal).starts_with(c.journal_says);
    }
    ASSERT_TRUE(stopped);
    log_.clear();
    // The fake is gone by now, so this import works on the real files and has to deal with the
    // journal before it stores the message.
    ASSERT_EQ(1, import(*echo_, "next", MSG_SENT));
    ASSERT_EQ(1, jam_write_pending());
    EXPECT_EQ(c.logged + std::string(" \"") + path + "\"", log_.at(0));
    EXPECT_FALSE(std::filesystem::exists(journal));
    std::uint32_t count = 0;
    {
      JamBasePtr base;
      ASSERT_EQ(JAM_OK, jam_open(path, base));
      ASSERT_EQ(JAM_OK, jam_message_count(*base, count));
    }
    // A finished pack has dropped a message and a discarded one has not, so the last position is
    // taken from the count. Its number is 4 either way.
    EXPECT_EQ(c.next_number, header(*echo_, count - 1).message_number);  // numbers go on as before the pack
    next_job();
  }
}

}  // namespace
}  // namespace tw
