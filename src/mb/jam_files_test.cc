/*
 * Checks the JAM record codecs as plain byte conversions, then works on whole bases and compares
 * the raw bytes of their files with what the calls should have left. Expected records are built by
 * hand, so an encoder and decoder that share a mistake cannot agree their way through. A file test
 * creates a base, takes its lock, adds messages, and then reads them back or compares with an
 * earlier snapshot(). Where time, failing writes or foreign locks matter, a FakePlatform is
 * installed before the base is created, so that the calls run against its clock, write failures
 * and lock tables. The last test forks a real second process, because a lock has to hold between
 * programs.
 */
#include "mb/jam_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/process_state.h"
#include "mb/jam_test_util.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

using Bytes = std::vector<unsigned char>;

// Stores the low width bytes of value, lowest byte first, without using the code under test:
// 0x11223344 at offset 4 with width 4 gives 44 33 22 11 in bytes 4 to 7. The caller must have
// sized raw already, since operator[] does not check.
void put_by_hand(Bytes& raw, std::size_t offset, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) raw[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

TEST(JamRecords, BaseHeaderFieldsSitAtTheirOffsets) {
  Bytes want(JAM_BASE_HEADER_SIZE, 0);
  want[0] = 'J', want[1] = 'A', want[2] = 'M', want[3] = 0;
  put_by_hand(want, 4, 0x11223344, 4);   // date created
  put_by_hand(want, 8, 0x01020304, 4);   // modification counter
  put_by_hand(want, 12, 0x0A0B0C0D, 4);  // active messages
  put_by_hand(want, 16, 0xFFFFFFFF, 4);  // password CRC
  put_by_hand(want, 20, 0x00000101, 4);  // base message number
  // Bytes 24 and 1023 are the first and last of the reserved area. The round trip below would lose
  // them if decoding skipped that area or encoding filled it with zeros.
  want[24] = 0x5A;                       // reserved bytes are kept
  want[1023] = 0xA5;

  JamBaseHeader h;
  ASSERT_TRUE(jam_decode_base_header(want.data(), h));
  EXPECT_EQ(0x11223344u, h.date_created);
  EXPECT_EQ(0x01020304u, h.mod_counter);
  EXPECT_EQ(0x0A0B0C0Du, h.active_msgs);
  EXPECT_EQ(0xFFFFFFFFu, h.password_crc);
  EXPECT_EQ(0x101u, h.base_msg_num);
  Bytes got(JAM_BASE_HEADER_SIZE);
  jam_encode_base_header(h, got.data());
  EXPECT_EQ(want, got);

  // One wrong signature byte is enough for the decoder to say no, whatever the other fields hold.
  want[2] = 'X';
  EXPECT_FALSE(jam_decode_base_header(want.data(), h));
}

TEST(JamRecords, MessageHeaderFieldsSitAtTheirOffsets) {
  // One row of the layout table. Exactly one of the two member pointers is set and the other is
  // null, which is how the loops below tell 32-bit fields from 16-bit ones.
  struct Field {
    const char* name;
    std::size_t offset;
    int width;
    std::uint32_t value;
    std::uint32_t JamMsgHeader::*u32;
    std::uint16_t JamMsgHeader::*u16;
  };
  // The rows leave no gap: each offset plus its width is the next row's offset, and the last, 72 +
  // 4, ends at 76, the length of the fixed header. The values differ from row to row, so two
  // swapped fields cannot cancel out.
  const Field fields[] = {
      {"revision", 4, 2, 0x0001, nullptr, &JamMsgHeader::revision},
      {"reserved word", 6, 2, 0xBEEF, nullptr, &JamMsgHeader::reserved_word},
      {"subfield length", 8, 4, 0x00000123, &JamMsgHeader::subfield_len, nullptr},
      {"times read", 12, 4, 0x0C0C0C0C, &JamMsgHeader::times_read, nullptr},
      {"MSGID CRC", 16, 4, 0x10101010, &JamMsgHeader::msgid_crc, nullptr},
      {"REPLY CRC", 20, 4, 0x14141414, &JamMsgHeader::reply_crc, nullptr},
      {"reply to", 24, 4, 0x18181818, &JamMsgHeader::reply_to, nullptr},
      {"first reply", 28, 4, 0x1C1C1C1C, &JamMsgHeader::first_reply, nullptr},
      {"next reply", 32, 4, 0x20202020, &JamMsgHeader::next_reply, nullptr},
      {"date written", 36, 4, 0x24242424, &JamMsgHeader::date_written, nullptr},
      {"date received", 40, 4, 0x28282828, &JamMsgHeader::date_received, nullptr},
      {"date processed", 44, 4, 0x2C2C2C2C, &JamMsgHeader::date_processed, nullptr},
      {"message number", 48, 4, 0x30303030, &JamMsgHeader::message_number, nullptr},
      {"attribute", 52, 4, 0x80000001, &JamMsgHeader::attribute, nullptr},
      {"attribute 2", 56, 4, 0x38383838, &JamMsgHeader::attribute2, nullptr},
      {"text offset", 60, 4, 0x3C3C3C3C, &JamMsgHeader::text_offset, nullptr},
      {"text length", 64, 4, 0x40404040, &JamMsgHeader::text_length, nullptr},
      {"password CRC", 68, 4, 0x44444444, &JamMsgHeader::password_crc, nullptr},
      {"cost", 72, 4, 0x00000048, &JamMsgHeader::cost, nullptr},
  };
  Bytes want(JAM_MSG_HEADER_SIZE, 0);
  want[0] = 'J', want[1] = 'A', want[2] = 'M', want[3] = 0;
  JamMsgHeader h;
  // The same row fills the raw bytes and the struct, so a new header field needs just one new row
  // to be covered in both directions.
  for (const Field& f : fields) {
    put_by_hand(want, f.offset, f.value, f.width);
    if (f.u32) h.*f.u32 = f.value;
    if (f.u16) h.*f.u16 = static_cast<std::uint16_t>(f.value);
  }
  Bytes got(JAM_MSG_HEADER_SIZE);
  jam_encode_msg_header(h, got.data());
  EXPECT_EQ(want, got);

  JamMsgHeader back;
  ASSERT_TRUE(jam_decode_msg_header(want.data(), back));
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    // Both branches of the inner conditional become 32-bit unsigned, so a 16-bit field compares
    // with the table value without a cast.
    EXPECT_EQ(f.value, f.u32 ? back.*f.u32 : back.*f.u16);
  }
  // The signature is case-sensitive, unlike the names that go into jam_crc32.
  want[0] = 'j';
  EXPECT_FALSE(jam_decode_msg_header(want.data(), back));
}

