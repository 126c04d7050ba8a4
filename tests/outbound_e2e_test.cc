// The outbound through the real binary: packets that the packet writer closed are packed with zip, sent
// unpacked or appended to netmail packets at the end of a run; failures leave them for the next run.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "mb/messagebase.h"
#include "message/message.h"
#include "outbound_e2e_util.h"

namespace tw_e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Two more links for the flavours of flow files: 2:280/5 on hold and 2:280/6 direct.
constexpr const char* MORE_LINKS = "MAXBUNDLESIZE 100\nNODE 2:280/5 ZIP s3cret HOLD\nNODE 2:280/6 ZIP s3cret DIRECT\n";

struct OutboundRun : OutboundNode {
  int scan() { return run("SCAN SETTINGS tarnwick.cfg"); }
  // The one bundle a flow file lists for truncation; empty unless it lists exactly one line of that kind.
  std::string listed_bundle(const std::string& flow) const {
    const std::string text = read_file(flow);
    const std::string prefix = '#' + path("pkt/");
    if (text.rfind(prefix, 0) != 0 || text.back() != '\n' || text.find('\n') != text.size() - 1) return "";
    return text.substr(prefix.size(), text.size() - prefix.size() - 1);
  }
  // A packet's name while it waits in the packet directory for another try.
  static std::string waiting(const std::string& closed) { return closed.substr(0, closed.size() - 6) + "pkttmp"; }
  static std::string echo(unsigned node, const char* text) {
    return packed_message(280, node, "Echo", std::string("AREA:FIDOTEST\r") + text + "\r");
  }
};

TEST_F(OutboundRun, EachFlavourGetsItsFlowFileAndNetmailPacket) {
  write_config("zip -j -q %a %f", MORE_LINKS);
  const struct {
    unsigned node;
    const char* flow;
  } links[] = {{2, ".flo"}, {3, ".clo"}, {5, ".hlo"}, {6, ".dlo"}};
  unsigned long number = 0x20000000;
  std::vector<std::string> packets;
  for (const auto& l : links) packets.push_back(closed(++number, "Echomail", l.node, {echo(l.node, "Hi")}));
  const std::string unpacked = closed(++number, "Echomail", 4, {echo(4, "Plain")});
  const std::string unpacked_name = closed_name(number, "Echomail", 280, 4).substr(0, 8) + ".pkt";
  const struct {
    const char* flavour;
    const char* ext;
  } netmail[] = {{"Normal", ".out"}, {"Hold", ".hut"}, {"Direct", ".dut"}, {"Crash", ".cut"}};
  std::vector<std::string> netmail_packets;
  for (const auto& n : netmail)
    netmail_packets.push_back(closed(++number, n.flavour, 2, {packed_message(280, 2, n.flavour, "Hi\r")}));

  ASSERT_EQ(0, scan());
  EXPECT_TRUE(dir_names(path("new")).empty()) << log();
  for (std::size_t i = 0; i < std::size(links); ++i) {
    SCOPED_TRACE(links[i].flow);
    const std::string bundle = listed_bundle(out(links[i].node, links[i].flow));
    ASSERT_FALSE(bundle.empty()) << read_file(out(links[i].node, links[i].flow));
    const std::string member = closed_name(0x20000001 + i, "Echomail", 280, links[i].node).substr(0, 8) + ".pkt";
    EXPECT_THAT(zip_names(path("pkt/" + bundle)), ElementsAre(member));
    EXPECT_EQ(packets[i], zip_member(path("pkt/" + bundle), member));
  }
  // No packer: the packet itself is listed, to be deleted after sending.
  EXPECT_EQ("^" + path("pkt/" + unpacked_name) + "\n", read_file(out(4, ".flo")));
  EXPECT_EQ(unpacked, read_file(path("pkt/" + unpacked_name)));
  for (std::size_t i = 0; i < std::size(netmail); ++i) {
    SCOPED_TRACE(netmail[i].ext);
    EXPECT_EQ(netmail_packets[i], read_file(out(2, netmail[i].ext)));
  }
  EXPECT_THAT(log(), HasSubstr("Sending unpacked netmail to 2:280/2.0 (Hold)"));
  EXPECT_THAT(log(), HasSubstr("Sending " + closed_name(0x20000005, "Echomail", 280, 4) + " unpacked to 2:280/4.0"));

  // The next run appends to the netmail packet and to the bundle; every file stays listed once.
  const std::string bundle_2 = listed_bundle(out(2, ".flo"));
  const std::string more = packed_message(280, 2, "More", "Again\r");
  closed(0x20000100, "Normal", 2, {more});
  const std::string again = closed(0x20000101, "Echomail", 2, {echo(2, "Again")});
  ASSERT_EQ(0, scan());
  EXPECT_EQ(netmail_packets[0].substr(0, netmail_packets[0].size() - 2) + more + std::string(2, '\0'),
            read_file(out(2, ".out")));
  EXPECT_EQ(bundle_2, listed_bundle(out(2, ".flo")));
  EXPECT_THAT(zip_names(path("pkt/" + bundle_2)), ElementsAre("20000001.pkt", "20000101.pkt"));
  EXPECT_EQ(again, zip_member(path("pkt/" + bundle_2), "20000101.pkt"));
}

