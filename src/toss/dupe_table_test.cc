#include "toss/dupe_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "config/node_fixture.h"
#include "message/message.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

MailMessagePtr message(const char* tag, const char* msgid, const char* text) {
  MailMessagePtr m = msg_new();
  copy_bounded(m->area, tag);
  copy_bounded(m->to, "All");
  copy_bounded(m->from, "Joe");
  copy_bounded(m->subject, "Hi");
  copy_bounded(m->date, "01 Jan 26  00:00:00");
  copy_bounded(m->msgid, msgid);
  EXPECT_EQ(1, msg_add_text(*m, text, std::strlen(text)));
  return m;
}

TEST(DupeCrc32, IsTheReflectedIeeeCrcWithoutFinalInversion) {
  EXPECT_EQ(0x340BC6D9u, dupe_crc32(0xFFFFFFFFu, "123456789", 9));  // the usual check value, inverted
}

TEST(DupeMakeKey, LayoutOfCrcIdAndTag) {
  // CRC of "All" "Joe" "Hi" "01 Jan 26  00:00:00", and with the text "Hello\r" when there is no msgid.
  const Bytes crc_fields = {0xCE, 0x94, 0x3E, 0x3C};
  const Bytes crc_with_text = {0x64, 0x6C, 0xD1, 0x2C};
  const std::string id = "2:280/5 12345678";  // 16 characters: the tag starts at 5 + 16 + 1 = 22
  const std::string date = "01 Jan 26  00:00:00";
  const struct {
    const char* tag;
    const char* msgid;
    Bytes crc;
    std::string middle;
    std::string tail;  // the tag and the zeros up to the key's length
  } cases[] = {
      {"ECHO", id.c_str(), crc_fields, id, std::string("ECHO\0\0", 6)},  // 26 rounds up to 28
      {"AB", id.c_str(), crc_fields, id, "AB"},                          // 24: no terminating zero
      {"A", id.c_str(), crc_fields, id, std::string("A\0", 2)},          // 23: one zero
      {"", id.c_str(), crc_fields, id, std::string("\0\0", 2)},          // netmail: no tag
      {"ECHO", "", crc_with_text, date, std::string("ECHO", 4)},         // 5 + 19 + 1 + 4 = 29 ... 32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + "/" + c.msgid);
    MailMessagePtr m = message(c.tag, c.msgid, "Hello\r");
    Bytes want = c.crc;
    want.push_back(0);
    for (char ch : c.middle) want.push_back(static_cast<unsigned char>(ch));
    want.push_back(0);
    for (char ch : c.tail) want.push_back(static_cast<unsigned char>(ch));
    while (want.size() % 4 != 0) want.push_back(0);
    unsigned char key[DUPE_KEY_CAPACITY];
    const std::size_t length = dupe_make_key(*m, key);
    EXPECT_EQ(want, Bytes(key, key + length));
  }
}

TEST(DupeMakeKey, FullFieldsStayInsideTheKeyBuffer) {
  MailMessagePtr m = msg_new();
  copy_bounded(m->msgid, std::string(200, 'i'));
  copy_bounded(m->area, std::string(200, 'T'));
  unsigned char key[DUPE_KEY_CAPACITY];
  EXPECT_EQ(164u, dupe_make_key(*m, key));  // 5 + 79 + 1 + 79
  EXPECT_EQ('T', key[163]);
}