TEST(JamRecords, SubfieldsAreHeadsOfEightBytesFollowedByTheirData) {
  // The explicit length 8 matters: the heads contain zero bytes, and a string made from the bare
  // literal would end at the first one. A head is the id followed by the data length, both low
  // byte first, so 04 00 00 00 0B 00 00 00 is id 4 with 11 bytes. Nothing pads the data: the area
  // is 8+11 + 8+7 + 8 = 42 bytes, and the last subfield ends exactly at its end.
  const std::string area = std::string("\x04\x00\x00\x00\x0B\x00\x00\x00", 8) + "2:280/1 abc" +  // MSGID, 11 bytes
                           std::string("\xD0\x07\x00\x00\x07\x00\x00\x00", 8) + "CHRS: X" +      // FTSKLUDGE
                           std::string("\x06\x00\x00\x00\x00\x00\x00\x00", 8);                   // empty SUBJECT
  JamSubfields sfs;
  ASSERT_EQ(JAM_OK, jam_decode_subfields(reinterpret_cast<const unsigned char*>(area.data()), area.size(), sfs));
  ASSERT_EQ(3u, sfs.size());
  EXPECT_EQ(JAM_SF_MSGID, sfs[0].id);
  EXPECT_EQ("2:280/1 abc", sfs[0].data);
  EXPECT_EQ(JAM_SF_FTSKLUDGE, sfs[1].id);
  EXPECT_EQ("CHRS: X", sfs[1].data);
  EXPECT_EQ(JAM_SF_SUBJECT, sfs[2].id);
  EXPECT_EQ("", sfs[2].data);
  std::string encoded;
  jam_encode_subfields(sfs, encoded);
  // Encoding must give back the same bytes, including the head of the subfield without data.
  EXPECT_EQ(area, encoded);
}

TEST(JamRecords, SubfieldRunningPastTheAreaIsRefused) {
  // In the second case the first subfield is whole and only 3 of the 8 bytes of the next head
  // follow, so a good start does not save the area. In the third, 8 + 0xFFFFFFFF is 7 in 32 bits,
  // which would seem to fit the 9 bytes present; the check must not be made on such a sum.
  const std::string cases[] = {
      std::string("\x04\x00\x00\x00\x0C\x00\x00\x00", 8) + "2:280/1 abc",  // claims 12 bytes, 11 follow
      std::string("\x04\x00\x00\x00\x03\x00\x00\x00", 8) + "abc" + std::string("\x02\x00\x00", 3),  // torn head
      std::string("\x04\x00\x00\x00\xFF\xFF\xFF\xFF", 8) + "x",  // a length that wraps 32-bit sums
  };
  for (const std::string& area : cases) {
    JamSubfields sfs;
    EXPECT_EQ(JAM_ERR_SUBFIELD,
              jam_decode_subfields(reinterpret_cast<const unsigned char*>(area.data()), area.size(), sfs));
  }
}

TEST(JamCrc32, IsTheStandardCrcWithoutFinalInversionOverLowerCase) {
  EXPECT_EQ(0xFFFFFFFFu, jam_crc32(""));
  EXPECT_EQ(0x340BC6D9u, jam_crc32("123456789"));  // ~0xCBF43926, the published check value
  EXPECT_EQ(jam_crc32("sysop"), jam_crc32("SysOp"));
  // Case is folded but spaces are not trimmed, so a name with a trailing blank gets a different
  // CRC.
  EXPECT_NE(jam_crc32("sysop"), jam_crc32("sysop "));
}

// Fixture for the tests that work on files. create() gives an open, unlocked base, add() stores
// one message under a lock of its own, and snapshot() captures the contents for a before-and-after
// comparison.
struct JamFiles : JamDir {
  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns one. After a failure the pointer may be null, so a test that depends on
  // it checks it.
  JamBasePtr create() {
    JamBasePtr base;
    EXPECT_EQ(JAM_OK, jam_create(base_path_, 1, base));
    return base;
  }
  // Adds one message under the lock; returns its header as stored.
  JamMsgHeader add(JamBase& base, const std::string& to, const std::string& text) {
    JamMsgHeader h;
    JamSubfields sfs;
    // An empty receiver leaves the subfield out altogether instead of storing one without data;
    // the index record then carries no CRC.
    if (!to.empty()) sfs.push_back({JAM_SF_RECEIVERNAME, 0, to});
    sfs.push_back({JAM_SF_SUBJECT, 0, "Subject"});
    // A wait of 0 seconds means one attempt. The guard lives until the return, so the base is free
    // again when the caller goes on.
    JamLockGuard lock(base, 0);
    EXPECT_EQ(JAM_OK, lock.result());
    EXPECT_EQ(JAM_OK, jam_add_message(base, h, sfs, text.data(), static_cast<std::uint32_t>(text.size())));
    return h;
  }
  // Joins the three files that storing a message changes. The .jlr file is left out, so a test
  // that cares about it has to look at it separately.
  std::string snapshot() {
    return read_all(file(".jhr")) + "|" + read_all(file(".jdt")) + "|" + read_all(file(".jdx"));
  }
};