TEST_F(OutboundRun, FailingPackerLeavesThePacketForTheNextRun) {
  // The packer writes the bundle and then fails: the packet must not count as packed.
  write_config("zip -j -q %a %f && false");
  const std::string packet = closed(0x30000001, "Echomail", 2, {echo(2, "Once")});
  const std::string waiting_name = waiting(closed_name(0x30000001, "Echomail", 280, 2));
  const std::string waiting = "pkt/" + waiting_name;
  ASSERT_EQ(1, scan());  // a failed pack fails the job
  EXPECT_THAT(log(), HasSubstr("Packer failed: 1"));
  EXPECT_EQ(packet, read_file(path(waiting)));
  EXPECT_FALSE(exists(out(2, ".flo")));

  // A second failure leaves it where it is.
  ASSERT_EQ(1, scan());
  EXPECT_EQ(packet, read_file(path(waiting)));
  EXPECT_FALSE(exists(out(2, ".flo")));

  write_config("zip -j -q %a %f");
  ASSERT_EQ(0, scan());
  EXPECT_THAT(log(), HasSubstr("Found old packet file \"" + waiting_name + "\", retrying..."));
  EXPECT_FALSE(exists(path(waiting)));
  const std::string bundle = listed_bundle(out(2, ".flo"));
  ASSERT_FALSE(bundle.empty()) << read_file(out(2, ".flo"));
  EXPECT_THAT(zip_names(path("pkt/" + bundle)), ElementsAre("30000001.pkt"));
  EXPECT_EQ(packet, zip_member(path("pkt/" + bundle), "30000001.pkt"));
  EXPECT_EQ(std::vector<std::string>{bundle}, bundles());

  // Nothing is left to do: another run changes nothing.
  const std::string flow = read_file(out(2, ".flo"));
  ASSERT_EQ(0, scan());
  EXPECT_EQ(flow, read_file(out(2, ".flo")));
  EXPECT_THAT(zip_names(path("pkt/" + bundle)), ElementsAre("30000001.pkt"));
}

TEST_F(OutboundRun, BundleThatCannotBeListedWaitsInAnOrphanFile) {
  std::filesystem::create_directories(out(2, ".flo"));  // a flow file that cannot be opened
  const std::string packet = closed(0x40000001, "Echomail", 2, {echo(2, "Orphan")});
  ASSERT_EQ(0, scan());
  const std::vector<std::string> made = bundles();
  ASSERT_EQ(1u, made.size()) << log();
  EXPECT_EQ("Normal 2:280/2.0 Truncate\n", read_file(path("pkt/" + made[0] + ".orphan")));

  std::filesystem::remove(out(2, ".flo"));
  ASSERT_EQ(0, scan());
  EXPECT_THAT(log(), HasSubstr("Found orphan file \"" + made[0] + ".orphan\", retrying..."));
  EXPECT_FALSE(exists(path("pkt/" + made[0] + ".orphan")));
  EXPECT_EQ(made[0], listed_bundle(out(2, ".flo")));
  EXPECT_EQ(packet, zip_member(path("pkt/" + made[0]), "40000001.pkt"));
}