// The ring as the duplicate file format describes it: found keys and file contents come from walking it.
struct ModelRing {
  explicit ModelRing(std::uint32_t capacity) : buffer(capacity), capacity(capacity), free_end(capacity) {}
  void add(const Bytes& key) {
    const std::uint32_t length = static_cast<std::uint32_t>(key.size());
    while (free_end - write < length + 2) {
      if (write + length + 4 >= capacity) {
        wrap = write;
        oldest = write = free_end = 0;
      } else if (wrap != 0 && oldest == wrap) {
        oldest = wrap = 0;
        free_end = capacity;
      } else {
        const std::uint32_t size = buffer[oldest] | buffer[oldest + 1] << 8;
        oldest += size;
        free_end += size;
      }
    }
    newest = write;
    buffer[write] = static_cast<unsigned char>((length + 2) & 0xFF);
    buffer[write + 1] = static_cast<unsigned char>((length + 2) >> 8);
    std::copy(key.begin(), key.end(), buffer.begin() + write + 2);
    write += length + 2;
    any = true;
  }
  Bytes file() const {
    Bytes out;
    if (!any) return out;
    for (std::uint32_t at = oldest;;) {
      if (wrap != 0 && at == wrap) at = 0;
      const std::uint32_t size = buffer[at] | buffer[at + 1] << 8;
      out.insert(out.end(), buffer.begin() + at, buffer.begin() + at + size);
      if (at == newest) break;
      at += size;
    }
    return out;
  }
  Bytes buffer;
  std::uint32_t capacity, oldest = 0, newest = 0, write = 0, free_end, wrap = 0;
  bool any = false;
};

struct DupeTableTest : NodeFixture {
  Bytes read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return bytes(s.str());
  }
  void write(const std::string& name, const Bytes& data) const {
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }
  Bytes saved() {
    EXPECT_EQ(1, dupe_save(path("dupes").c_str()));
    return read("dupes");
  }
};

// A key of length bytes whose first byte names it.
Bytes labelled(int label, std::size_t length) {
  Bytes key(length, 0x55);
  key[0] = static_cast<unsigned char>(label);
  return key;
}

Bytes records(const std::vector<Bytes>& keys) {
  Bytes out;
  for (const Bytes& k : keys) {
    out.push_back(static_cast<unsigned char>((k.size() + 2) & 0xFF));
    out.push_back(static_cast<unsigned char>((k.size() + 2) >> 8));
    out.insert(out.end(), k.begin(), k.end());
  }
  return out;
}

TEST_F(DupeTableTest, FullRingGivesUpJustEnoughOfTheOldestRecords) {
  ASSERT_EQ(1, dupe_init(1024));
  // Records of 100 bytes: ten fit below 922, where the eleventh wraps to offset 0 and replaces the first.
  for (int label = 1; label <= 11; ++label) ASSERT_EQ(1, dupe_add(labelled(label, 98).data(), 98));
  EXPECT_EQ(0, dupe_find(labelled(1, 98).data(), 98));
  EXPECT_EQ(1, dupe_find(labelled(2, 98).data(), 98));
  EXPECT_EQ(10u, dupe_record_count());
  // A record of 250 bytes after the one at 0 needs three of the oldest to go: labels 2, 3 and 4.
  ASSERT_EQ(1, dupe_add(labelled(12, 248).data(), 248));
  std::vector<Bytes> want;
  for (int label = 5; label <= 11; ++label) want.push_back(labelled(label, 98));
  want.push_back(labelled(12, 248));
  EXPECT_EQ(records(want), saved());
  for (int label = 2; label <= 4; ++label) {
    EXPECT_EQ(0, dupe_find(labelled(label, 98).data(), 98)) << label;
  }
  EXPECT_EQ(1, dupe_find(labelled(5, 98).data(), 98));
  EXPECT_EQ(8u, dupe_record_count());
}

TEST_F(DupeTableTest, IndexAndFileFollowTheRingExactly) {
  for (const std::uint32_t capacity : {1024u, 4096u}) {
    SCOPED_TRACE(capacity);
    ASSERT_EQ(1, dupe_init(capacity));
    ModelRing model(capacity);
    std::mt19937 random(capacity);
    std::vector<Bytes> added;
    for (int i = 0; i < 3000; ++i) {
      Bytes key(8 + 4 * (random() % 40), 0);  // 8 to 164 bytes, as message keys are
      for (unsigned char& b : key) b = static_cast<unsigned char>(random());
      model.add(key);
      ASSERT_EQ(1, dupe_add(key.data(), key.size()));
      added.push_back(key);
      if (i % 97 == 0) {
        ASSERT_EQ(model.file(), saved()) << "after " << i;
      }
    }
    ASSERT_EQ(model.file(), saved());
    // Every key still in the model's file is found; every other is not.
    const Bytes file = model.file();
    std::size_t stored = 0;
    for (std::size_t at = 0; at < file.size(); at += file[at] | file[at + 1] << 8) ++stored;
    EXPECT_EQ(stored, dupe_record_count());
    std::size_t found = 0;
    for (const Bytes& key : added) found += dupe_find(key.data(), key.size());
    EXPECT_EQ(stored, found);
    dupe_free();
  }
}

