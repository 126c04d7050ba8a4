/*
 * Checks the format table and its run hooks against a real directory. The hook test stores and
 * scans one local message twice, with MSG first unmarked and then marked, and tells from the
 * highwater file whether the end hook ran. The in-use flags outlive a test, so it clears them
 * before each pass and at the end.
 */
#include "mb/messagebase.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "config/node_fixture.h"
#include "mb/msg_base.h"
#include "message/message.h"

namespace tw {
namespace {

TEST(MessagebaseFormats, TableOrderAndLookupIgnoringCase) {
  const MessagebaseFormat* table = messagebase_formats();
  ASSERT_STREQ("MSG", table[0].name);
  EXPECT_STREQ("Standard *.msg messagebase as specified in FTS-1", table[0].description);
  ASSERT_STREQ("JAM", table[1].name);
  EXPECT_STREQ("JAM Messagebase", table[1].description);
  EXPECT_EQ(nullptr, table[2].name);
  // The very table entry must come back, since in-use flags are found by address.
  EXPECT_EQ(&table[0], mb_find_format("msg"));
  EXPECT_EQ(&table[1], mb_find_format("Jam"));
  EXPECT_EQ(nullptr, mb_find_format("SQUISH"));
  for (const MessagebaseFormat* f = table; f->name; ++f) EXPECT_NE(nullptr, f->import_message) << f->name;
}

// Only formats that a configured area uses get the run hooks; the *.msg hooks run through the table.
using MessagebaseRunHooks = NodeFixture;

TEST_F(MessagebaseRunHooks, ReachOnlyFormatsInUse) {
  const std::string& dir = dir_;
  // Without this switch the end hook writes no 1.msg, even for a marked format.
  g_cfg.msg_switches = CFG_MSG_HIGHWATER;
  AreaEntry& area = g_cfg.areas.append();
  copy_bounded(area.tag, "ECHO");
  area.kind = AREA_ECHOMAIL;
  copy_bounded(area.path, dir + "/echo");
  area.format = mb_find_format("MSG");

  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured);
    mb_clear_in_use();
    if (configured) mb_mark_in_use(g_cfg);
    EXPECT_EQ(configured, mb_in_use(mb_find_format("MSG")));
    EXPECT_FALSE(mb_in_use(mb_find_format("JAM")));
    // In the second pass this drops the area state left by the first, whose directory is gone.
    ASSERT_EQ(1, mb_before_run());
    MailMessagePtr m = msg_new();
    copy_bounded(m->area, "ECHO");
    // A scan hands over only local messages not yet sent.
    m->attributes = MSG_LOCAL;
    ASSERT_TRUE(area.format->import_message(*m, area).ok());
    int handled = 0;
    ASSERT_EQ(1, area.format->scan_area(area, [&handled](MailMessage&) { return ++handled; }));
    EXPECT_EQ(1, handled);
    mb_after_run(1);  // stores the highwater mark of the scan only when the format's end hook runs
    // The message itself becomes 2.msg, as numbering starts above 1.
    EXPECT_EQ(configured, std::filesystem::exists(dir + "/echo/1.msg"));
    std::filesystem::remove_all(dir + "/echo");
  }
  mb_clear_in_use();
}

}  // namespace
}  // namespace tw