// A message written on this system in an echomail area of the *.msg kind: 190-byte header and text.
std::string local_msg(std::uint16_t attributes, const std::string& text) {
  std::string h(190, '\0');
  h.replace(0, 5, "Sysop");
  h.replace(36, 3, "All");
  h.replace(72, 5, "Hello");
  h.replace(144, 19, "31 Dec 26  08:00:00");
  put16(h, 168, 1);    // orig node
  put16(h, 172, 280);  // orig net
  put16(h, 186, attributes);
  return h + text + '\0';
}

TEST_F(OutboundRun, LocalMessagesAreExportedOnceAndMarkedSent) {
  write_config("zip -j -q %a %f", "AREA LOCALECHO 2:280/1 MSG " + path("msg/localecho") + "\n");
  write_file(path("msg/localecho/2.msg"), local_msg(0x0100, "First\r"));   // local
  write_file(path("msg/localecho/3.msg"), local_msg(0x0000, "Tossed\r"));  // came from elsewhere
  write_file(path("msg/localecho/4.msg"), local_msg(0x0108, "Sent\r"));    // local, sent already

  ASSERT_EQ(0, run("SCANAREA localecho SETTINGS tarnwick.cfg"));
  EXPECT_THAT(log(), HasSubstr("Exporting message #2 from \"Sysop\" to \"All\" in LOCALECHO"));
  EXPECT_THAT(log(), Not(HasSubstr("Exporting message #3")));
  EXPECT_THAT(log(), Not(HasSubstr("Exporting message #4")));
  EXPECT_THAT(log(), HasSubstr("1 message exported"));
  EXPECT_THAT(console(), HasSubstr("Scanning area LOCALECHO\n"));
  const std::string msg = read_file(path("msg/localecho/2.msg"));
  ASSERT_GE(msg.size(), 190u);
  EXPECT_EQ(0x0108, static_cast<unsigned char>(msg[186]) | static_cast<unsigned char>(msg[187]) << 8);

  ASSERT_EQ(0, scan());
  EXPECT_THAT(log(), HasSubstr("No messages exported"));
  EXPECT_EQ(1u, occurrences(log(), "Exporting message"));
}

TEST_F(OutboundRun, ScanListStopsAtTheFirstUnknownArea) {
  write_config("zip -j -q %a %f", "AREA LOCALECHO 2:280/1 MSG " + path("msg/localecho") + "\n");
  write_file(path("msg/localecho/2.msg"), local_msg(0x0100, "First\r"));
  write_file(path("areas.lst"), "LOCALECHO\nNOSUCH\nNETMAIL\n");
  ASSERT_EQ(1, run("SCANLIST areas.lst SETTINGS tarnwick.cfg"));
  EXPECT_THAT(log(), HasSubstr("Exporting message #2 from \"Sysop\" to \"All\" in LOCALECHO"));
  EXPECT_THAT(log(), HasSubstr("Unknown area NOSUCH"));
  EXPECT_THAT(console(), Not(HasSubstr("Scanning area NETMAIL")));
  EXPECT_THAT(log(), Not(HasSubstr("message exported")));
}

// A message written on this node into a JAM area, through the program's own JAM layer.
struct JamMessage {
  std::string subject, text;
  tw::NodeAddr dest;  // netmail only
  std::uint16_t attributes = tw::MSG_LOCAL;
};

void write_jam_area(const std::string& tag, int kind, const std::string& jam_path,
                    const std::vector<JamMessage>& messages) {
  using namespace tw;
  log_set_console(false);
  config_init(g_cfg);
  reset_process_flags();
  AkaEntry& aka = g_cfg.akas.append();
  aka.address = NodeAddr{2, 280, 1, 0};
  AreaEntry& area = g_cfg.areas.append();
  copy_bounded(area.tag, tag);
  area.kind = kind;
  area.aka = &aka;
  copy_bounded(area.path, jam_path);
  area.format = mb_find_format("JAM");
  mb_clear_in_use();
  mb_mark_in_use(g_cfg);
  ASSERT_EQ(1, mb_before_run());
  for (const JamMessage& j : messages) {
    MailMessagePtr m = msg_new();
    if (kind == AREA_ECHOMAIL) copy_bounded(m->area, tag);
    copy_bounded(m->from, "Sysop");
    copy_bounded(m->to, "Bob");
    copy_bounded(m->subject, j.subject);
    copy_bounded(m->date, "31 Dec 26  07:00:00");
    m->orig = NodeAddr{2, 280, 1, 0};
    m->dest = j.dest;
    m->attributes = j.attributes;
    ASSERT_EQ(1, msg_add_line(*m, j.text));
    ASSERT_TRUE(area.format->import_message(*m, area).ok());
  }
  mb_after_run(1);
  mb_clear_in_use();
  config_free(g_cfg);
  log_set_console(true);
}