TEST_F(DupeTableTest, MessagesOfTheSameKeyAreDuplicates) {
  ASSERT_EQ(1, dupe_init(200 * 1024));
  EXPECT_EQ(0, dupe_check(*message("ECHO", "", "Hello\r")));
  EXPECT_EQ(1, dupe_check(*message("ECHO", "", "Hello\r")));
  EXPECT_EQ(0, dupe_check(*message("OTHER", "", "Hello\r")));  // another area
  EXPECT_EQ(0, dupe_check(*message("ECHO", "", "Hello!\r")));  // another text, no msgid
  EXPECT_EQ(0, dupe_check(*message("ECHO", "2:1/1 1", "One\r")));
  EXPECT_EQ(1, dupe_check(*message("ECHO", "2:1/1 1", "Two\r")));  // same msgid: the text does not count

  ASSERT_EQ(1, dupe_save(path("dupes").c_str()));  // the next run still knows them
  ASSERT_EQ(1, dupe_init(200 * 1024));
  ASSERT_EQ(1, dupe_load(path("dupes").c_str()));
  EXPECT_EQ(1, dupe_check(*message("ECHO", "", "Hello\r")));
  EXPECT_EQ(1, dupe_check(*message("ECHO", "2:1/1 1", "Three\r")));
  EXPECT_EQ(0, dupe_check(*message("ECHO", "2:1/1 2", "Three\r")));
}

TEST_F(DupeTableTest, SaveAndLoadKeepTheTableAndTheFile) {
  ASSERT_EQ(1, dupe_init(1024));
  for (int label = 1; label <= 14; ++label) ASSERT_EQ(1, dupe_add(labelled(label, 98).data(), 98));  // wrapped
  const Bytes before = saved();
  EXPECT_EQ(records({labelled(5, 98), labelled(6, 98), labelled(7, 98), labelled(8, 98), labelled(9, 98),
                     labelled(10, 98), labelled(11, 98), labelled(12, 98), labelled(13, 98), labelled(14, 98)}),
            before);
  ASSERT_EQ(1, dupe_add(labelled(15, 98).data(), 98));
  const Bytes original_next = saved();

  ASSERT_EQ(1, dupe_init(1024));
  write("dupes", before);
  ASSERT_EQ(1, dupe_load(path("dupes").c_str()));
  EXPECT_EQ(10u, dupe_record_count());
  EXPECT_EQ(1, dupe_find(labelled(5, 98).data(), 98));
  EXPECT_EQ(1, dupe_save(path("untouched").c_str()));  // nothing changed since the load: nothing written
  EXPECT_FALSE(std::filesystem::exists(path("untouched")));
  ASSERT_EQ(1, dupe_add(labelled(15, 98).data(), 98));
  EXPECT_EQ(original_next, saved());
}

