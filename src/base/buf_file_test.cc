/*
 * Tests BufFile on real files: line splitting, peek and skip, the choice between buffered and
 * direct reads, switching between reading and writing, and errors that show only at close. Where
 * the calls to the OS matter, a fake platform counts the reads or makes a write fail.
 */
#include "base/buf_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/temp_dir_fixture.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

struct BufFileTest : TempDirTest {
  void SetUp() override { TempDirTest::SetUp(); }
  std::string path(const char* name) { return dir_ + "/" + name; }
  void write(const char* name, const std::string& data) { std::ofstream(path(name), std::ios::binary) << data; }
  std::string read(const char* name) {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Counts the reads that reach the platform, so the buffer rules can be seen.
struct CountingPlatform : FakePlatform {
  // The sizes asked for, not the bytes returned: a fill appears as 5,000 even near the end of the
  // file.
  std::vector<std::size_t> reads;
  long read_file(int fd, void* dest, std::size_t n) override {
    reads.push_back(n);
    return FakePlatform::read_file(fd, dest, n);
  }
};

TEST_F(BufFileTest, GetsSplitsLinesAsStored) {
  write("lines", "one\r\ntwo\nthr\ree\n12345\nlast");
  BufFilePtr f = bf_open(path("lines"), FILE_MODE_READ);
  ASSERT_TRUE(f);
  // Room for five characters and the NUL, so "three" and "12345" fill it and their LF comes as the
  // next line.
  char text[6];
  const char* want[] = {"one\n", "two\n", "three", "\n", "12345", "\n", "last"};
  for (const char* w : want) {
    ASSERT_NE(0u, bf_gets(*f, text, sizeof text));
    EXPECT_STREQ(w, text);
  }
  EXPECT_EQ(0u, bf_gets(*f, text, sizeof text));
  EXPECT_EQ(0u, bf_gets(*f, text, 0));
}

TEST_F(BufFileTest, PeekShowsTheBufferAndSkipMovesThePosition) {
  // 5,004 bytes: the first fill takes "ab" and 4,998 of the x's, which leaves "xxyz" for the
  // second.
  write("data", "ab" + std::string(BUF_FILE_CAPACITY, 'x') + "yz");
  BufFilePtr f = bf_open(path("data"), FILE_MODE_READ);
  ASSERT_NE(nullptr, f);
  ASSERT_EQ('a', bf_getc(*f));
  const unsigned char* data = nullptr;
  ASSERT_EQ(BUF_FILE_CAPACITY - 1, bf_peek(*f, &data));  // the rest of the first fill
  EXPECT_EQ('b', data[0]);
  bf_skip(*f, BUF_FILE_CAPACITY + 10);  // never past what was shown
  EXPECT_EQ(BUF_FILE_CAPACITY, bf_tell(*f));
  ASSERT_EQ(4u, bf_peek(*f, &data));  // the next fill
  EXPECT_EQ("xxyz", std::string(reinterpret_cast<const char*>(data), 4));
  bf_skip(*f, 2);
  EXPECT_EQ('y', bf_getc(*f));
  bf_skip(*f, 1);
  EXPECT_EQ(0u, bf_peek(*f, &data));
  EXPECT_EQ(BUF_FILE_CAPACITY + 4, bf_tell(*f));
}

TEST_F(BufFileTest, LargeReadsBypassTheBuffer) {
  write("big", std::string(20000, 'x'));
  CountingPlatform fake;
  ScopedPlatform use(fake);
  // Declared after the fake and its scope, so the file is closed before either is destroyed.
  BufFilePtr f = bf_open(path("big"), FILE_MODE_READ);
  ASSERT_TRUE(f);
  std::string buf(12000, '\0');
  EXPECT_EQ(12000u, bf_read(*f, buf.data(), 12000));
  ASSERT_EQ(1u, fake.reads.size());  // one direct read of the whole block
  EXPECT_EQ(12000u, fake.reads[0]);

  fake.reads.clear();
  EXPECT_EQ(4000u, bf_read(*f, buf.data(), 4000));  // one fill of 5,000
  // 8,000 bytes were left after the direct read. The fill took 5,000 and 4,000 were used, so 1,000
  // remain; the second fill gets the last 3,000 and 2,000 of them are used.
  EXPECT_EQ(3000u, bf_read(*f, buf.data(), 3000));  // 1,000 from the buffer, 2,000 after one fill
  ASSERT_EQ(2u, fake.reads.size());
  EXPECT_EQ(19000, bf_tell(*f));
}

TEST_F(BufFileTest, WriteThenReadSeesTheBytesAndSeekFromEndOverwrites) {
  BufFilePtr f = bf_open(path("rw"), FILE_MODE_UPDATE);
  ASSERT_TRUE(f);
  ASSERT_EQ(1, bf_puts(*f, std::string(60, 'a').c_str()));
  // The 60 bytes are still pending here; the seek writes them first, so the end is at 60 and two
  // before it is 58.
  EXPECT_EQ(58, bf_seek(*f, -2, 1));
  ASSERT_EQ(1, bf_puts(*f, "zz"));
  EXPECT_EQ(0, bf_seek(*f, 0, -1));
  char head[4] = {};
  // The fill behind this read takes in the whole file, so the OS offset is at 60 while the logical
  // position is 3.
  EXPECT_EQ(3u, bf_read(*f, head, 3));
  EXPECT_STREQ("aaa", head);
  ASSERT_EQ(1, bf_write(*f, "b", 1));  // switching to writing goes back to the logical position
  ASSERT_EQ(1, bf_close_checked(std::move(f)));
  EXPECT_EQ("aaab" + std::string(54, 'a') + "zz", read("rw"));
}

TEST_F(BufFileTest, AWriteErrorIsNeverSuccess) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  BufFilePtr f = bf_open(path("full"), FILE_MODE_CREATE);
  ASSERT_TRUE(f);
  ASSERT_EQ(1, bf_puts(*f, "pending"));  // buffered
  // The text is still in the buffer, so the first write the platform sees is the flush inside the
  // close.
  fake.fail_nth(fake.fail_write, 1, ENOSPC);
  EXPECT_EQ(0, bf_close_checked(std::move(f)));
  // The close of the handle itself succeeds, so the code kept from the failed flush is what the
  // caller finds.
  EXPECT_EQ(ENOSPC, fake.last_error());
}

TEST_F(BufFileTest, ReadModeFailsOnAMissingFileAndCreateTruncates) {
  EXPECT_FALSE(bf_open(path("missing"), FILE_MODE_READ));
  EXPECT_EQ(ENOENT, platform().last_error());
  write("old", "old contents");
  BufFilePtr f = bf_open(path("old"), FILE_MODE_CREATE);
  ASSERT_TRUE(f);
  // Nothing was written, so the file is empty because of the open alone.
  ASSERT_EQ(1, bf_close_checked(std::move(f)));
  EXPECT_EQ("", read("old"));
}

}  // namespace
}  // namespace tw