TEST_F(OutboundRun, LocalJamMessagesAreExportedOnceAndMarkedSent) {
  write_config("zip -j -q %a %f", "MAXBUNDLESIZE 100\nAREA JAMECHO 2:280/1 JAM " + path("jam/echo") +
                                      "\nEXPORT 2:280/2\nNETMAIL JAMNET 2:280/1 JAM " + path("jam/net") +
                                      "\nROUTE 2:280/2 2:280/2 2:280/1\n");
  std::filesystem::create_directories(path("jam"));
  write_jam_area("JAMECHO", tw::AREA_ECHOMAIL, path("jam/echo"),
                 {{"Local echo", "Written here\r", {}}, {"Tossed echo", "From a link\r", {}, 0}});
  write_jam_area("JAMNET", tw::AREA_NETMAIL, path("jam/net"),
                 {{"Local net", "For Bob\r", {2, 280, 2, 0}, tw::MSG_LOCAL | tw::MSG_CRASH}});

  ASSERT_EQ(0, scan()) << console();
  EXPECT_THAT(log(), HasSubstr("Exporting message #1 from \"Sysop\" to \"Bob\" in JAMECHO"));
  EXPECT_THAT(log(), HasSubstr("Exporting message #1 from \"Sysop\" to \"Bob\" at 2:280/2\n"));
  EXPECT_THAT(log(), HasSubstr("2 messages exported"));
  const std::string bundle = listed_bundle(out(2, ".flo"));
  ASSERT_FALSE(bundle.empty()) << log();
  const std::vector<std::string> members = zip_names(path("pkt/" + bundle));
  ASSERT_EQ(1u, members.size());
  const std::string echo = zip_member(path("pkt/" + bundle), members[0]);
  EXPECT_THAT(echo, HasSubstr("AREA:JAMECHO\r"));
  EXPECT_THAT(echo, HasSubstr("Written here\r"));
  EXPECT_THAT(echo, Not(HasSubstr("From a link")));  // not written here: never exported
  const std::string netmail = read_file(out(2, ".cut"));
  EXPECT_EQ(1u, occurrences(netmail, "For Bob\r"));

  // Marked sent: the next scan finds nothing, and nothing more goes out.
  ASSERT_EQ(0, scan());
  EXPECT_THAT(log(), HasSubstr("No messages exported"));
  EXPECT_EQ(2u, occurrences(log(), "Exporting message"));
  EXPECT_EQ(netmail, read_file(out(2, ".cut")));
  EXPECT_EQ(members, zip_names(path("pkt/" + bundle)));
}

// The time stamps ("31-Dec-26 13:50:34") of the log's lines that start and end a run.
std::vector<std::string> run_seconds(const std::string& log) {
  std::vector<std::string> seconds;
  for (const char* what : {" Tarnwick v", " Tarnwick end"}) {
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
      seconds.push_back(log.substr(at - 18, 18));
  }
  return seconds;
}

