/*
 * Sends messages through handle_netmail and checks what they leave behind: messages in the netmail
 * and BAD directories, packets read back, log lines and counters. The fixture starts every test as
 * a tossing job with the AKA 2:280/1, one netmail area, one BAD area and no routes, so a test adds
 * the routes, patterns and switches it needs before it hands over a message. packets() closes the
 * open packets before it reads them, and so is called once the messages of a step have been
 * handled. The bounce test also installs a small nodelist made from g_listed.
 */
#include "netmail/netmail.h"

#include <gmock/gmock.h>

#include "netmail/netmail_fixture.h"
#include "nodelist/nodelist.h"

namespace tw {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The same address that the fixture's netmail() sets as pkt_orig, so answers and bounces go back
// to the system the packet came from.
const NodeAddr SENDER{2, 280, 9, 0};     // where tossed mail comes from
const NodeAddr FAR_NODE{2, 5020, 7, 0};  // somewhere else

// Adds nothing to the fixture; it gives the tests below their suite name.
struct HandleNetmail : NetmailFixture {};

TEST_F(HandleNetmail, MailForThisSystemIsImportedWithZonesFromThePacket) {
  // Both zones are 0 and must come from the packet addresses, which lie in zone 2. Without that
  // step 0:280/1 would not be taken as our AKA.
  MailMessagePtr m = netmail({0, 280, 9, 0}, {0, 280, 1, 0});
  m->attributes = MSG_PRIVATE | MSG_LOCAL;
  ASSERT_EQ(1, handle_netmail(*m));
  const auto got = stored("netmail");
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ((std::array<unsigned, 4>{2, 280, 1, 0}), parts(got[0].dest));  // zone 0 became pkt_dest's zone
  EXPECT_EQ((std::array<unsigned, 4>{2, 280, 9, 0}), parts(got[0].orig));
  // The import has exchanged Local for Sent and left Private as it was.
  EXPECT_EQ(MSG_PRIVATE | MSG_SENT, got[0].attributes);
  // Stored mail gets no Via line; only the routing path adds one.
  EXPECT_EQ("Hello\r", got[0].text);
  EXPECT_EQ(1u, g_run.imported);
  EXPECT_EQ(1u, netmail_area_->run_messages);
  EXPECT_TRUE(packets().empty());
}

// The body "no end" gets its return before it is stored. stored() removes no more than one final
// zero byte, so the return seen below is part of the message.
TEST_F(HandleNetmail, TextWithoutAFinalLineEndGetsOne) {
  MailMessagePtr m = netmail(SENDER, aka_->address, "no end");
  ASSERT_EQ(1, handle_netmail(*m));
  ASSERT_EQ(1u, stored("netmail").size());
  EXPECT_EQ("no end\r", stored("netmail")[0].text);
}

TEST_F(HandleNetmail, EmptyNetmailIsKilledUnlessAllowed) {
  // The blank line is the telling case: its return stands at the start of a line and is not the
  // byte 1, so the message counts as having text.
  const struct {
    const char* what;
    std::string body;
    bool import_empty;
    bool imported;
  } cases[] = {
      {"kludges only", "\x01MSGID: 2:280/9 1234\r\x01PID: x\r", false, false},
      {"no text at all", "", false, false},
      {"one blank line", "\x01MSGID: 2:280/9 1234\r\r", false, true},
      {"kludges only, IMPORTEMPTYNETMAIL", "\x01MSGID: 2:280/9 1234\r", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without the messages of the one before, so the number stored is that of
    // this case alone.
    std::filesystem::remove_all(path("netmail"));
    ASSERT_EQ(1, mb_find_format("MSG")->before_run());
    log_.clear();
    // Assigned rather than combined, so no switch of an earlier case stays on.
    g_cfg.switches = c.import_empty ? CFG_IMPORTEMPTYNETMAIL : 0;
    // Built by hand and not with netmail(), so the text is the body of the case and nothing else.
    MailMessagePtr m = msg_new();
    m->orig = SENDER;
    m->dest = aka_->address;
    copy_bounded(m->from, "Alice");
    ASSERT_EQ(1, msg_add_text(*m, c.body.data(), c.body.size()));
    ASSERT_EQ(1, handle_netmail(*m));
    // The directory may be missing when nothing was stored, so it is looked for before it is
    // listed.
    EXPECT_EQ(c.imported ? 1u : 0u, exists("netmail") ? stored("netmail").size() : 0u);
    // The log line must appear exactly when the message was not imported.
    EXPECT_EQ(!c.imported, logged("Killed empty netmail from Alice at 2:280/9"));
  }
}

TEST_F(HandleNetmail, MailForThisSystemWithoutANetmailAreaGoesToBad) {
  ASSERT_TRUE(g_cfg.areas.remove(netmail_area_));
  // This route would match any destination. That packets() is empty below therefore shows that
  // mail for our AKA goes to BAD before routing is considered.
  add_route("*", "2:280/2");
  MailMessagePtr m = netmail(SENDER, aka_->address);
  ASSERT_EQ(1, handle_netmail(*m));
  const auto bad = stored("bad");
  ASSERT_EQ(1u, bad.size());
  EXPECT_THAT(bad[0].text, HasSubstr("ERROR:No netmail area\r"));
  EXPECT_TRUE(packets().empty());  // not routed away
  EXPECT_EQ(1u, g_run.bad);
}

TEST_F(HandleNetmail, ImportAreaIsFoundByAkaOrByImportLink) {
  AkaEntry& second = g_cfg.akas.append();
  // Makes 2:280/50 an address of ours whose mail belongs in the area with that AKA, not in the
  // first one.
  second.address = {2, 280, 50, 0};
  AreaEntry& other = add_area("OTHER", AREA_NETMAIL, "netmail2");
  other.aka = &second;
  AreaEntry& imported = add_area("IMPORTED", AREA_NETMAIL, "netmail3");
  // 2:280/77 is none of our AKAs, so only this link can bring its mail into the area.
  imported.links.append().address = {2, 280, 77, 0};
  ASSERT_EQ(1, handle_netmail(*netmail(SENDER, {2, 280, 50, 0})));
  ASSERT_EQ(1, handle_netmail(*netmail(SENDER, {2, 280, 77, 0})));
  EXPECT_EQ(1u, stored("netmail2").size());
  EXPECT_EQ(1u, stored("netmail3").size());
  // Neither message may have fallen back to the first netmail area.
  EXPECT_FALSE(exists("netmail") && !stored("netmail").empty());
}

TEST_F(HandleNetmail, NorouteKeepsTossedMailForOthersInTheFirstNetmailArea) {
  add_route("*", "2:280/2");
  // Both switches act on the first message: it is kept although a route exists, and its subject
  // loses both reply marks.
  g_cfg.switches = CFG_NOROUTE | CFG_STRIPRE;
  ASSERT_EQ(1, handle_netmail(*netmail(SENDER, FAR_NODE, "Hi\r", "Bob", "Re: Re^2: Plans")));
  // CFG_NOROUTE works only while tossing, so the same destination now takes the route.
  g_flags.tossing = 0;
  g_flags.scanning = 1;
  ASSERT_EQ(1, handle_netmail(*netmail(SENDER, FAR_NODE)));  // local mail is still routed
  const auto got = stored("netmail");
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(parts(FAR_NODE), parts(got[0].dest));
  EXPECT_EQ("Plans", got[0].subject);
  EXPECT_EQ(1u, packets().size());
  // Scanning was on for the second message only, and that one was routed, so the line must be
  // absent.
  EXPECT_FALSE(logged("Importing message"));  // logged only for scanned mail that is imported
}

TEST_F(HandleNetmail, RoutedMailGoesToTheNextHopWithAViaLine) {
  add_route("2:5020/*", "2:5020/1");
  // A fixed clock and the fixture's UTC time zone make the Via line below exact to the second.
  fake_.clock = 1767268384;  // 2026-01-01 11:53:04 UTC
  MailMessagePtr m = netmail(SENDER, FAR_NODE);
  // Two of the three bits are there to be cleared by route_netmail; Private must survive.
  m->attributes = MSG_PRIVATE | MSG_LOCAL | MSG_KILLSENT;
  ASSERT_EQ(1, handle_netmail(*m));
  const auto sent = packets();
  ASSERT_EQ(1u, sent.size());
  // The packet is for the hop of the route, while the message inside keeps its own destination.
  EXPECT_EQ((std::array<unsigned, 4>{2, 5020, 1, 0}), parts(sent[0].packet_dest));
  EXPECT_EQ(FLAVOUR_NORMAL, sent[0].flavour);
  EXPECT_EQ(MSG_PRIVATE, sent[0].attributes);  // Local and KillSent are not passed on
  // The body comes first and the Via line last. The four spaces before the return belong to the
  // line's format.
  EXPECT_EQ("Hello\r\x01Via 2:280/1 @20260101.115304 Tarnwick/" + std::string(PLATFORM_NAME) + " v1.1    \r",
            sent[0].text);
  EXPECT_TRUE(logged("Routing message to 2:5020/7.0 via 2:5020/1.0"));
  EXPECT_TRUE(logged("Uses this route statement: ROUTE \"2:5020/*.0\" \"2:5020/1.0\" \"2:280/1\""));
  EXPECT_EQ(1u, g_run.routed);
}

TEST_F(HandleNetmail, MailWithoutRouteGoesToBad) {
  add_route("2:5020/*", "2:5020/1");
  // Zone 1 is outside the only route, so find_route has nothing to offer.
  MailMessagePtr m = netmail(SENDER, {1, 100, 1, 0});
  ASSERT_EQ(1, handle_netmail(*m));
  EXPECT_TRUE(logged("No routing configured for 1:100/1.0 - message lost"));
  ASSERT_EQ(1u, stored("bad").size());
  // Text put in front of the stored message records both addresses, and the reason for the move
  // stands in an ERROR line.
  EXPECT_THAT(stored("bad")[0].text, StartsWith("DEST:1:100/1.0\rORIG:2:280/9.0\r"));
  EXPECT_THAT(stored("bad")[0].text, HasSubstr("ERROR:No routing for destination node\r"));
  EXPECT_TRUE(packets().empty());
}

TEST_F(HandleNetmail, FlavourComesFromTheAttributesAndTheJob) {
  add_route("*", "2:280/2");
  // The first row follows the route to 2:280/2, because tossing removes the Crash bit before the
  // flavour is chosen. The local rows keep their bits and pass the route by; of the two with a
  // point, crash mail is sent to the boss and held mail keeps the point.
  const struct {
    const char* what;
    bool tossing;
    std::uint16_t attributes;
    NodeAddr dest;
    unsigned flavour;
    NodeAddr next_hop;
  } cases[] = {
      {"crash in transit loses the bit", true, MSG_CRASH, FAR_NODE, FLAVOUR_NORMAL, {2, 280, 2, 0}},
      {"local crash goes directly", false, MSG_CRASH, FAR_NODE, FLAVOUR_CRASH, FAR_NODE},
      {"local hold wins over crash", false, MSG_CRASH | MSG_HOLD, FAR_NODE, FLAVOUR_HOLD, FAR_NODE},
      {"local crash to a point goes to its boss", false, MSG_CRASH, {2, 5020, 7, 3}, FLAVOUR_CRASH, FAR_NODE},
      {"local hold to a point stays with the point", false, MSG_HOLD, {2, 5020, 7, 3}, FLAVOUR_HOLD, {2, 5020, 7, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the open packets and the files of the previous case, so that exactly one packet
    // message is read back.
    free_open_packets();
    std::filesystem::remove_all(path("new"));
    std::filesystem::create_directory(path("new"));
    g_flags.tossing = c.tossing;
    // The two jobs exclude each other here: a case that is not tossed is scanned.
    g_flags.scanning = !c.tossing;
    MailMessagePtr m = netmail(SENDER, c.dest);
    m->attributes = c.attributes;
    ASSERT_EQ(1, handle_netmail(*m));
    const auto sent = packets();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(c.flavour, sent[0].flavour);
    EXPECT_EQ(parts(c.next_hop), parts(sent[0].packet_dest));
  }
  // Both lines come from rows handled earlier; log_ is not cleared inside the loop, so they are
  // still there.
  EXPECT_TRUE(logged("Cannot send Crash to a point, sending to 2:5020/7.0 instead"));
  EXPECT_TRUE(logged("Sending message directly to 2:5020/7.0"));
}

TEST_F(HandleNetmail, LaterChangeLineDecides) {
  add_route("*", "2:280/2");
  // Two entries select the same hop and the same flavour, and the Hold appended last must win over
  // Crash.
  for (std::uint8_t flavour : {FLAVOUR_CRASH, FLAVOUR_HOLD}) {
    ChangeEntry& c = g_cfg.changes.append();
    c.normal = 1;
    // Names the hop of the route, not FAR_NODE, because CHANGE lines are compared with the next
    // hop.
    ASSERT_EQ(1, pattern_parse("2:280/2", c.pattern));
    c.flavour = flavour;
  }
  ChangeEntry& other = g_cfg.changes.append();  // selects another flavour: no effect
  other.crash = 1;
  ASSERT_EQ(1, pattern_parse("*", other.pattern));
  other.flavour = FLAVOUR_DIRECT;
  ASSERT_EQ(1, handle_netmail(*netmail(SENDER, FAR_NODE)));
  const auto sent = packets();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(FLAVOUR_HOLD, sent[0].flavour);
  // The change is reported once, from the first flavour to the last, without a step through Crash.
  EXPECT_TRUE(logged("Changed priority for netmail to 2:280/2.0 from Normal to Hold"));
}

TEST_F(HandleNetmail, LoopmailIsLoggedAndStillRouted) {
  add_route("*", "2:280/2");
  // Bears our AKA and our program name, as if the message had passed through here before.
  const std::string body = "Hi\r\x01Via 2:280/1 @20251231.120000 Tarnwick/Linux v1.1\r";
  // The same message runs in both modes, and nothing removes the first packet, so two messages are
  // expected after the loop.
  for (int mode : {LOOP_LOG, LOOP_LOG_BAD}) {
    SCOPED_TRACE(mode);
    g_cfg.loop_mode = static_cast<std::int16_t>(mode);
    log_.clear();
    ASSERT_EQ(1, handle_netmail(*netmail(SENDER, FAR_NODE, body)));
    EXPECT_TRUE(logged("Possible loopmail detected: Received from 2:280/9.0, to 2:5020/7.0"));
  }
  EXPECT_EQ(2u, packets().size());
  const auto bad = stored("bad");
  ASSERT_EQ(1u, bad.size());  // only with LOG+BAD
  EXPECT_THAT(bad[0].text, HasSubstr("ERROR:Possible loopmail\r"));
  // The byte 1 in front of the kludge has become a visible "@" in the copy.
  EXPECT_THAT(bad[0].text, HasSubstr("@Via 2:280/1 @20251231.120000 Tarnwick/Linux v1.1\r"));
  // The body line is left out of the copy, although the routed message still has it.
  EXPECT_THAT(bad[0].text, Not(HasSubstr("Hi\r")));
}

TEST_F(HandleNetmail, ViaLinesThatShowNoLoop) {
  add_route("*", "2:280/2");
  g_cfg.loop_mode = LOOP_LOG;
  // Each text lacks one thing that marks a Via line as ours: the program, the address, the zone or
  // the leading byte 1.
  const char* bodies[] = {
      "\x01Via 2:280/1 @20251231.120000 OtherProgram 1.0\r",     // not ours
      "\x01Via 2:280/5 @20251231.120000 Tarnwick/Linux v1.1\r",  // ours, but another system's address
      "\x01Via 280/1 @20251231.120000 Tarnwick/Linux v1.1\r",    // no zone
      "Via 2:280/1 Tarnwick\r",                                  // not a kludge
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    ASSERT_EQ(1, handle_netmail(*netmail(SENDER, FAR_NODE, body)));
  }
  // Searches for a part of the line, so a loop report for any of the four messages would be found,
  // whatever its addresses.
  EXPECT_FALSE(logged_part("Possible loopmail"));
}

// A nodelist that lists only the nodes it is given.
struct ListedNodes final : NodelistLookup {
  // The bounce check only asks whether a lookup is set; whether a node exists is answered by
  // listed_exists through the format.
  long region_of(const NodeAddr&) override { return -1; }
  long hub_of(const NodeAddr&) override { return -1; }
};
// Global because the format holds plain function pointers, and those cannot carry a list with
// them. A test fills it before it sends mail.
std::vector<NodeAddr> g_listed;
// Compares all four parts, so a point is unknown unless it is listed itself. Mail to a point of a
// listed node passes only because bounce_reason asks for the boss.
int listed_exists(const NodeAddr& a) {
  return std::any_of(g_listed.begin(), g_listed.end(), [&](const NodeAddr& l) { return parts(l) == parts(a); });
}
long not_listed(const NodeAddr&) { return -1; }
const NodelistFormat LISTED_FORMAT = {"TEST", "test", nullptr, nullptr, listed_exists, not_listed, not_listed};

TEST_F(HandleNetmail, UnlistedNodeUnderABouncePatternIsBouncedToItsSender) {
  // Must live until the test ends, since its address is registered; TearDown sets the registered
  // lookup back to null.
  ListedNodes lookup;
  set_nodelist_lookup(&lookup);
  g_cfg.nodelist_format = &LISTED_FORMAT;
  g_listed = {FAR_NODE};
  // Covers points too, so 2:5020/7.4 does reach the nodelist check and is let through by its
  // listed boss.
  add_pattern(g_cfg.bounce_patterns, "2:5020/*.*");
  add_route("2:5020/*.*", "2:5020/1");
  // Carries the bounce back to 2:280/9, and the message for 2:280/55 as well.
  add_route("2:280/*", "2:280/9");
  ASSERT_EQ(1, handle_netmail(*netmail(SENDER, {2, 5020, 8, 0})));  // unlisted
  ASSERT_EQ(1, handle_netmail(*netmail(SENDER, {2, 5020, 7, 4})));  // a point of a listed node
  ASSERT_EQ(1, handle_netmail(*netmail(SENDER, {2, 280, 55, 0})));  // no bounce pattern
  EXPECT_TRUE(logged("Bounced message from 2:280/9.0 to 2:5020/8.0 -- not in nodelist"));
  const auto sent = packets();
  // One bounce and the two messages that were allowed on; the refused original is not among them.
  ASSERT_EQ(3u, sent.size());
  std::vector<SentMessage> bounces;
  // Picked by subject, because packets are read in file-name order and not in the order of
  // handling.
  for (const SentMessage& s : sent) {
    if (s.subject == "Bounced message") bounces.push_back(s);
  }
  ASSERT_EQ(1u, bounces.size());
  EXPECT_EQ(parts(SENDER), parts(bounces[0].dest));
  EXPECT_EQ(parts(aka_->address), parts(bounces[0].orig));
  EXPECT_EQ("Alice", bounces[0].to);
  EXPECT_EQ("Joe Sysop", bounces[0].from);
  EXPECT_THAT(bounces[0].body(),
              StartsWith("Warning! Your message has been bounced because the node 2:5020/8 doesn't exist in the "
                         "nodelist.\r\rThis is the message that was bounced:\r\r"));
}

TEST_F(HandleNetmail, UnknownPointOfThisSystemIsBounced) {
  g_cfg.switches = CFG_BOUNCEPOINTS;
  add_route("*", "2:280/9");
  // Makes point 5 a configured node, while point 6 of the same boss stays unknown.
  add_node({2, 280, 1, 5});
  ASSERT_EQ(1, handle_netmail(*netmail(SENDER, {2, 280, 1, 6})));
  ASSERT_EQ(1, handle_netmail(*netmail(SENDER, {2, 280, 1, 5})));  // a configured point
  EXPECT_TRUE(logged("Bounced message from 2:280/9.0 to 2:280/1.6 -- unknown point"));
  const auto sent = packets();
  // The bounce for point 6 and the routed message for point 5. No nodelist is set in this test, so
  // the switch alone causes the bounce.
  ASSERT_EQ(2u, sent.size());
  const auto bounce = std::find_if(sent.begin(), sent.end(), [](auto& s) { return s.subject == "Bounced message"; });
  ASSERT_NE(sent.end(), bounce);
  EXPECT_THAT(bounce->body(),
              StartsWith("Warning! Your message has been bounced because the point 2:280/1.6 doesn't exist.\r\r"));
}

TEST_F(HandleNetmail, RemapNodeGivesANewDestinationWithNewKludges) {
  RemapNodeEntry& r = g_cfg.remap_nodes.append();
  // A point of our own AKA. Its mail leaves for zone 1 and must not be held back as mail for this
  // system.
  ASSERT_EQ(1, pattern_parse("2:280/1.7", r.pattern));
  ASSERT_EQ(1, pattern_parse_dest("1:100/1.3", r.dest));
  add_route("1:*", "1:100/1");
  MailMessagePtr m = netmail(SENDER, {2, 280, 1, 7}, "\x01MSGID: 2:280/9 abcd\rText\r");
  ASSERT_EQ(1, handle_netmail(*m));
  EXPECT_TRUE(logged("Remapped message to 2:280/1.7 to 1:100/1.3"));
  const auto sent = packets();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ((std::array<unsigned, 4>{1, 100, 1, 3}), parts(sent[0].dest));
  EXPECT_EQ("Bob", sent[0].to);
  // Shows the rebuilt order: the new TOPT and INTL, the old MSGID and body, the remap note, and
  // then the Via line that routing adds. INTL names both nodes without their points, so point 3 is
  // found only in TOPT.
  EXPECT_THAT(sent[0].text, StartsWith("\x01TOPT 3\r\x01INTL 1:100/1 2:280/9\r\x01MSGID: 2:280/9 abcd\rText\r"
                                       "\x01Remapped to 1:100/1.3 at 2:280/1.0\r\x01Via 2:280/1 @"));
  // The kludge for the old point 7 must be gone, or the text would name two points.
  EXPECT_THAT(sent[0].text, Not(HasSubstr("TOPT 7")));
}

TEST_F(HandleNetmail, RemapByNameSendsMailForThisSystemOn) {
  RemapEntry& r = g_cfg.remaps.append();
  // Matches "BOB SMITH", so case does not count, "?" stands for the O and "*" for the rest.
  copy_bounded(r.name_pattern, "b?b*");
  copy_bounded(r.new_name, "Robert");
  ASSERT_EQ(1, pattern_parse_dest("2:5020/7", r.dest));
  RemapEntry& keep = g_cfg.remaps.append();  // only the first match counts
  copy_bounded(keep.name_pattern, "*");
  copy_bounded(keep.new_name, "Nobody");
  ASSERT_EQ(1, pattern_parse_dest("2:5020/8", keep.dest));
  add_route("*", "2:5020/1");
  // Sent to our AKA, because name remaps are tried only for mail addressed to this system.
  ASSERT_EQ(1, handle_netmail(*netmail(SENDER, aka_->address, "Hi\r", "BOB SMITH")));
  EXPECT_TRUE(logged("Remapped message to BOB SMITH to Robert at 2:5020/7.0"));
  const auto sent = packets();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("Robert", sent[0].to);
  EXPECT_EQ(parts(FAR_NODE), parts(sent[0].dest));
  // After the remap the destination is no longer ours, so the message is routed and not stored as
  // well.
  EXPECT_TRUE(stored("netmail").empty());
}

TEST_F(HandleNetmail, AreafixGetsItsMailUnlessGeneratedAndImportOnlyWhenAsked) {
  copy_bounded(g_cfg.areafix_names.append().name, "AreaFix");
  MailMessagePtr generated = netmail(SENDER, aka_->address, "Reply\r", "areafix");
  // Marks the message as written by this system. Its addressee differs from the configured name
  // only in case, so without this mark AreaFix would take it.
  generated->generated = 1;
  ASSERT_EQ(1, handle_netmail(*generated));
  ASSERT_EQ(1u, stored("netmail").size());  // not handed to AreaFix: imported as any mail for us
  EXPECT_FALSE(logged_part("AreaFix: Request from"));

  add_route("*", "2:280/9");  // AreaFix answers through it
  ASSERT_EQ(1, handle_netmail(*netmail(SENDER, aka_->address, "%LIST\r", "AREAFIX", "password")));
  EXPECT_TRUE(logged_part("AreaFix: Unknown node"));
  EXPECT_EQ(1u, stored("netmail").size());  // AreaFix took it
  // The answer reaches a packet through the route added above; the request itself leaves nothing
  // in the netmail area.
  const auto answers = packets();
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ("AreaFix response", answers[0].subject);
  EXPECT_EQ(parts(SENDER), parts(answers[0].dest));
  EXPECT_THAT(answers[0].text, HasSubstr("Sorry, your node is not configured here."));

  // Now the request is handled and stored too, which raises the number in the area from one to
  // two.
  g_cfg.switches = CFG_IMPORTAREAFIX;
  ASSERT_EQ(1, handle_netmail(*netmail(SENDER, aka_->address, "%LIST\r", "AreaFix")));
  EXPECT_EQ(2u, stored("netmail").size());
}

TEST_F(HandleNetmail, ReceiptRequestIsAnsweredAndTheReceiptAsksForNone) {
  g_cfg.switches = CFG_ANSWERRECEIPT;
  add_route("*", "2:280/9");
  MailMessagePtr m = netmail(SENDER, aka_->address, "Hi\r", "Sysop", "Question");
  // With this bit and the switch both set, import_netmail sends a receipt after it has stored the
  // message.
  m->attributes = MSG_RECEIPTREQ;
  ASSERT_EQ(1, handle_netmail(*m));
  EXPECT_TRUE(logged("Answering to a receipt request"));
  ASSERT_EQ(1u, stored("netmail").size());
  const auto sent = packets();
  // Only the receipt is in a packet; the message that asked for it stays in the netmail area.
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("Receipt", sent[0].subject);
  // The exact comparison shows that the receipt does not carry the request bit itself, so it asks
  // for no receipt in return.
  EXPECT_EQ(MSG_PRIVATE | MSG_ISRECEIPT, sent[0].attributes);
  EXPECT_EQ(parts(SENDER), parts(sent[0].dest));
  EXPECT_THAT(sent[0].text, HasSubstr("Your message to Sysop dated 01 Jan 26  00:00:00 with the subject "
                                      "\"Question\" has reached its final destination. "));
}

TEST_F(HandleNetmail, AuditRequestInTransitIsAnswered) {
  g_cfg.switches = CFG_ANSWERAUDIT;
  // Two routes, because two messages leave: this one takes the original on and the next takes the
  // audit back to the sender.
  add_route("2:5020/*", "2:5020/1");
  add_route("2:280/*", "2:280/9");
  MailMessagePtr m = netmail(SENDER, FAR_NODE, "Hi\r", "Bob", "Track me");
  // Survives the clearing of attributes in route_netmail, which is why send_routed can still see
  // the request after the write.
  m->attributes = MSG_AUDITREQ;
  ASSERT_EQ(1, handle_netmail(*m));
  EXPECT_TRUE(logged("Answering to an audit request"));
  const auto sent = packets();
  // The original and the audit; an audit is sent in addition to the delivery and does not replace
  // it.
  ASSERT_EQ(2u, sent.size());
  const auto audit = std::find_if(sent.begin(), sent.end(), [](auto& s) { return s.subject == "Audit"; });
  ASSERT_NE(sent.end(), audit);
  EXPECT_EQ(parts(SENDER), parts(audit->dest));
  EXPECT_EQ(parts(SENDER), parts(audit->packet_dest));
  // The text names the hop 2:5020/1.0 that got the packet, not the final destination 2:5020/7.
  EXPECT_THAT(audit->text, HasSubstr("Your message to Bob dated 01 Jan 26  00:00:00 with the subject \"Track me\" "
                                     "has just been routed to 2:5020/1.0 by this system.\r\r"));
}

}  // namespace
}  // namespace tw
