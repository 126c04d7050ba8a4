/*
 * Checks the lookup of a member name in a zip file and the CRC-32 helper beside it. zip_of builds
 * an archive in memory, the fixture stores it in a temporary directory, and find passes its path
 * to zip_find_member. The expected answers are 1 for a member that is there, 0 for one that is
 * not, and -1 for a file that cannot be read as a zip.
 */
#include "outbound/zip_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/temp_dir_fixture.h"

namespace tw {
namespace {

std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; }
std::string le32(unsigned long v) { return le16(v & 0xFFFF) + le16(v >> 16 & 0xFFFF); }

// A zip file of empty stored members, built field by field: local headers, the central directory, the end
// record and its comment.
std::string zip_of(const std::vector<std::string>& names, const std::string& comment = "") {
  std::string local, central;
  for (const std::string& n : names) {
    // Taken before the append, so it is where this member's local header starts: 0 for the first
    // and 30 + 12 = 42 for the second when the first name has 12 characters.
    const unsigned long offset = local.size();
    local += le32(0x04034b50) + le16(10) + le16(0) + le16(0) + le32(0) + le32(0) + le32(0) + le32(0) + le16(n.size()) +
             le16(0) + n;
    central += le32(0x02014b50) + le16(20) + le16(10) + le16(0) + le16(0) + le32(0) + le32(0) + le32(0) + le32(0) +
               le16(n.size()) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0) + le32(offset) + n;
  }
  const std::string end = le32(0x06054b50) + le16(0) + le16(0) + le16(names.size()) + le16(names.size()) +
                          le32(central.size()) + le32(local.size()) + le16(comment.size()) + comment;
  return local + central + end;
}

int find(const std::string& zip, std::string_view name) {
  ZipMember m;
  return zip_find_member(zip, name, m);
}

using ZipHoldsMember = TempDirTest;

TEST_F(ZipHoldsMember, FindsNamesInTheCentralDirectoryIgnoringCase) {
  // The comment holds the four bytes that open an end record, so a search from the end of the file
  // meets them before the real record.
  write("b.zip", zip_of({"40000001.pkt", "4000000A.PKT"}, "a comment PK\x05\x06 with a false signature"));
  EXPECT_EQ(1, find(path("b.zip"), "40000001.pkt"));
  EXPECT_EQ(1, find(path("b.zip"), "4000000a.pkt"));
  EXPECT_EQ(0, find(path("b.zip"), "40000002.pkt"));
  // A mere prefix of a stored name must not match.
  EXPECT_EQ(0, find(path("b.zip"), "40000001.pk"));
  write("empty.zip", zip_of({}));
  EXPECT_EQ(0, find(path("empty.zip"), "40000001.pkt"));
}

TEST(ZipCrc32, IsTheCrcThatZipKeeps) {
  EXPECT_EQ(0xCBF43926u, zip_crc32("123456789", 9));  // the check value of CRC-32
  // The third argument carries on from the CRC of the bytes before, so two pieces give the same
  // value as the whole.
  EXPECT_EQ(0xCBF43926u, zip_crc32("6789", 4, zip_crc32("12345", 5)));
  EXPECT_EQ(0u, zip_crc32("", 0));
}

TEST_F(ZipHoldsMember, WhatIsNoSoundZipCannotBeTold) {
  // This archive is 42 bytes of local header, 58 of directory and 22 of end record. The last case
  // cuts out the 58, so the end record still places a directory at 42 to 100 in a file of only 64
  // bytes.
  const std::string good = zip_of({"40000001.pkt"});
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no zip", std::string(100, 'x')},
      {"too short", "PK"},
      {"end record cut off", good.substr(0, good.size() - 1)},
      {"directory past the end", good.substr(0, 30 + 12) + good.substr(30 + 12 + 46 + 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("b.zip", c.bytes);
    EXPECT_EQ(-1, find(path("b.zip"), "40000001.pkt"));
  }
  EXPECT_EQ(-1, find(path("missing.zip"), "40000001.pkt"));
}

}  // namespace
}  // namespace tw