// A toss, another toss and a scan, one after the other as a batch file runs them and all in one second: every
// message reaches every link once, in members whose names differ within each link's bundles, as a receiver
// unpacking them into one directory needs.
TEST_F(OutboundRun, RunsInOneSecondNeverShareAPacketName) {
  write_config("zip -j -q %a %f",
               "MAXBUNDLESIZE 100\nAREA LOCALECHO 2:280/1 MSG " + path("msg/localecho") + "\nEXPORT 2:280/2 2:280/3\n");
  const std::string batch =
      "cd '" + dir_ +
      "' && " TARNWICK_BIN " TOSS SETTINGS tarnwick.cfg && mv stash/b.pkt in/0000000b.pkt && " TARNWICK_BIN
      " TOSS SETTINGS tarnwick.cfg && mv stash/2.msg msg/localecho/ && " TARNWICK_BIN " SCAN SETTINGS tarnwick.cfg";
  // The runs take a few milliseconds each; a batch that happens to cross a second is run again. On a machine
  // too loaded for any batch to fit in one second the checks below still hold, they only test less.
  bool one_second = false;
  for (int attempt = 0; attempt < 20 && !one_second; ++attempt) {
    for (const char* d : {"in", "out", "pkt", "new", "stash", "msg/localecho"}) {
      std::filesystem::remove_all(path(d));
      std::filesystem::create_directories(path(d));
    }
    std::filesystem::remove(path("tarnwick.log"));
    auto echo = [](const char* text) {
      return packed_message(280, 1, "Echo", std::string("AREA:LOCALECHO\r") + text + "\r");
    };
    write_file(path("in/0000000a.pkt"), type2_packet(280, 1, {echo("First")}, "s3cret", 2));
    write_file(path("stash/b.pkt"), type2_packet(280, 1, {echo("Second")}, "s3cret", 2));
    write_file(path("stash/2.msg"), local_msg(0x0100, "Third\r"));
    ASSERT_EQ(0, std::system((batch + " >console.txt 2>&1").c_str())) << console() << log();
    const std::vector<std::string> seconds = run_seconds(log());
    ASSERT_EQ(6u, seconds.size()) << log();
    one_second = std::count(seconds.begin(), seconds.end(), seconds[0]) == 6;
  }
  if (!one_second) std::printf("note: no batch of runs fitted in one second\n");

  const struct {
    unsigned node;
    const char* flow;
    std::vector<std::string> texts;  // what reaches it, each once
  } links[] = {{2, ".flo", {"Third"}}, {3, ".clo", {"First", "Second", "Third"}}};
  for (const auto& l : links) {
    SCOPED_TRACE(l.node);
    std::string flow = read_file(out(l.node, l.flow));
    std::vector<std::string> members;
    std::string packets;
    for (std::size_t start = 0; start < flow.size();) {
      const std::size_t end = flow.find('\n', start);
      ASSERT_EQ('#', flow[start]) << flow;
      const std::string bundle = flow.substr(start + 1, end - start - 1);
      for (const std::string& m : zip_names(bundle)) {
        members.push_back(m);
        packets += zip_member(bundle, m);
      }
      start = end + 1;
    }
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members.end(), std::adjacent_find(members.begin(), members.end())) << ::testing::PrintToString(members);
    for (const std::string& text : l.texts) EXPECT_EQ(1u, occurrences(packets, text + "\r")) << text;
    EXPECT_EQ(l.texts.size(), occurrences(packets, "AREA:LOCALECHO\r"));
  }
}

// A bundle that waited unsent until packet numbers came round again holds a member of the new packet's name:
// the packet takes a new number, and the old member stays as it was.
TEST_F(OutboundRun, APacketNeverReplacesAMemberOfItsNameInTheBundle) {
  const std::string old_packet = type2_packet(280, 2, {echo(2, "Old")}, "s3cret");
  std::filesystem::create_directories(path("old"));
  write_file(path("old/40000001.pkt"), old_packet);
  ASSERT_EQ(0, std::system(
                   ("cd '" + path("old") + "' && zip -q -j '" + path("pkt/0abc0001.su0") + "' 40000001.pkt").c_str()));
  write_file(path("pkt/twindex"), "2:280/2 0abc0001.su0\n");
  const std::string packet = closed(0x40000001, "Echomail", 2, {echo(2, "New")});

  ASSERT_EQ(0, scan()) << log();
  std::vector<std::string> members = zip_names(path("pkt/0abc0001.su0"));
  ASSERT_EQ(2u, members.size()) << log();
  const auto old_member = std::find(members.begin(), members.end(), "40000001.pkt");
  ASSERT_NE(members.end(), old_member);
  EXPECT_EQ(old_packet, zip_member(path("pkt/0abc0001.su0"), *old_member));
  members.erase(old_member);
  EXPECT_EQ(packet, zip_member(path("pkt/0abc0001.su0"), members[0]));
  EXPECT_THAT(log(), HasSubstr("Bundle " + path("pkt/0abc0001.su0") + " holds 40000001.pkt already, renaming "));
}

