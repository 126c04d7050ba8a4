// Tossing as a sysop's scheduler runs it: zip bundles and packets from linked nodes in the inbound of a node
// with three links and *.msg areas, through the real binary and the real zip and unzip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "outbound/bundles.h"
#include "outbound_e2e_util.h"
#include "packet_maker.h"

namespace tw_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tw::NodeAddr;
using tw_tools::EchoPlan;
using tw_tools::PacketPlan;

const NodeAddr US{2, 280, 1, 0};
const NodeAddr UPLINK{2, 280, 2, 0};
const NodeAddr DOWN3{2, 280, 3, 0};

void need_zip() { ASSERT_TRUE(installed("command -v zip && command -v unzip", "zip unzip")); }

EchoPlan echo(const std::string& area, const std::string& msgid, const std::string& body = "Hello.\r") {
  return tw_tools::uplink_echo(area, msgid, body);
}

// One message as it went out in a packet, read straight from the bytes.
struct OutMessage {
  unsigned dest_net = 0, dest_node = 0;  // of the packet
  std::string area, seenby, path;        // the SEEN-BY and PATH lines, joined by "|"
  std::string subject;
};

std::vector<OutMessage> read_out_packet(const std::string& data) {
  std::vector<OutMessage> out;
  if (data.size() < 58) return out;
  auto word = [&](std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(data.data()) + at;
    return static_cast<unsigned>(b[0] | b[1] << 8);
  };
  const unsigned net = word(22), node = word(2);
  std::size_t at = 58;
  auto text = [&]() {
    const std::size_t end = data.find('\0', at);
    std::string s = data.substr(at, end - at);
    at = end + 1;
    return s;
  };
  while (at + 14 <= data.size() && word(at) == 2) {
    at += 14;
    OutMessage m{net, node, "", "", "", ""};
    text();  // date
    text();  // to
    text();  // from
    m.subject = text();
    std::string body = text();
    std::size_t line_start = 0;
    while (line_start < body.size()) {
      std::size_t end = body.find('\r', line_start);
      if (end == std::string::npos) end = body.size();
      const std::string line = body.substr(line_start, end - line_start);
      if (line.rfind("AREA:", 0) == 0) m.area = line.substr(5);
      if (line.rfind("SEEN-BY: ", 0) == 0) m.seenby += (m.seenby.empty() ? "" : "|") + line.substr(9);
      if (line.rfind("\x01PATH: ", 0) == 0) m.path += (m.path.empty() ? "" : "|") + line.substr(7);
      line_start = end + 1;
    }
    out.push_back(m);
  }
  return out;
}