TEST_F(JamFiles, NewBaseHasOnlyItsHeaderAndNumbersFromOne) {
  // The order of these three locals matters: they are destroyed in reverse, so the base closes
  // first, while the fake platform is still installed and alive.
  FakePlatform fake;
  ScopedPlatform use(fake);
  JamBasePtr base = create();
  ASSERT_TRUE(base);
  const std::string jhr = read_all(file(".jhr"));
  ASSERT_EQ(1024u, jhr.size());
  EXPECT_EQ(std::string("JAM\0", 4), jhr.substr(0, 4));
  EXPECT_EQ(le32(static_cast<std::uint32_t>(fake.clock)), jhr.substr(4, 4));  // date created
  EXPECT_EQ(le32(1), jhr.substr(8, 4));                                       // modification counter
  EXPECT_EQ(le32(0), jhr.substr(12, 4));                                      // active messages
  EXPECT_EQ(le32(0xFFFFFFFF), jhr.substr(16, 4));                             // password CRC
  EXPECT_EQ(le32(1), jhr.substr(20, 4));                                      // base message number
  // Offset 24 plus these 1000 zero bytes makes up the 1024 of the base header.
  EXPECT_EQ(std::string(1000, '\0'), jhr.substr(24));
  for (const char* ext : {".jdt", ".jdx", ".jlr"}) EXPECT_EQ("", read_all(file(ext))) << ext;
  // Creation may lock while it works, but it must hand back a base that holds no lock.
  EXPECT_FALSE(base->locked);
  EXPECT_TRUE(fake.held_locks.empty());

  EXPECT_EQ(1u, add(*base, "All", "Hello\r").message_number);
  EXPECT_EQ(2u, add(*base, "All", "Again\r").message_number);

  JamBasePtr other;
  // Zero is refused as the first message number, with an argument error and not an I/O error.
  EXPECT_EQ(JAM_ERR_ARGUMENT, jam_create(dir_ + "/zero", 0, other));
}

TEST_F(JamFiles, CreateNeverTouchesFilesThatExist) {
  for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) {
    SCOPED_TRACE(ext);
    // Each round starts from an empty directory, so exactly one of the four files is in the way
    // and the others can be checked for having been cleaned up.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    // The content is not empty on purpose: empty .jdt and .jdx files without a header file count
    // as leftovers of a broken creation and are taken over, as the next test shows.
    write_all(file(ext), "precious");
    JamBasePtr base;
    EXPECT_EQ(JAM_ERR_IO, jam_create(base_path_, 1, base));
    // EEXIST must still be the last error after the cleanup, so removing the other files may not
    // overwrite it. It is read before the test touches the disk again.
    EXPECT_EQ(EEXIST, platform().last_error());
    EXPECT_EQ("precious", read_all(file(ext)));
    // What the failed attempt made is gone again.
    for (const char* other : {".jhr", ".jdt", ".jdx", ".jlr"}) {
      if (std::strcmp(other, ext) != 0) {
        EXPECT_FALSE(std::filesystem::exists(file(other))) << other;
      }
    }
  }
}

// A crash in the middle of a creation leaves either no header file and the empty files made so far, which the
// next creation takes over, or a header file without its header, which jam_recreate makes again in place.
TEST_F(JamFiles, CreationCutShortIsMadeAgain) {
  // Two of the files exist, empty, and there is no .jhr: the state after a creation that stopped
  // before the header file.
  write_all(file(".jdt"), "");
  write_all(file(".jdx"), "");
  JamBasePtr base = create();
  ASSERT_NE(nullptr, base);
  EXPECT_EQ(1u, add(*base, "All", "Hello\r").message_number);
  base.reset();
  ASSERT_EQ(JAM_OK, jam_open(base_path_, base));
  base.reset();

  // Whatever the other files hold, no message of theirs can be read without its header.
  for (const std::string& jhr : {std::string(), std::string(JAM_BASE_HEADER_SIZE - 1, 'x')}) {
    SCOPED_TRACE(jhr.size());
    write_all(file(".jhr"), jhr);
    write_all(file(".jdt"), "a text whose header never reached the disk");
    write_all(file(".jdx"), std::string(16, '\x01'));  // two index records
    std::filesystem::remove(file(".jlr"));
    EXPECT_EQ(JAM_ERR_IO, jam_create(base_path_, 1, base));  // never over a header file
    EXPECT_EQ(EEXIST, platform().last_error());
    // Where jam_create refuses, jam_recreate accepts, because the header file is too short to hold
    // a base header.
    ASSERT_EQ(JAM_OK, jam_recreate(base_path_, 1, base));
    EXPECT_EQ(1u, add(*base, "Sysop", "Again\r").message_number);
    base.reset();
    // One record of 8 bytes is left. Had the two old records been kept, the file would hold 24
    // bytes and the new message would not be the first; the text file is emptied in the same way.
    EXPECT_EQ(JAM_INDEX_RECORD_SIZE, std::filesystem::file_size(file(".jdx")));
    EXPECT_EQ("Again\r", read_all(file(".jdt")));
    EXPECT_EQ(0u, std::filesystem::file_size(file(".jlr")));
    ASSERT_EQ(JAM_OK, jam_open(base_path_, base));
    base.reset();
  }

  // A whole base is never made again.
  const std::string whole = snapshot();
  // With a whole header in place jam_recreate fails just as jam_create does, leaves the pointer
  // null and changes no byte.
  EXPECT_EQ(JAM_ERR_IO, jam_recreate(base_path_, 1, base));
  EXPECT_EQ(EEXIST, platform().last_error());
  EXPECT_EQ(nullptr, base);
  EXPECT_EQ(whole, snapshot());
}