// A run killed while it packed for a node leaves that node's busy file; the next run sees that the process is
// gone and takes it over, while a mailer's busy file keeps its node waiting.
TEST_F(OutboundRun, BusyFileOfAKilledRunIsTakenOverAndAMailersIsNot) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  char host[256] = "";
  ASSERT_EQ(0, gethostname(host, sizeof host - 1));
  write_file(out(2, ".bsy"), "tarnwick " + std::to_string(gone) + " " + host + "\n");
  write_file(out(3, ".bsy"), "");  // the mailer's
  closed(0x50000001, "Echomail", 2, {echo(2, "To two")});
  const std::string waiting_for_three = closed_name(0x50000002, "Echomail", 280, 3);
  closed(0x50000002, "Echomail", 3, {echo(3, "To three")});

  ASSERT_EQ(0, scan()) << log();
  EXPECT_THAT(log(), HasSubstr("Removed stale busy file " + out(2, ".bsy") + " left by process " +
                               std::to_string(gone) + "\n"));
  EXPECT_FALSE(listed_bundle(out(2, ".flo")).empty()) << log();
  EXPECT_FALSE(exists(out(2, ".bsy")));
  EXPECT_EQ("", read_file(out(3, ".bsy")));
  EXPECT_FALSE(exists(out(3, ".clo")));
  EXPECT_TRUE(exists(path("pkt/" + waiting(waiting_for_three))));
}

// A busy file appears only with its stamp in it: a run killed after writing it under its temporary name and
// before putting it in place leaves nothing that blocks the next run, which runs and packs at once and removes
// those temporary files (the configuration's busy file that a later kill leaves is taken over as stale, as
// always).
TEST_F(OutboundRun, RunKilledBeforeItsBusyFileIsPlacedBlocksNobody) {
  const struct {
    const char* stop;
    std::vector<unsigned> nodes;  // with a packet to pack
    bool config;                  // the configuration's busy file is the one killed before placing
  } cases[] = {
      {"busy-unplaced:1", {2}, true},
      {"busy-unplaced:2", {2}, false},     // the node's, taken alone
      {"busy-unplaced:2", {2, 3}, false},  // both nodes', taken together
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stop) + " nodes " + std::to_string(c.nodes.size()));
    TearDown();
    SetUp();
    unsigned long number = 0x50000000;
    for (unsigned node : c.nodes) closed(++number, "Echomail", node, {echo(node, "Hi")});
    const int killed = run("SCAN SETTINGS tarnwick.cfg", std::string("TW_CRASH_AT=") + c.stop);
    EXPECT_TRUE(killed == 128 + SIGKILL || killed == -1) << killed;
    std::vector<std::string> unplaced;
    if (c.config) unplaced.push_back(path("tarnwick.cfg.busy"));
    for (unsigned node : c.nodes)
      if (!c.config) unplaced.push_back(out(node, ".bsy"));
    const auto leftovers = [&] {
      std::vector<std::string> found;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
        if (e.path().filename().string().find(".tarnwick-") != std::string::npos) found.push_back(e.path());
      }
      std::sort(found.begin(), found.end());
      return found;
    };
    const std::vector<std::string> left = leftovers();
    ASSERT_EQ(unplaced.size(), left.size());
    for (std::size_t i = 0; i < unplaced.size(); ++i) {
      EXPECT_FALSE(exists(unplaced[i]));
      EXPECT_EQ(0u, left[i].rfind(unplaced[i] + ".tarnwick-", 0)) << left[i];
      EXPECT_THAT(read_file(left[i]), testing::StartsWith("tarnwick "));
    }

    ASSERT_EQ(0, scan()) << log();
    EXPECT_THAT(console(), Not(HasSubstr("already in use")));
    EXPECT_THAT(log(), Not(HasSubstr("node is busy")));
    for (unsigned node : c.nodes) {
      EXPECT_THAT(log(), Not(HasSubstr("Removed stale busy file " + out(node, ".bsy"))));
      EXPECT_FALSE(listed_bundle(out(node, node == 3 ? ".clo" : ".flo")).empty()) << log();  // 2:280/3 is crash
      EXPECT_FALSE(exists(out(node, ".bsy")));
    }
    EXPECT_FALSE(exists(path("tarnwick.cfg.busy")));
    EXPECT_EQ(std::vector<std::string>{}, leftovers());
  }
}

