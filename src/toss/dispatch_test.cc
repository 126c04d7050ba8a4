/*
 * Checks reply-prefix stripping on plain strings, then the BAD area through the echomail fixture:
 * one message is stored and its text read back, another meets an area that cannot store it and
 * must abort the job.
 */
#include "toss/dispatch.h"

#include <gtest/gtest.h>

#include <string>

#include "toss/echomail_fixture.h"

namespace tw {
namespace {

TEST(StripRe, TakesEveryReplyPrefixAndOneBlankAfterEach) {
  const struct {
    const char* subject;
    const char* want;
  } cases[] = {
      {"Re: news", "news"},
      {"RE:news", "news"},
      {"re^2: news", "news"},
      {"Re[3]: news", "news"},
      {"Re: Re^2: Re[4]:news", "news"},
      {"Re:  two blanks", " two blanks"},
      {"Re^22: news", "Re^22: news"},  // one character between "^" and ":" only
      {"Re[12]: news", "Re[12]: news"},
      {"Re^", "Re^"},
      {"Regarding news", "Regarding news"},
      {"", ""},
  };
  // All cases share this line, so a failure prints its subject to tell which one broke.
  for (const auto& c : cases) EXPECT_STREQ(c.want, strip_re(c.subject)) << c.subject;
}

TEST_F(EchoFixture, NetmailInBadCarriesItsAddressesInFront) {
  MailMessagePtr m = msg_new();
  m->dest = addr(2, 5020, 99, 1);
  m->orig = addr(2, 5030, 7);
  m->pkt_orig = addr(2, 5030, 1);
  m->pkt_dest = addr(2, 5020, 1);
  ASSERT_EQ(1, msg_add_line(*m, "Body\r"));
  ASSERT_EQ(1, move_to_bad_area(*m, "No route"));
  // An address given without a point is written with ".0", and each added line ends in "\r" ahead
  // of the body.
  EXPECT_EQ("DEST:2:5020/99.1\rORIG:2:5030/7.0\rPKTORIG:2:5030/1.0\rPKTDEST:2:5020/1.0\rERROR:No route\rBody\r",
            last_bad_text());
  EXPECT_EQ(1u, config_find_area(g_cfg, "BAD")->run_messages);
}

TEST_F(EchoFixture, BadAreaThatCannotStoreStopsTheJob) {
  // A plain file holding the directory's name makes the store fail.
  write("bad", "a file where the area's directory should be");
  MailMessagePtr m = echo_from(addr(2, 5020, 10), "UNKNOWN", {});
  EXPECT_EQ(0, HandleMessage(*m));
  // A failed store must leave the area's count untouched.
  EXPECT_EQ(0u, config_find_area(g_cfg, "BAD")->run_messages);
}

}  // namespace
}  // namespace tw