TEST_F(JamFiles, CreationThatFailsRemovesWhatItMade) {
  {
    FakePlatform fake;
    ScopedPlatform use(fake);
    // Arms the first write to fail with a full disk. The files exist by then, so the failure comes
    // after there is something to remove.
    fake.fail_nth(fake.fail_write, 1, ENOSPC);  // the base header
    JamBasePtr failed;
    EXPECT_EQ(JAM_ERR_IO, jam_create(base_path_, 1, failed));
    EXPECT_EQ(ENOSPC, platform().last_error());
  }
  for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) EXPECT_FALSE(std::filesystem::exists(file(ext))) << ext;
}

TEST_F(JamFiles, OpenMakesOnlyAMissingLastreadFile) {
  { JamBasePtr b = create(); }
  std::filesystem::remove(file(".jlr"));
  JamBasePtr base;
  ASSERT_EQ(JAM_OK, jam_open(base_path_, base));
  EXPECT_TRUE(std::filesystem::exists(file(".jlr")));
  base.reset();

  // A missing .jdt is different from a missing .jlr: it holds the message texts, so opening fails
  // with ENOENT and must not put an empty file in its place.
  std::filesystem::remove(file(".jdt"));
  EXPECT_EQ(JAM_ERR_IO, jam_open(base_path_, base));
  EXPECT_EQ(ENOENT, platform().last_error());
  EXPECT_FALSE(base);
  EXPECT_FALSE(std::filesystem::exists(file(".jdt")));
}

TEST_F(JamFiles, ReopenTakesOnlyTheFilesThatStoringNeeds) {
  {
    JamBasePtr base = create();
    add(*base, "All", "first\r");
  }
  std::filesystem::remove(file(".jlr"));
  JamBasePtr base;
  ASSERT_EQ(JAM_OK, jam_reopen(base_path_, base));
  // A descriptor of -1 marks the lastread file as not open. Adding and reading messages below work
  // without it.
  EXPECT_EQ(-1, base->jlr);
  EXPECT_FALSE(std::filesystem::exists(file(".jlr")));  // not made again either
  EXPECT_EQ(2u, add(*base, "All", "second\r").message_number);
  JamMsgHeader h;
  EXPECT_EQ(JAM_OK, jam_read_header(*base, 1, h, nullptr));
  base.reset();
  // A base whose header went bad meanwhile opens, but refuses to take messages.
  patch(file(".jhr"), 0, "JAX");
  // jam_open reads the base header and refuses a bad one; jam_reopen succeeds here, and the damage
  // shows when a batch is stored.
  ASSERT_EQ(JAM_OK, jam_reopen(base_path_, base));
  JamBatch batch;
  // Collecting into a batch involves no base and so needs no lock. The lock is taken afterwards,
  // just for the storing.
  ASSERT_EQ(JAM_OK, jam_batch_add(batch, JamMsgHeader{}, {}, "x", 1));
  JamLockGuard lock(*base, 0);
  EXPECT_EQ(JAM_ERR_IO, jam_add_batch(*base, batch));
  // Once a base is open its failures are kept in base->error. A failed open or create leaves no
  // base to ask, so those tests read platform().last_error().
  EXPECT_EQ(EBADMSG, base->error);
  base.reset();
  std::filesystem::remove(file(".jdx"));
  EXPECT_EQ(JAM_ERR_IO, jam_reopen(base_path_, base));
  EXPECT_EQ(ENOENT, platform().last_error());
  EXPECT_FALSE(base);
}

TEST_F(JamFiles, OpenRefusesADamagedBaseHeader) {
  { JamBasePtr b = create(); }
  const std::string good = read_all(file(".jhr"));
  // The first is cut to 1000 of its 1024 bytes, the second has its full length but a wrong first
  // letter. Both end in the same EBADMSG.
  const std::string damaged[] = {good.substr(0, 1000), "XAM" + good.substr(3)};  // short; wrong signature
  for (const std::string& jhr : damaged) {
    write_all(file(".jhr"), jhr);
    JamBasePtr base;
    EXPECT_EQ(JAM_ERR_IO, jam_open(base_path_, base));
    EXPECT_EQ(EBADMSG, platform().last_error());
    // Opening must not repair or shorten what it refuses.
    EXPECT_EQ(jhr, read_all(file(".jhr")));
  }
}

TEST_F(JamFiles, MessageWithoutTextWritesNoText) {
  JamBasePtr base = create();
  const JamMsgHeader h = add(*base, "Sysop", "");
  // Offset 0 together with length 0 means no text. The offset is not set to the current end of the
  // text file.
  EXPECT_EQ(0u, h.text_offset);
  EXPECT_EQ(0u, h.text_length);
  EXPECT_EQ("", read_all(file(".jdt")));
  const std::string jdx = read_all(file(".jdx"));
  // An index record is the receiver's CRC followed by the header's offset. The name is stored as
  // "Sysop" but its CRC is that of the lower-case form, and 1024 puts the first message header
  // right behind the base header.
  EXPECT_EQ(le32(jam_crc32("sysop")) + le32(1024), jdx);
  const std::string jhr = read_all(file(".jhr"));
  EXPECT_EQ(le32(1), jhr.substr(12, 4));  // one active message
  EXPECT_EQ(le32(2), jhr.substr(8, 4));   // modification counter moved on

  // The second record starts at byte 8 of the index, and its first four bytes are the CRC field.
  add(*base, "", "x");
  EXPECT_EQ(le32(0xFFFFFFFF), read_all(file(".jdx")).substr(8, 4));  // no receiver, no CRC
}

