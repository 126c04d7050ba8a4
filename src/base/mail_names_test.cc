/*
 * Checks the bundle name rule against accepted and rejected names.
 */
#include "base/mail_names.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(IsBundleName, DayNamesAfterEightHexDigits) {
  for (const char* name : {"0000abcd.mo0", "DEADBEEF.SUx", "01234567.We9", "89abcdef.sa0", "00000000.fr1"})
    EXPECT_TRUE(is_bundle_name(name)) << name;
  // "000abcd.mo01" has the right length, but its dot is the eighth character, not the ninth.
  for (const char* name :
       {"0000abcd.mx0", "0000abcg.mo0", "0000abcd_mo0", "0000abcd.mo", "0000abcd.mo00", "000abcd.mo01", "0000abcd.pkt"})
    EXPECT_FALSE(is_bundle_name(name)) << name;
}

}  // namespace
}  // namespace tw