struct TossEndToEnd : NodeDir {
  void SetUp() override {
    NodeDir::SetUp();
    need_zip();
    copy_from(TW_TEST_DATA "/node_toss");
    for (const char* d : {"in", "out", "msg/bad", "msg/fidotest", "msg/news"})
      std::filesystem::create_directories(path(d));
  }
  // A packet in the node directory (name relative to it) from the uplink unless said otherwise.
  void packet(const std::string& name, std::vector<EchoPlan> messages, const NodeAddr& from = UPLINK,
              const std::string& password = "upl1nk", const NodeAddr& to = US) {
    const PacketPlan plan{from, to, password, std::move(messages)};
    ASSERT_EQ("", tw_tools::make_packet(plan, path(name)));
  }
  // Zips the packets (names relative to the node directory) into the bundle and removes them.
  void bundle(const std::string& name, const std::vector<std::string>& packets) {
    std::string cmd = "cd ";
    cmd.append(tw::shell_quote(dir_)).append(" && zip -j -q -m ").append(tw::shell_quote(name));
    for (const std::string& p : packets) cmd.append(" ").append(tw::shell_quote(p));
    ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
  }
  std::vector<std::string> inbound() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path("in"))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every message in the packets of the outbound, the packed ones unzipped.
  std::vector<OutMessage> outbound_messages() {
    const std::string unpacked = path("unpacked");
    std::filesystem::remove_all(unpacked);
    std::filesystem::create_directories(unpacked);
    std::vector<OutMessage> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path("out"))) {
      const std::string name = e.path().filename();
      const bool closed = name.size() > 7 && name.substr(name.size() - 7) == ".newpkt";  // not packed yet
      if (closed || (name.size() == 12 && name.substr(8, 4) == ".pkt")) {
        for (const OutMessage& m : read_out_packet(read_file(e.path()))) all.push_back(m);
      } else if (tw::is_bundle_name(name.c_str())) {
        const std::string cmd =
            "unzip -o -q " + tw::shell_quote(e.path().string()) + " -d " + tw::shell_quote(unpacked);
        EXPECT_EQ(0, std::system(cmd.c_str()));
      }
    }
    for (const auto& e : std::filesystem::directory_iterator(unpacked))
      for (const OutMessage& m : read_out_packet(read_file(e.path()))) all.push_back(m);
    return all;
  }
  std::size_t messages_in(const std::string& area_dir) const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(path(area_dir))) n += e.path().extension() == ".msg";
    return n;
  }
  void set_dupe_mode(const std::string& mode) {
    std::string cfg = read_file(path("tarnwick.cfg"));
    const std::size_t at = cfg.find("DUPEMODE ");
    ASSERT_NE(std::string::npos, at);
    cfg.replace(at, cfg.find('\n', at) - at, "DUPEMODE " + mode);
    write_file(path("tarnwick.cfg"), cfg);
  }
  // A bundle from the uplink with two packets: three messages in FIDOTEST, one in TARNWICK.NEWS.
  void uplink_bundle(const std::string& name) {
    packet("0000aa01.pkt", {echo("FIDOTEST", "2:280/2 00000001"), echo("FIDOTEST", "2:280/2 00000002")});
    packet("0000aa02.pkt", {echo("FIDOTEST", "2:280/2 00000003"), echo("TARNWICK.NEWS", "2:280/2 00000004")});
    bundle(name, {"0000aa01.pkt", "0000aa02.pkt"});
  }
  void use_unpack_command(const std::string& command) {
    std::string cfg = read_file(path("tarnwick.cfg"));
    const std::size_t at = cfg.find("PACKER ZIP");
    ASSERT_NE(std::string::npos, at);
    cfg.replace(at, cfg.find('\n', at) - at, "PACKER ZIP \"zip -j -q %a %f\" \"" + command + "\" PK$03$04");
    write_file(path("tarnwick.cfg"), cfg);
  }
};

TEST_F(TossEndToEnd, BadFilesAreSetAsideAndTheGoodOnesBesideThemTossed) {
  packet("in/0000000a.pkt", {echo("FIDOTEST", "2:280/2 00000001")});
  write_file(path("in/0000000b.pkt"), std::string(40, '\0'));  // shorter than a packet header
  packet("in/0000000c.pkt", {echo("FIDOTEST", "2:280/2 00000002")}, UPLINK, "guessed");
  packet("in/0000000d.pkt", {echo("FIDOTEST", "2:280/2 00000003")}, UPLINK, "upl1nk", NodeAddr{2, 280, 99, 0});
  packet("0000aa01.pkt", {echo("FIDOTEST", "2:280/2 00000004")});
  bundle("in/00000001.mo0", {"0000aa01.pkt"});
  packet("0000aa02.pkt", {echo("FIDOTEST", "2:280/2 00000005", std::string(3000, 'x') + "\r")});
  bundle("p2.zip", {"0000aa02.pkt"});
  const std::string whole = read_file(path("p2.zip"));
  write_file(path("in/00000002.tu0"), whole.substr(0, whole.size() / 2));       // the mailer lost the connection
  write_file(path("in/00000003.we0"), "Rar!\x1a\x07" + std::string(100, 'r'));  // no packer knows it

  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_EQ((std::vector<std::string>{"00000002.tu0.bad", "00000003.we0.bad", "0000000b.pkt.bad", "0000000c.pkt.bad",
                                      "0000000d.pkt.bad"}),
            inbound());
  const std::string log = this->log();
  EXPECT_THAT(log, HasSubstr("Packet header in " + std::string("in/0000000b.pkt") + " is too short"));
  EXPECT_THAT(log, HasSubstr("Wrong password"));
  EXPECT_THAT(log, HasSubstr("Addressed to 2:280/99.0, not to me"));
  EXPECT_THAT(log, HasSubstr("Unarchiving failed: "));
  EXPECT_THAT(log, HasSubstr("Failed to recognize archive type of in/00000003.we0"));
  EXPECT_THAT(log, HasSubstr("Renaming in/00000002.tu0 to .bad"));
  // The good packet and the packet of the good bundle: two messages read.
  EXPECT_THAT(log, HasSubstr("Read messages:      2"));

  // The next toss only reports them.
  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_THAT(this->log(), HasSubstr("Old bad file found in inbound: 00000003.we0.bad"));
}