TEST_F(JamFiles, LongTextAndManySubfieldsComeBackWhole) {
  JamBasePtr base = create();
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "Line " + std::to_string(i) + " of a long message\r";
  JamSubfields sfs;
  for (int i = 0; i < 1000; ++i) sfs.push_back({JAM_SF_FTSKLUDGE, 0, "Via 2:280/1 " + std::to_string(i)});
  sfs.push_back({JAM_SF_SEENBY2D, 0, std::string(70000, 'S')});  // one subfield over 64 KB as well
  JamMsgHeader h;
  {
    // The lock ends with this block, so the reads below show that reading needs none.
    JamLockGuard lock(*base, 0);
    ASSERT_EQ(JAM_OK, jam_add_message(*base, h, sfs, text.data(), static_cast<std::uint32_t>(text.size())));
  }
  JamMsgHeader back;
  JamSubfields got;
  // Readers address a message by its place in the index, counted from 0, while message numbers
  // start at the base number. Place 0 here is message 1.
  ASSERT_EQ(JAM_OK, jam_read_header(*base, 0, back, &got));
  // The sizes must agree before the loop indexes got by the positions of sfs.
  ASSERT_EQ(sfs.size(), got.size());
  for (std::size_t i = 0; i < sfs.size(); ++i) {
    EXPECT_EQ(sfs[i].id, got[i].id);
    EXPECT_EQ(sfs[i].data, got[i].data);
  }
  std::string read;
  ASSERT_EQ(JAM_OK, jam_read_text(*base, back.text_offset, back.text_length, read));
  EXPECT_EQ(text, read);
}

// Lets each write of an append fail in turn and expects the earlier ones to be undone. The base
// header comes last, so a failure at the fourth write has text, message header and index record to
// take back.
TEST_F(JamFiles, FailedAppendLeavesEveryFileAsItWas) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  JamBasePtr base = create();
  add(*base, "All", "first\r");
  const std::string before = snapshot();
  // The writes of one append: text, header with subfields, index record, base header.
  for (int nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    fake.fail_nth(fake.fail_write, nth, ENOSPC);
    JamMsgHeader h;
    const JamSubfields sfs = {{JAM_SF_RECEIVERNAME, 0, "All"}};
    JamLockGuard lock(*base, 0);
    EXPECT_EQ(JAM_ERR_IO, jam_add_message(*base, h, sfs, "second\r", 7));
    EXPECT_EQ(ENOSPC, base->error);
    // The snapshot includes the base header, so the active count and the modification counter must
    // not have moved either.
    EXPECT_EQ(before, snapshot());
  }
  // Disarms the failure, so that the next append writes normally. It gets number 2: the four
  // failed attempts used up no numbers.
  fake.fail_write.countdown = 0;
  EXPECT_EQ(2u, add(*base, "All", "second\r").message_number);
}

// Three messages after one already stored: one for a receiver, one without text, one without a receiver.
struct BatchSample {
  // Null means no receiver subfield at all, which sample_subfields turns into a shorter list.
  const char* to;
  std::string text;
};
const BatchSample BATCH_SAMPLE[] = {{"Sysop", "one\r"}, {"All", ""}, {nullptr, "three, longer\r"}};

JamSubfields sample_subfields(const BatchSample& m) {
  JamSubfields sfs;
  if (m.to) sfs.push_back({JAM_SF_RECEIVERNAME, 0, m.to});
  sfs.push_back({JAM_SF_SUBJECT, 0, "Subject"});
  return sfs;
}

// Builds a fresh batch for each caller, because storing writes message numbers and text offsets
// into the headers of its entries.
JamBatch sample_batch() {
  JamBatch batch;
  for (const BatchSample& m : BATCH_SAMPLE) {
    JamMsgHeader h;
    h.attribute = JAM_MSG_TYPEECHO;
    EXPECT_EQ(JAM_OK,
              jam_batch_add(batch, h, sample_subfields(m), m.text.data(), static_cast<std::uint32_t>(m.text.size())));
  }
  return batch;
}

TEST_F(JamFiles, BatchStoresExactlyWhatAddingOneByOneStores) {
  FakePlatform fake;  // one clock for both bases
  ScopedPlatform use(fake);
  // A second base in the same directory serves as the reference, filled by single calls with the
  // same messages in the same order.
  const std::string one_by_one = dir_ + "/single";
  {
    JamBasePtr base;
    ASSERT_EQ(JAM_OK, jam_create(one_by_one, 1, base));
    JamLockGuard lock(*base, 0);
    JamMsgHeader h;
    // Subfields must be the same and in the same order as those add() builds, since the files are
    // compared byte for byte.
    const JamSubfields first = {{JAM_SF_RECEIVERNAME, 0, "All"}, {JAM_SF_SUBJECT, 0, "Subject"}};  // as add() has
    ASSERT_EQ(JAM_OK, jam_add_message(*base, h, first, "first\r", 6));
    for (const BatchSample& m : BATCH_SAMPLE) {
      // A new header for each message, so that nothing filled in by the previous call is carried
      // over.
      JamMsgHeader each;
      each.attribute = JAM_MSG_TYPEECHO;
      ASSERT_EQ(JAM_OK, jam_add_message(*base, each, sample_subfields(m), m.text.data(),
                                        static_cast<std::uint32_t>(m.text.size())));
    }
  }
  JamBasePtr base = create();
  add(*base, "All", "first\r");
  JamBatch batch = sample_batch();
  {
    JamLockGuard lock(*base, 0);
    ASSERT_EQ(JAM_OK, jam_add_batch(*base, batch));
  }
  // The base header too: one update of the modification counter for each message, as readers expect.
  for (const char* ext : {".jhr", ".jdt", ".jdx"}) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(read_all(one_by_one + ext), read_all(file(ext)));
  }
  // The entries stay in the batch after storing, with their headers filled in. One message was
  // there before, so the three get numbers 2, 3 and 4.
  ASSERT_EQ(3u, batch.entries.size());
  EXPECT_EQ(2u, batch.entries[0].header.message_number);
  EXPECT_EQ(0u, batch.entries[1].header.text_offset);  // no text, no offset
  EXPECT_EQ(4u, batch.entries[2].header.message_number);
  JamBaseHeader header;
  ASSERT_EQ(JAM_OK, jam_read_base_header(*base, header));
  EXPECT_EQ(4u, header.active_msgs);
}

