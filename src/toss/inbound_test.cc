#include "toss/inbound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/mail_names.h"
#include "base/text.h"

namespace tw {
namespace {

TEST(InboundNames, PacketsBundlesAndBadFilesIgnoringCase) {
  const struct {
    const char* name;
    bool packet, bundle, bad;
  } cases[] = {
      {"0000ABCD.PKT", true, false, false},  {"whatever.pkt", true, false, false},
      {"00001234.MO1", false, true, false},  {"00001234.we0", false, true, false},
      {"0000abcd.Su;", false, true, false},  // the twelfth character is anything
      {"readme.txt", false, false, false},   {"00001234.MX1", false, false, false},
      {"0000123G.MO1", false, false, false}, {"0000abcd.pkt1", false, false, false},
      {"000abcd.pkt", false, false, false},  {"00001234.mo", false, false, false},
      {"x.BAD", false, false, true},         {"0000abcd.pkt.bad", false, false, true},
      {".bad", false, false, false},         {"0000abcd.pkt.bad,1", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.packet, is_packet_name(c.name));
    EXPECT_EQ(c.bundle, is_bundle_name(c.name));
    EXPECT_EQ(c.bad, is_bad_name(c.name));
  }
}

TEST(SortInbound, OldestFirstThenNameIgnoringCase) {
  auto entry = [](const char* name, std::time_t t) {
    DirEntry e;
    copy_bounded(e.name, name);
    e.time = t;
    return e;
  };
  std::vector<DirEntry> v = {entry("0000000c.pkt", 100), entry("0000000B.pkt", 100), entry("0000000a.pkt", 100),
                             entry("00000009.pkt", 200), entry("00000010.pkt", 50)};
  sort_inbound(v);
  std::vector<std::string> got;
  for (const DirEntry& e : v) got.push_back(e.name);
  EXPECT_EQ((std::vector<std::string>{"00000010.pkt", "0000000a.pkt", "0000000B.pkt", "0000000c.pkt", "00000009.pkt"}),
            got);
}

}  // namespace
}  // namespace tw