TEST_F(TossEndToEnd, BundleNamesWithShellMetacharactersRunNothingElse) {
  const std::vector<std::string> names = {"00000001.mo;", "00000002.mo$", "00000003.mo`",
                                          "00000004.mo'", "00000005.mo|", "00000006.mo&"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string pkt = "0000bb0" + std::to_string(i) + ".pkt";
    packet(pkt, {echo("FIDOTEST", "2:280/2 0000010" + std::to_string(i))});
    bundle("in/" + names[i], {pkt});
  }
  // TOSSFILE takes any name as a bundle, so a whole command can hide in one.
  packet("0000aaff.pkt", {echo("FIDOTEST", "2:280/2 00000200")});
  bundle("x.zip", {"0000aaff.pkt"});
  const std::string evil = "a$(touch pwned)`touch pwned2`;touch pwned3;'b";
  std::filesystem::rename(path("x.zip"), path(evil));

  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_EQ(std::vector<std::string>{}, inbound());
  EXPECT_THAT(log(), HasSubstr("Read messages:      6"));
  ASSERT_EQ(0, run(std::string("TOSSFILE ") + tw::shell_quote(evil) + " SETTINGS tarnwick.cfg"));
  EXPECT_THAT(log(), HasSubstr("Tossing file " + evil + "..."));
  EXPECT_THAT(log(), Not(HasSubstr("Unarchiving failed")));
  EXPECT_FALSE(exists(path(evil)));  // tossed and deleted
  for (const char* made : {"pwned", "pwned2", "pwned3", "in/pwned", "in/pwned2", "in/pwned3"})
    EXPECT_FALSE(exists(path(made))) << made;
}

// The last character of a bundle name may be any byte: a control character reaches the archiver as it is, so
// the bundle itself is unpacked and not the file whose name lacks it.
TEST_F(TossEndToEnd, ControlCharacterInABundleNameReachesTheArchiverUnchanged) {
  packet("0000cc01.pkt", {echo("FIDOTEST", "2:280/2 00000301")});
  bundle("in/0000abc6.mo\x01", {"0000cc01.pkt"});
  packet("0000cc02.pkt", {echo("FIDOTEST", "2:280/2 00000302")});
  bundle("in/0000abc6.mo", {"0000cc02.pkt"});  // no bundle name: never tossed itself
  const std::string other = read_file(path("in/0000abc6.mo"));

  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_EQ(std::vector<std::string>{"0000abc6.mo"}, inbound());
  EXPECT_EQ(other, read_file(path("in/0000abc6.mo")));
  ASSERT_EQ(1u, messages_in("msg/fidotest"));
  for (const auto& e : std::filesystem::directory_iterator(path("msg/fidotest"))) {
    if (e.path().extension() != ".msg") continue;
    EXPECT_THAT(read_file(e.path()), HasSubstr("MSGID: 2:280/2 00000301"));
  }
}