TEST(JamBatchRelease, GivesBackWhatTheBatchHeld) {
  JamBatch batch;
  const std::string text(64 * 1024, 'x');
  for (int i = 0; i < 8; ++i) ASSERT_EQ(JAM_OK, jam_batch_add(batch, JamMsgHeader{}, {}, text.data(), 65536));
  // Eight texts of 65536 bytes are 524288 bytes, the least that bytes() may report here.
  ASSERT_GE(batch.bytes(), 8u * 65536);
  jam_batch_release(batch);
  // Only what an empty batch holds is left, so the bound over all areas counts what they really keep.
  EXPECT_TRUE(batch.empty());
  // Measured against a fresh batch and not against zero, so whatever bytes() counts for an empty
  // one is allowed.
  EXPECT_EQ(JamBatch{}.bytes(), batch.bytes());
  // A released batch can be filled again, and its text area starts over: it holds "y" and nothing
  // of the old texts.
  ASSERT_EQ(JAM_OK, jam_batch_add(batch, JamMsgHeader{}, {}, "y", 1));
  EXPECT_EQ(1u, batch.entries.size());
  EXPECT_EQ("y", batch.jdt);
}

TEST_F(JamFiles, FailedBatchLeavesEveryFileAsItWas) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  JamBasePtr base = create();
  add(*base, "All", "first\r");
  const std::string before = snapshot();
  // The writes of one batch: texts, headers with subfields, index records, base header.
  for (int nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    fake.fail_nth(fake.fail_write, nth, ENOSPC);
    // Each round gets its own batch, so an entry altered by a failed attempt cannot influence the
    // next.
    JamBatch batch = sample_batch();
    JamLockGuard lock(*base, 0);
    EXPECT_EQ(JAM_ERR_IO, jam_add_batch(*base, batch));
    EXPECT_EQ(ENOSPC, base->error);
    EXPECT_EQ(before, snapshot());
  }
  fake.fail_write.countdown = 0;
  JamBatch batch = sample_batch();
  JamLockGuard lock(*base, 0);
  // The lambda, called on the spot, keeps the unlocked base local to this check. The refusal also
  // leaves the batch usable, as the next call stores it in the right base.
  EXPECT_EQ(JAM_ERR_NOT_LOCKED, [&] {
    JamBase other;  // a base not locked refuses the batch before anything is read
    return jam_add_batch(other, batch);
  }());
  ASSERT_EQ(JAM_OK, jam_add_batch(*base, batch));
  EXPECT_EQ(4u, batch.entries.back().header.message_number);
}

TEST_F(JamFiles, AppendIsRefusedOnATornIndexOrPastFourGigabytes) {
  JamBasePtr base = create();
  add(*base, "All", "first\r");
  // One whole record of 8 bytes plus 3 makes 11, not a multiple of the record size. Appending
  // behind the torn piece would put the new record where no reader looks for it.
  write_all(file(".jdx"), read_all(file(".jdx")) + "\x01\x02\x03");  // 11 bytes
  const std::string before = snapshot();
  JamMsgHeader h;
  JamLockGuard lock(*base, 0);
  EXPECT_EQ(JAM_ERR_IO, jam_add_message(*base, h, {}, "x", 1));
  EXPECT_EQ(EBADMSG, base->error);
  EXPECT_EQ(before, snapshot());

  // Cuts the torn piece off again, so that the next refusal can come from the text size alone.
  std::filesystem::resize_file(file(".jdx"), 8);
  // Offsets in the records have 32 bits. 0xFFFFFFF0 plus the 17 bytes of the text is 0x100000001,
  // just past 4 GB, so the append must be refused before anything is written.
  std::filesystem::resize_file(file(".jdt"), 0xFFFFFFF0ull);  // sparse: takes no disk space
  EXPECT_EQ(JAM_ERR_IO, jam_add_message(*base, h, {}, "sixteen bytes...!", 17));
  EXPECT_EQ(EFBIG, base->error);
  EXPECT_EQ(0xFFFFFFF0ull, std::filesystem::file_size(file(".jdt")));
  EXPECT_EQ(8u, std::filesystem::file_size(file(".jdx")));
}

TEST_F(JamFiles, WritesNeedTheLock) {
  JamBasePtr base = create();
  JamMsgHeader h;
  JamBaseHeader bh;
  EXPECT_EQ(JAM_ERR_NOT_LOCKED, jam_add_message(*base, h, {}, "x", 1));
  // The base is still empty, so place 0 does not exist, yet the answer is the missing lock: that
  // is checked before the index.
  EXPECT_EQ(JAM_ERR_NOT_LOCKED, jam_rewrite_header(*base, 0, h));
  // Reading the base header is allowed without the lock; writing the same values back is not.
  ASSERT_EQ(JAM_OK, jam_read_base_header(*base, bh));
  EXPECT_EQ(JAM_ERR_NOT_LOCKED, jam_write_base_header(*base, bh));
  EXPECT_EQ(1024u, read_all(file(".jhr")).size());
}