TEST_F(DupeTableTest, DamagedFilesAreRefusedAndShortTailsDropped) {
  const Bytes good = records({labelled(1, 10)});
  const struct {
    const char* what;
    Bytes tail;
    int want;
    std::size_t records;
  } cases[] = {
      {"length 301", {0x2D, 0x01}, 0, 1},   {"length 1", {0x01, 0x00}, 0, 1},
      {"length 0", {0x00, 0x00}, 0, 1},     {"record cut short", {0x0C, 0x00, 1, 2, 3}, 1, 1},
      {"half a length word", {0x0C}, 1, 1}, {"length 300 is allowed", records({labelled(2, 298)}), 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    ASSERT_EQ(1, dupe_init(4096));
    Bytes file = good;
    file.insert(file.end(), c.tail.begin(), c.tail.end());
    write("dupes", file);
    EXPECT_EQ(c.want, dupe_load(path("dupes").c_str()));
    EXPECT_EQ(c.records, dupe_record_count());
    if (c.want == 0) {
      ASSERT_EQ(1u, log_.size());
      EXPECT_EQ("Error in dupefile " + path("dupes"), log_[0]);
    } else {
      EXPECT_TRUE(log_.empty());
    }
  }
  ASSERT_EQ(1, dupe_init(4096));
  EXPECT_EQ(1, dupe_load(path("missing").c_str()));  // no file yet: an empty table
  EXPECT_EQ(0u, dupe_record_count());
}

TEST_F(DupeTableTest, FailedSaveKeepsTheOldFileAndStaysChanged) {
  ASSERT_EQ(1, dupe_init(1024));
  write("dupes", records({labelled(1, 10)}));
  ASSERT_EQ(1, dupe_load(path("dupes").c_str()));
  ASSERT_EQ(1, dupe_add(labelled(2, 10).data(), 10));
  {
    FakePlatform fake;
    ScopedPlatform use(fake);
    fake.fail_nth(fake.fail_write, 1, ENOSPC);
    EXPECT_EQ(0, dupe_save(path("dupes").c_str()));
  }
  EXPECT_EQ(records({labelled(1, 10)}), read("dupes"));
  ASSERT_EQ(2u, log_.size());
  EXPECT_EQ("Couldn't save dupe table to " + path("dupes") + " ", log_[0]);
  EXPECT_EQ("Error: No space left on device", log_[1]);
  EXPECT_EQ(records({labelled(1, 10), labelled(2, 10)}), saved());  // still changed: the next save writes
  EXPECT_FALSE(std::filesystem::exists(path("dupes.tw-tmp")));
}

TEST_F(DupeTableTest, ForgetTakesTheLastAddedKeyBackOut) {
  ASSERT_EQ(1, dupe_init(1024));
  for (int label = 1; label <= 9; ++label) ASSERT_EQ(1, dupe_add(labelled(label, 98).data(), 98));
  ASSERT_EQ(1, dupe_add(labelled(10, 102).data(), 102));    // the next record starts at 1004
  MailMessagePtr m = message("ECHO", "2:1/1 1", "Text\r");  // a key of 20 bytes
  MailMessagePtr other = message("ECHO", "2:1/1 2", "Text\r");
  // This key wraps the ring to offset 0 and gives up label 1; forgetting it leaves labels 2 to 10.
  ASSERT_EQ(0, dupe_check(*m));
  EXPECT_EQ(0, dupe_forget(*other));  // not the newest record
  EXPECT_EQ(1, dupe_forget(*m));
  EXPECT_EQ(0, dupe_forget(*m));  // only once
  std::vector<Bytes> want;
  for (int label = 2; label <= 9; ++label) want.push_back(labelled(label, 98));
  want.push_back(labelled(10, 102));
  EXPECT_EQ(records(want), saved());
  EXPECT_EQ(0, dupe_check(*m));  // handled again, not dropped as a duplicate
  EXPECT_EQ(1, dupe_check(*m));

  ASSERT_EQ(1, dupe_init(1024));
  ASSERT_EQ(0, dupe_check(*m));
  ASSERT_EQ(1, dupe_forget(*m));
  EXPECT_EQ(0u, dupe_record_count());
  EXPECT_EQ(0, dupe_check(*m));
}

Bytes key_of(const MailMessage& m) {
  unsigned char key[DUPE_KEY_CAPACITY];
  return Bytes(key, key + dupe_make_key(m, key));
}

// What a toss does at its checkpoints, and what the next run finds after a crash at any point of it.
TEST_F(DupeTableTest, JournalKeepsTheNewKeysOfAStoppedRunUntilTheNextSave) {
  MailMessagePtr m1 = message("ECHO", "2:1/1 1", "One\r");
  MailMessagePtr m2 = message("ECHO", "2:1/1 2", "Two\r");
  MailMessagePtr m3 = message("ECHO", "2:1/1 3", "Three\r");
  MailMessagePtr m4 = message("ECHO", "2:1/1 4", "Four\r");
  const std::string dupes = path("dupes");
  const std::string journal = dupes + DUPE_JOURNAL_SUFFIX;
  write("dupes", records({labelled(1, 10)}));
  ASSERT_EQ(1, dupe_init(4096));
  ASSERT_EQ(1, dupe_load(dupes.c_str()));
  ASSERT_EQ(0, dupe_check(*m1));
  ASSERT_EQ(0, dupe_check(*m2));
  ASSERT_EQ(0, dupe_check(*m3));
  ASSERT_EQ(1, dupe_forget(*m3));  // its handling failed: not journaled either
  ASSERT_EQ(1, dupe_journal(dupes.c_str()));
  EXPECT_EQ(records({key_of(*m1), key_of(*m2)}), read("dupes.jnl"));
  EXPECT_EQ(1, dupe_journal(dupes.c_str()));  // nothing new: nothing written
  EXPECT_EQ(records({key_of(*m1), key_of(*m2)}), read("dupes.jnl"));
  EXPECT_EQ(records({labelled(1, 10)}), read("dupes"));  // the ring file waits for the end of the run

  // Killed in the middle of the next journal write: a torn record follows the whole ones.
  std::ofstream(journal, std::ios::binary | std::ios::app).write("\x30\x00\x41", 3);
  ASSERT_EQ(1, dupe_init(4096));
  ASSERT_EQ(1, dupe_load(dupes.c_str()));
  EXPECT_EQ(3u, dupe_record_count());
  EXPECT_EQ(1, dupe_check(*m1));
  EXPECT_EQ(1, dupe_check(*m2));
  EXPECT_EQ(1, dupe_find(labelled(1, 10).data(), 10));
  ASSERT_EQ(1u, log_.size());
  EXPECT_EQ("Dropping the unfinished end of " + journal, log_[0]);
  ASSERT_EQ(0, dupe_check(*m4));
  ASSERT_EQ(1, dupe_journal(dupes.c_str()));
  EXPECT_EQ(records({key_of(*m1), key_of(*m2), key_of(*m4)}), read("dupes.jnl"));  // the torn bytes are gone

  // The end of the run folds the journal into the ring file and removes it.
  ASSERT_EQ(1, dupe_save(dupes.c_str()));
  EXPECT_EQ(records({labelled(1, 10), key_of(*m1), key_of(*m2), key_of(*m4)}), read("dupes"));
  EXPECT_FALSE(std::filesystem::exists(journal));

  // Killed between replacing the ring file and removing the journal: its keys are not stored twice.
  write("dupes.jnl", records({key_of(*m2)}));
  ASSERT_EQ(1, dupe_init(4096));
  ASSERT_EQ(1, dupe_load(dupes.c_str()));
  EXPECT_EQ(4u, dupe_record_count());

  // A first run that never came to its end has a journal but no ring file yet.
  std::filesystem::remove(dupes);
  ASSERT_EQ(1, dupe_init(4096));
  ASSERT_EQ(1, dupe_load(dupes.c_str()));
  EXPECT_EQ(1, dupe_check(*m2));
}

TEST_F(DupeTableTest, JournalThatCannotBeWrittenKeepsItsKeysForTheNextTry) {
  MailMessagePtr m1 = message("ECHO", "2:1/1 1", "One\r");
  ASSERT_EQ(1, dupe_init(4096));
  ASSERT_EQ(0, dupe_check(*m1));
  {
    FakePlatform fake;
    ScopedPlatform use(fake);
    fake.fail_nth(fake.fail_sync, 1, EIO);
    EXPECT_EQ(0, dupe_journal(path("dupes").c_str()));
  }
  ASSERT_EQ(2u, log_.size());
  EXPECT_EQ("Couldn't save dupe table to " + path("dupes.jnl") + " ", log_[0]);
  ASSERT_EQ(1, dupe_journal(path("dupes").c_str()));
  EXPECT_EQ(records({key_of(*m1)}), read("dupes.jnl"));  // written once, from the start
}

TEST_F(DupeTableTest, BufferBelowOneKilobyteIsRefused) {
  EXPECT_EQ(0, dupe_init(1023));
  EXPECT_EQ(0, dupe_check(*message("ECHO", "", "x")));  // no table: nothing is a duplicate, nothing stored
  EXPECT_EQ(1, dupe_init(1024));
}

}  // namespace
}  // namespace tw