// unzip would take "0000abc7.mo?" for a pattern and unpack "0000abc7.mo0" with it, tossing its mail twice:
// that bundle stays for the sysop, and the other is tossed once.
TEST_F(TossEndToEnd, BundleNameThatIsAPatternForTheUnpackerStays) {
  packet("0000ee01.pkt", {echo("FIDOTEST", "2:280/2 00000501")});
  bundle("in/0000abc7.mo?", {"0000ee01.pkt"});
  packet("0000ee02.pkt", {echo("FIDOTEST", "2:280/2 00000502")});
  bundle("in/0000abc7.mo0", {"0000ee02.pkt"});
  set_dupe_mode("IGNORE");

  EXPECT_EQ(1, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_EQ(std::vector<std::string>{"0000abc7.mo?"}, inbound());
  EXPECT_EQ(1u, messages_in("msg/fidotest"));
  EXPECT_THAT(log(), HasSubstr("Bundle in/0000abc7.mo? has a name that the unpacker takes for a pattern"));
}

// A link in the inbound is nobody's mail: it and what it points to stay as they are.
TEST_F(TossEndToEnd, SymbolicLinksInTheInboundAreLeftAlone) {
  packet("outside.pkt", {echo("FIDOTEST", "2:280/2 00000401")});
  packet("0000dd01.pkt", {echo("FIDOTEST", "2:280/2 00000402")});
  bundle("outside.zip", {"0000dd01.pkt"});
  std::filesystem::create_symlink(path("outside.pkt"), path("in/0000dd00.pkt"));
  std::filesystem::create_symlink(path("outside.zip"), path("in/0000dd00.mo0"));
  packet("in/0000dd02.pkt", {echo("FIDOTEST", "2:280/2 00000403")});
  const std::string pkt = read_file(path("outside.pkt")), zip = read_file(path("outside.zip"));

  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_EQ((std::vector<std::string>{"0000dd00.mo0", "0000dd00.pkt"}), inbound());
  EXPECT_TRUE(std::filesystem::is_symlink(path("in/0000dd00.pkt")));
  EXPECT_TRUE(std::filesystem::is_symlink(path("in/0000dd00.mo0")));
  EXPECT_EQ(pkt, read_file(path("outside.pkt")));
  EXPECT_EQ(zip, read_file(path("outside.zip")));
  EXPECT_EQ(1u, messages_in("msg/fidotest"));
  EXPECT_THAT(log(), HasSubstr("Skipping 0000dd00.pkt in the inbound, it is a symbolic link\n"));
  EXPECT_THAT(log(), HasSubstr("Skipping 0000dd00.mo0 in the inbound, it is a symbolic link\n"));
}

TEST_F(TossEndToEnd, UserBreakDuringTheTossKeepsOnlyTheFilesItDidNotFinish) {
  packet("in/0000000a.pkt", {echo("FIDOTEST", "2:280/2 00000001")});
  packet("0000aa01.pkt", {echo("FIDOTEST", "2:280/2 00000002")});
  bundle("in/00000001.mo0", {"0000aa01.pkt"});
  packet("0000aa02.pkt", {echo("FIDOTEST", "2:280/2 00000003")});
  bundle("in/00000002.mo0", {"0000aa02.pkt"});
  // The archiver's shell sends the break to tarnwick, as Ctrl-C in the middle of a toss would.
  use_unpack_command("kill -INT $PPID; unzip -j -o -q %a");

  ASSERT_EQ(1, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_THAT(log(), HasSubstr("*** User break ***"));
  EXPECT_THAT(log(), Not(HasSubstr("Total ->")));
  // The packet was tossed before the break and goes; the bundle being unpacked and the one after it stay.
  EXPECT_EQ((std::vector<std::string>{"00000001.mo0", "00000002.mo0"}), inbound());
  EXPECT_FALSE(exists(path("tarnwick.cfg.busy")));

  // The next toss, without the break, handles all of it.
  use_unpack_command("unzip -j -o -q %a");
  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_EQ(std::vector<std::string>{}, inbound());
}

// An ARJ bundle on a node without arj: that bundle stays as it came, with one line that says why, and the rest
// of the inbound is tossed; the job is not done, so the return code is 1 until arj is there.
TEST_F(TossEndToEnd, BundleWhoseUnpackerCannotRunStaysAndTheRestIsTossed) {
  std::string cfg = read_file(path("tarnwick.cfg"));
  cfg.insert(cfg.find("PACKER ZIP"), "PACKER ARJ \"no-such-arj a %a %f\" \"no-such-arj e %a\" $60$EA\n");
  write_file(path("tarnwick.cfg"), cfg);
  packet("in/0000000a.pkt", {echo("FIDOTEST", "2:280/2 00000001")});
  packet("0000aa01.pkt", {echo("FIDOTEST", "2:280/2 00000002")});
  bundle("in/00000001.mo0", {"0000aa01.pkt"});
  const std::string arj = "\x60\xEA" + std::string(60, 'a');
  write_file(path("in/00000002.tu0"), arj);
  packet("0000aa03.pkt", {echo("FIDOTEST", "2:280/2 00000003")});
  bundle("in/00000003.we0", {"0000aa03.pkt"});

  EXPECT_EQ(1, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_EQ(std::vector<std::string>{"00000002.tu0"}, inbound());
  EXPECT_EQ(arj, read_file(path("in/00000002.tu0")));
  const std::string line =
      "Unpack command for in/00000002.tu0 did not run (status 127), the bundle stays in the inbound";
  EXPECT_THAT(log(), HasSubstr(line + "\n"));
  EXPECT_EQ(log().find(line), log().rfind(line));  // once
  EXPECT_THAT(log(), Not(HasSubstr("Unarchiving failed")));
  EXPECT_EQ(3u, messages_in("msg/fidotest"));
  for (const auto& e : std::filesystem::directory_iterator(path("in")))
    EXPECT_FALSE(e.is_directory()) << e.path();  // no unpack directory left behind
}

TEST_F(TossEndToEnd, BundleFromTheUplinkIsImportedOnceAndForwardedOnceToEveryOtherLink) {
  uplink_bundle("in/00000001.mo0");
  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_EQ(std::vector<std::string>{}, inbound());
  EXPECT_EQ(3u, messages_in("msg/fidotest"));
  EXPECT_EQ(1u, messages_in("msg/news"));
  EXPECT_EQ(0u, messages_in("msg/bad"));
  EXPECT_THAT(log(), HasSubstr("Imported messages:      4"));

  std::map<std::pair<unsigned, std::string>, int> copies;  // (link, area) -> messages
  for (const OutMessage& m : outbound_messages()) {
    SCOPED_TRACE(m.subject + " to 280/" + std::to_string(m.dest_node));
    ++copies[{m.dest_node, m.area}];
    EXPECT_EQ(280u, m.dest_net);
    EXPECT_EQ("280/1 2 3 4", m.seenby);  // the sender's, our links' and ours, sorted
    EXPECT_EQ("280/2 1", m.path);
  }
  // The read-only link of TARNWICK.NEWS still gets its mail; the uplink gets nothing back.
  const std::map<std::pair<unsigned, std::string>, int> want = {
      {{3, "FIDOTEST"}, 3}, {{4, "FIDOTEST"}, 3}, {{3, "TARNWICK.NEWS"}, 1}, {{4, "TARNWICK.NEWS"}, 1}};
  EXPECT_EQ(want, copies);

  const std::string dupes = read_file(path("tarnwick.dup"));
  for (const char* msgid : {"2:280/2 00000001", "2:280/2 00000002", "2:280/2 00000003", "2:280/2 00000004"})
    EXPECT_THAT(dupes, HasSubstr(msgid));
  // Statistics: the FIDOTEST record counts three messages.
  const std::string stats = read_file(path("tarnwick.sts"));
  ASSERT_EQ("TST3", stats.substr(0, 4));
  const std::size_t rec = stats.find(std::string("FIDOTEST\0", 9));
  ASSERT_NE(std::string::npos, rec);
  EXPECT_EQ(3, static_cast<unsigned char>(stats[rec + 92]));
  EXPECT_EQ(0, stats[rec + 93] | stats[rec + 94] | stats[rec + 95]);
}

// With small packets every link's packets are packed while the toss goes on, each as soon as it is closed:
// every message still reaches every link once and in order, in one bundle listed once in its flow file.
TEST_F(TossEndToEnd, PacketsPackedWhileTheTossGoesOnCarryEveryMessageOnceInOrder) {
  std::string cfg = read_file(path("tarnwick.cfg"));
  cfg.replace(cfg.find("NODE 2:280/4 ZIP down4\n"), 23, "NODE 2:280/4 ZIP down4\nNODE 2:280/5 ZIP down5\n");
  cfg.replace(cfg.find("EXPORT %2:280/2 2:280/3 2:280/4\n"), 32, "EXPORT %2:280/2 2:280/3 2:280/4 2:280/5\n");
  write_file(path("tarnwick.cfg"), "MAXPKTSIZE 2\nMAXBUNDLESIZE 10000\n" + cfg);
  constexpr int MESSAGES = 240;
  for (int p = 0; p < 3; ++p) {
    std::vector<EchoPlan> messages;
    for (int i = p * MESSAGES / 3; i < (p + 1) * MESSAGES / 3; ++i) {
      EchoPlan e = echo("FIDOTEST", "2:280/2 " + std::to_string(10000000 + i), std::string(300, 'x') + "\r");
      e.subject = "Message " + std::to_string(i);
      messages.push_back(e);
    }
    packet("in/0000bb0" + std::to_string(p) + ".pkt", messages);
  }
  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_EQ(std::vector<std::string>{}, inbound());
  EXPECT_EQ(static_cast<std::size_t>(MESSAGES), messages_in("msg/fidotest"));
  // The pass began at the first packet closed, long before the toss's summary.
  const std::string log_text = log();
  EXPECT_LT(log_text.find("Scanning for orphan files"), log_text.find("Imported messages:"));

  for (unsigned node = 3; node <= 5; ++node) {
    SCOPED_TRACE("280/" + std::to_string(node));
    const std::string flow = read_file(path("out/" + hex_base(280, node) + ".flo"));
    ASSERT_EQ(1u, occurrences(flow, "\n")) << flow;
    ASSERT_EQ('#', flow[0]);
    std::string bundle = flow.substr(1, flow.size() - 2);
    if (bundle[0] != '/') bundle = path(bundle);
    const std::vector<std::string> members = zip_names(bundle);
    EXPECT_GT(members.size(), 20u);  // many small packets, each packed on its own
    std::vector<std::string> subjects;
    for (const std::string& member : members) {
      for (const OutMessage& m : read_out_packet(zip_member(bundle, member))) {
        EXPECT_EQ(node, m.dest_node);
        subjects.push_back(m.subject);
      }
    }
    ASSERT_EQ(static_cast<std::size_t>(MESSAGES), subjects.size());
    for (int i = 0; i < MESSAGES; ++i) EXPECT_EQ("Message " + std::to_string(i), subjects[i]);
  }
  // Nothing is left behind: no packet unpacked, waiting or half packed.
  for (const auto& e : std::filesystem::recursive_directory_iterator(path("out"))) {
    const std::string ext = e.path().extension();
    EXPECT_TRUE(ext != ".newpkt" && ext != ".pkttmp" && ext != ".pkt" && ext != ".packing") << e.path();
  }
}

TEST_F(TossEndToEnd, TheSameBundleAgainIsAllDuplicatesInEachDupeMode) {
  const struct {
    const char* mode;
    std::size_t in_bad;
  } cases[] = {{"BAD", 4}, {"KILL", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove_all(path("out"));
    for (const char* d : {"out", "msg/bad", "msg/fidotest", "msg/news"}) {
      std::filesystem::remove_all(path(d));
      std::filesystem::create_directories(path(d));
    }
    std::filesystem::remove(path("tarnwick.dup"));
    set_dupe_mode(c.mode);
    uplink_bundle("again.zip");
    std::filesystem::copy_file(path("again.zip"), path("in/00000001.mo0"));
    ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg"));
    const std::size_t forwarded = outbound_messages().size();
    ASSERT_EQ(8u, forwarded);

    std::filesystem::rename(path("again.zip"), path("in/00000002.tu0"));
    ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg"));
    EXPECT_EQ(std::vector<std::string>{}, inbound());
    EXPECT_THAT(log(), HasSubstr("Duplicate messages:      4"));
    EXPECT_THAT(log(), HasSubstr("Imported messages:      0"));
    EXPECT_EQ(3u, messages_in("msg/fidotest"));
    EXPECT_EQ(1u, messages_in("msg/news"));
    EXPECT_EQ(c.in_bad, messages_in("msg/bad"));
    EXPECT_EQ(forwarded, outbound_messages().size());  // nothing sent twice
  }
}

TEST_F(TossEndToEnd, MessagebaseThatCannotBeWrittenKeepsTheInboundForTheNextToss) {
  packet("in/0000000a.pkt", {echo("FIDOTEST", "2:280/2 00000009")});
  uplink_bundle("in/00000001.mo0");
  std::filesystem::remove_all(path("msg/news"));
  write_file(path("msg/news"), "a file where the area's directory belongs");

  ASSERT_EQ(1, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_THAT(log(), Not(HasSubstr("Total ->")));
  // The packet before the bundle was fully handled and goes; the bundle stays, with the record of its first
  // packet, which was.
  EXPECT_EQ((std::vector<std::string>{"00000001.mo0", "00000001.mo0.tossed"}), inbound());
  // What was forwarded before the failure stays in closed packets: five messages for each downlink.
  EXPECT_EQ(10u, outbound_messages().size());

  std::filesystem::remove(path("msg/news"));
  std::filesystem::create_directories(path("msg/news"));
  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_EQ(std::vector<std::string>{}, inbound());
  EXPECT_EQ(1u, messages_in("msg/news"));
  EXPECT_EQ(4u, messages_in("msg/fidotest"));
  // The repeat skips the bundle's first packet. The failed run saved the keys of the messages it fully
  // handled: the repeat finds the one before the failure as a duplicate and sends again only the one whose
  // import failed after it had gone into the packets.
  EXPECT_THAT(log(), HasSubstr("00000001.mo0: skipping 1 packet(s) that an earlier run tossed"));
  EXPECT_EQ(1u, messages_in("msg/bad"));
  EXPECT_EQ(12u, outbound_messages().size());
}

// The return code tells a scheduler whether to look: 0 when the job was done, 1 when it failed or left work for
// the next run, with the reason in the log. (10, the program could not start, belongs to the command line and the
// configuration and is tested with them.) A file that cannot be written after the toss fails the job, yet the
// tossed inbound still goes, so nothing is tossed twice.
TEST_F(TossEndToEnd, ReturnCodeSaysWhetherTheJobWasDone) {
  auto set_line = [&](const std::string& keyword, const std::string& line) {
    std::string cfg = read_file(path("tarnwick.cfg"));
    const std::size_t at = cfg.find(keyword + " ");
    ASSERT_NE(std::string::npos, at);
    cfg.replace(at, cfg.find('\n', at) - at, line);
    write_file(path("tarnwick.cfg"), cfg);
  };
  const struct {
    const char* what;
    std::function<void()> set_up;
    int code;
    std::string logged;
    bool inbound_tossed;
  } cases[] = {
      {"everything handled", [] {}, 0, "Read messages:      2", true},
      {"no inbound directory", [&] { std::filesystem::remove_all(path("in")); }, 1, "Failed to read directory \"in\"",
       false},
      {"statistics not saved", [&] { set_line("STATSFILE", "STATSFILE nodir/tarnwick.sts"); }, 1,
       "Unable to open nodir/tarnwick.sts for writing", true},
      {"duplicates not saved", [&] { set_line("DUPEFILE", "DUPEFILE nodir/tarnwick.dup 64"); }, 1,
       "Couldn't save dupe table to nodir/tarnwick.dup", true},
      {"configuration not rewritten", [&] { std::filesystem::create_directories(path("tarnwick.cfg.tmp/x")); }, 1,
       "Unable to write to config file " + path("tarnwick.cfg.tmp"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* d : {"in", "out", "msg", "tarnwick.cfg.tmp"}) std::filesystem::remove_all(path(d));
    for (const char* f : {"tarnwick.log", "tarnwick.dup", "tarnwick.sts"}) std::filesystem::remove(path(f));
    copy_from(TW_TEST_DATA "/node_toss");
    for (const char* d : {"in", "out", "msg/bad", "msg/fidotest", "msg/news"})
      std::filesystem::create_directories(path(d));
    // An echo the node carries and one it auto-adds from the uplink, which changes the configuration.
    packet("in/0000000a.pkt", {echo("FIDOTEST", "2:280/2 00000051"), echo("NEW.ECHO", "2:280/2 00000052")});
    c.set_up();
    EXPECT_EQ(c.code, run("TOSS SETTINGS tarnwick.cfg"));
    EXPECT_THAT(log(), HasSubstr(c.logged));
    if (c.inbound_tossed) {
      EXPECT_EQ(std::vector<std::string>{}, inbound());
    }
  }
}

TEST_F(TossEndToEnd, TheExampleNodesInboundTossesAsTheReadmeSays) {
  std::filesystem::remove_all(dir_);
  std::filesystem::copy(TW_EXAMPLES "/node", dir_, std::filesystem::copy_options::recursive);
  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_EQ(std::vector<std::string>{".keep"}, inbound());
  const std::string log = this->log();
  EXPECT_THAT(log, HasSubstr("Duplicate message in FIDOTEST"));
  EXPECT_THAT(log, HasSubstr("Unknown area NEW.ECHO -- auto-adding"));
  EXPECT_THAT(log, HasSubstr("2:280/3.0 doesn't receive TARNWICK.NEWS"));
  EXPECT_THAT(log, HasSubstr("Read messages:      7"));
  EXPECT_THAT(read_file(path("tarnwick.cfg")), HasSubstr("NEW.ECHO"));
  EXPECT_EQ(1u, messages_in("msg/new_echo"));
  EXPECT_EQ(3u, messages_in("msg/fidotest"));
}

}  // namespace
}  // namespace tw_e2e