TEST_F(JamFiles, DamagedRecordsAreReportedNotRead) {
  JamBasePtr base = create();
  add(*base, "All", "first\r");  // header at 1024, 76 bytes, subfields "All" and "Subject": 8+3 + 8+7
  const std::string jhr = read_all(file(".jhr"));
  const std::string jdx = read_all(file(".jdx"));
  // The size is 1024 + 76 + 11 + 15 = 1126. The case with size - 10 therefore points at 1116,
  // inside the file but with 10 bytes left where a header needs 76.
  const std::uint32_t jhr_size = static_cast<std::uint32_t>(jhr.size());
  struct Case {
    const char* what;
    std::string jdx, jhr;
    int want;
  };
  // The offsets cut into jhr follow from the layout. 1032 is 1024 + 8, the subfield length of the
  // message header. The subfields start at 1024 + 76 = 1100, so 1104 is the length in the first
  // subfield's head; 4000 there exceeds the 26 bytes of the area. That last case alone gives the
  // subfield error, because the area itself can still be read.
  const Case cases[] = {
      {"empty index slot", le32(0xFFFFFFFF) + le32(0xFFFFFFFF), jhr, JAM_ERR_DELETED},
      {"header offset past the file", jdx.substr(0, 4) + le32(jhr_size - 10), jhr, JAM_ERR_IO},
      {"header offset inside the base header", jdx.substr(0, 4) + le32(16), jhr, JAM_ERR_IO},
      {"header offset near 4 GB", jdx.substr(0, 4) + le32(0xFFFFFFF0), jhr, JAM_ERR_IO},
      {"message signature", jdx, jhr.substr(0, 1024) + "JAX" + jhr.substr(1027), JAM_ERR_IO},
      {"subfield length past the file", jdx, jhr.substr(0, 1032) + le32(0x7FFFFFFF) + jhr.substr(1036), JAM_ERR_IO},
      {"subfield past its area", jdx, jhr.substr(0, 1104) + le32(4000) + jhr.substr(1108), JAM_ERR_SUBFIELD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The base stays open while its files are rewritten, so each read has to see the present bytes
    // and not remembered ones.
    write_all(file(".jdx"), c.jdx);
    write_all(file(".jhr"), c.jhr);
    JamMsgHeader h;
    JamSubfields sfs;
    EXPECT_EQ(c.want, jam_read_header(*base, 0, h, &sfs));
  }
  write_all(file(".jdx"), jdx);
  write_all(file(".jhr"), jhr);
  JamMsgHeader h;
  EXPECT_EQ(JAM_ERR_IO, jam_read_header(*base, 1, h, nullptr));  // past the index
  ASSERT_EQ(JAM_OK, jam_read_header(*base, 0, h, nullptr));
  std::string text;
  // This is the only text in the file, so one byte more than its length already runs past the end.
  EXPECT_EQ(JAM_ERR_IO, jam_read_text(*base, h.text_offset, h.text_length + 1, text));
  // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, which would look like a range inside the file. With
  // length 0 there is nothing to read, so the same offset is accepted below.
  EXPECT_EQ(JAM_ERR_IO, jam_read_text(*base, 0xFFFFFFFF, 2, text));
  EXPECT_EQ(JAM_OK, jam_read_text(*base, 0xFFFFFFFF, 0, text));
}

TEST_F(JamFiles, HeaderScanReadsWhatSingleReadsRead) {
  JamBasePtr base = create();
  // Each message takes 109 to 112 bytes of header and subfields, so 1500 of them make more than
  // 160000 bytes and the scan has to move its window more than once.
  for (int i = 0; i < 1500; ++i) add(*base, "Receiver " + std::to_string(i), "text\r");  // past one 64 KB window
  std::vector<JamIndexRecord> index;
  ASSERT_EQ(JAM_OK, jam_read_index(*base, index));
  ASSERT_EQ(1500u, index.size());
  index.push_back({JAM_NO_CRC, 0xFFFFFFFF});                                             // empty slot
  index.push_back({1, 16});                                                              // inside the base header
  index.push_back({1, index[0].header_offset + 1});                                      // not at a header
  index.push_back({1, static_cast<std::uint32_t>(read_all(file(".jhr")).size() - 40)});  // runs past the end
  // Copied after the bad records were added, so the second pass meets those first and then walks
  // towards the start of the file. The scan must not depend on rising offsets, nor stay broken
  // after a failed read.
  std::vector<JamIndexRecord> backwards(index.rbegin(), index.rend());
  for (const auto* order : {&index, &backwards}) {
    JamHeaderScan scan(*base);
    for (const JamIndexRecord& r : *order) {
      JamMsgHeader want, got;
      const int rc = jam_read_header_at(*base, r, want, nullptr);
      // jam_read_header_at is the yardstick: the scan must return the same code for good and bad
      // records alike. The headers are compared only after a success.
      ASSERT_EQ(rc, scan.read(r, got)) << r.header_offset;
      if (rc == JAM_OK) {
        EXPECT_EQ(want.message_number, got.message_number);
      }
    }
  }
}

TEST_F(JamFiles, RewriteKeepsSubfieldsAndCountsDeletions) {
  JamBasePtr base = create();
  add(*base, "All", "first\r");
  add(*base, "All", "second\r");
  JamLockGuard lock(*base, 0);
  JamMsgHeader h;
  ASSERT_EQ(JAM_OK, jam_read_header(*base, 1, h, nullptr));
  // Both messages carry "All" and "Subject", so the stored length is 8+3 + 8+7 = 26. The rewrite
  // must keep it and ignore the 9999 set below.
  const std::uint32_t stored_len = h.subfield_len;
  h.attribute |= JAM_MSG_DELETED;
  h.subfield_len = 9999;  // a caller cannot move the subfield area
  ASSERT_EQ(JAM_OK, jam_rewrite_header(*base, 1, h));
  JamBaseHeader bh;
  ASSERT_EQ(JAM_OK, jam_read_base_header(*base, bh));
  // Two messages were active; setting the deleted bit on one takes the count to 1.
  EXPECT_EQ(1u, bh.active_msgs);
  JamSubfields sfs;
  ASSERT_EQ(JAM_OK, jam_read_header(*base, 1, h, &sfs));
  EXPECT_EQ(stored_len, h.subfield_len);
  EXPECT_TRUE(h.attribute & JAM_MSG_DELETED);
  ASSERT_EQ(2u, sfs.size());

  // Writing the deleted header again does not count twice; undeleting counts back.
  ASSERT_EQ(JAM_OK, jam_rewrite_header(*base, 1, h));
  ASSERT_EQ(JAM_OK, jam_read_base_header(*base, bh));
  EXPECT_EQ(1u, bh.active_msgs);
  h.attribute &= ~JAM_MSG_DELETED;
  ASSERT_EQ(JAM_OK, jam_rewrite_header(*base, 1, h));
  ASSERT_EQ(JAM_OK, jam_read_base_header(*base, bh));
  EXPECT_EQ(2u, bh.active_msgs);
}

TEST_F(JamFiles, RewriteOfAnEmptySlotWritesNothing) {
  JamBasePtr base = create();
  add(*base, "All", "first\r");
  // A record of all ones in both fields is an empty slot. The snapshot is taken after this change,
  // so it guards the damaged state and not the original one.
  write_all(file(".jdx"), le32(0xFFFFFFFF) + le32(0xFFFFFFFF));
  const std::string before = snapshot();
  JamLockGuard lock(*base, 0);
  JamMsgHeader h;
  EXPECT_EQ(JAM_ERR_DELETED, jam_rewrite_header(*base, 0, h));
  EXPECT_EQ(before, snapshot());
}

TEST_F(JamFiles, LockRetriesEverySecondForTheSecondsAsked) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  JamBasePtr base = create();
  // Byte 0 of the .jhr file is the place of the lock. The entry makes the fake treat it as held by
  // another program.
  fake.foreign_locks.insert({base->jhr, 0});

  // Zero seconds is a single attempt without a sleep, while 10 seconds sleeps 10000 ms in all
  // before giving up.
  EXPECT_EQ(JAM_ERR_LOCKED, jam_lock(*base, 0));
  EXPECT_EQ(0u, fake.total_slept_ms);
  EXPECT_EQ(JAM_ERR_LOCKED, jam_lock(*base, 10));
  EXPECT_EQ(10000u, fake.total_slept_ms);
  EXPECT_FALSE(base->locked);

  // The other program lets go after three seconds.
  fake.total_slept_ms = 0;
  // The fake has already added the current sleep when it calls this, so the foreign lock goes
  // during the third second and the next attempt succeeds with 3000 ms on the clock.
  fake.on_sleep = [&](unsigned) {
    if (fake.total_slept_ms == 3000) fake.foreign_locks.clear();
  };
  EXPECT_EQ(JAM_OK, jam_lock(*base, 10));
  EXPECT_EQ(3000u, fake.total_slept_ms);
  EXPECT_TRUE(base->locked);
  EXPECT_EQ(1u, fake.held_locks.count({base->jhr, 0}));
  EXPECT_EQ(JAM_OK, jam_lock(*base, 0));  // already ours
  // Closing also gives up the lock; no jam_unlock is needed before it.
  jam_close(*base);
  EXPECT_TRUE(fake.held_locks.empty());
}