// A packer outlives a kill of the run that started it and goes on writing the node's bundle: the node stays
// busy for later runs while that packer lives, and is taken over once it has ended.
TEST_F(OutboundRun, PackerOfAKilledRunKeepsItsNodeBusyUntilItEnds) {
  ASSERT_EQ(0, mkfifo(path("started").c_str(), 0600));
  ASSERT_EQ(0, mkfifo(path("gate").c_str(), 0600));
  // Only the first packer waits at the gate, after saying that it runs.
  write_file(path("hold"), "");
  write_file(path("packer.sh"), "if [ -e '" + path("hold") + "' ]; then rm '" + path("hold") + "'; echo started >'" +
                                    path("started") + "'; read go <'" + path("gate") +
                                    "'; fi\nexec zip -j -q \"$1\" \"$2\"\n");
  write_config("sh " + path("packer.sh") + " %a %f");
  closed(0x50000001, "Echomail", 2, {echo(2, "First")});
  // A failing test still lets a waiting packer go.
  const OpenGate open_gate{path("gate")};
  const pid_t killed = start_run({"SCAN", "SETTINGS", "tarnwick.cfg"});
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(heard_from(path("started"))) << console() << log();
  ASSERT_EQ(0, kill(killed, SIGKILL));
  ASSERT_EQ(killed, waitpid(killed, nullptr, 0));
  const std::string stamp = read_file(out(2, ".bsy"));
  ASSERT_EQ("tarnwick " + std::to_string(killed) + " ", stamp.substr(0, stamp.find(' ', 9) + 1));

  // While the packer lives: the node's packets wait, the other node's go out.
  const std::string second = closed_name(0x50000002, "Echomail", 280, 2);
  closed(0x50000002, "Echomail", 2, {echo(2, "Second")});
  closed(0x50000003, "Echomail", 3, {echo(3, "Third")});
  ASSERT_EQ(0, scan()) << log();
  EXPECT_THAT(log(), Not(HasSubstr("Removed stale busy file " + out(2, ".bsy"))));
  EXPECT_THAT(log(), HasSubstr("Cannot add \"" + path("new/" + second) + "\" to outbound, node is busy...\n"));
  EXPECT_THAT(log(), HasSubstr("Cannot retry packet of an interrupted packing in "));
  EXPECT_EQ(stamp, read_file(out(2, ".bsy")));
  EXPECT_TRUE(exists(path("pkt/" + waiting(second))));
  EXPECT_FALSE(listed_bundle(out(3, ".clo")).empty()) << log();

  // The packer goes on and ends; its lock goes with it.
  {
    std::ofstream gate(path("gate"));
    gate << "go\n";
  }
  const int bsy = ::open(out(2, ".bsy").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, bsy);
  ASSERT_EQ(0, flock(bsy, LOCK_EX));
  ::close(bsy);

  ASSERT_EQ(0, scan()) << log();
  EXPECT_THAT(log(), HasSubstr("Removed stale busy file " + out(2, ".bsy") + " left by process " +
                               std::to_string(killed) + "\n"));
  EXPECT_FALSE(exists(out(2, ".bsy")));
  std::string packets;
  const std::string flow = read_file(out(2, ".flo"));
  for (std::size_t start = 0; start < flow.size();) {
    const std::size_t end = flow.find('\n', start);
    ASSERT_EQ('#', flow[start]) << flow;
    const std::string bundle = flow.substr(start + 1, end - start - 1);
    for (const std::string& m : zip_names(bundle)) packets += zip_member(bundle, m);
    start = end + 1;
  }
  EXPECT_LE(1u, occurrences(packets, "First\r")) << log();
  EXPECT_EQ(1u, occurrences(packets, "Second\r")) << log();
  EXPECT_EQ((std::vector<std::string>{}), dir_names(path("new"))) << log();
  EXPECT_FALSE(exists(path("pkt/" + waiting(second))));
}

}  // namespace
}  // namespace tw_e2e