TEST_F(JamFiles, UnlimitedWaitStopsOnUserBreak) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  // The flags belong to the whole process. They are cleared before, so that an old break does not
  // end the wait early, and again at the end, so that this one does not reach later tests.
  reset_process_flags();
  JamBasePtr base = create();
  fake.foreign_locks.insert({base->jhr, 0});
  fake.on_sleep = [&](unsigned) {
    if (fake.total_slept_ms == 5000) g_flags.user_break = 1;
  };
  // A negative wait has no limit, so the break set after five seconds is what ends it. The caller
  // sees the same result as for a wait that ran out.
  EXPECT_EQ(JAM_ERR_LOCKED, jam_lock(*base, -1));
  EXPECT_EQ(5000u, fake.total_slept_ms);
  reset_process_flags();
}

// Runs probe in a child process and returns its exit code.
template <class F>
int in_child(F probe) {
  const pid_t pid = fork();
  // _exit ends the child at once: it must not return into the test, flush output buffers copied
  // from the parent or run exit handlers.
  if (pid == 0) _exit(probe());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which none of the probe's results from 0 to 3 can be
  // mistaken for.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A second program opens the base itself: the JAM lock and a classic record lock of byte 0, as other JAM programs
// take it. 0: both refused; 1: both granted; 2: they disagree; 3: open failed.
int probe_lock_from_other_process(const std::string& base_path) {
  JamBasePtr other;
  if (jam_open(base_path, other) != JAM_OK) return 3;
  const bool jam_got = jam_lock(*other, 0) == JAM_OK;
  // Given back before the second attempt, so that the classic lock is tested against the other
  // program and not against this probe's own lock.
  jam_unlock(*other);
  const int fd = open((base_path + ".jhr").c_str(), O_RDWR);
  struct flock fl;
  // Zeroing sets l_start to 0, so with a length of 1 the lock covers just byte 0.
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  // F_SETLK fails at once when the byte is taken, where F_SETLKW would wait and hang the test.
  const bool classic_got = fcntl(fd, F_SETLK, &fl) == 0;
  close(fd);
  if (jam_got != classic_got) return 2;
  return jam_got ? 1 : 0;
}

TEST_F(JamFiles, LockKeepsAnotherProcessOut) {
  JamBasePtr base = create();
  ASSERT_EQ(JAM_OK, jam_lock(*base, 0));
  EXPECT_EQ(0, in_child([&] { return probe_lock_from_other_process(base_path_); }));

  // A second descriptor of the same base in this process is refused too, and closing it keeps the lock.
  JamBasePtr second;
  // Plain fcntl record locks would not pass this: they belong to the process, so a second
  // descriptor would be granted the lock, and closing that descriptor would drop the first one's
  // lock as well.
  ASSERT_EQ(JAM_OK, jam_open(base_path_, second));
  EXPECT_EQ(JAM_ERR_LOCKED, jam_lock(*second, 0));
  second.reset();
  EXPECT_EQ(0, in_child([&] { return probe_lock_from_other_process(base_path_); }));

  ASSERT_EQ(JAM_OK, jam_unlock(*base));
  // Both kinds are granted after the unlock, which shows that the earlier refusals came from the
  // lock and not from a probe that fails in general.
  EXPECT_EQ(1, in_child([&] { return probe_lock_from_other_process(base_path_); }));
}

}  // namespace
}  // namespace tw
