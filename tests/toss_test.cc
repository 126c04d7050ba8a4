// Tossing as a sysop's scheduler runs it: zip bundles and packets from linked nodes in the inbound of a node
// with three links and *.msg areas, through the real binary and the real zip and unzip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "packet_maker.h"

namespace tw_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tw::NodeAddr;
using tw_tools::EchoSpec;
using tw_tools::PacketSpec;

const NodeAddr US{2, 280, 1, 0};
const NodeAddr UPLINK{2, 280, 2, 0};
const NodeAddr DOWN3{2, 280, 3, 0};

void need_zip() {
  static const bool ready = [] {
    if (std::system("command -v zip >/dev/null && command -v unzip >/dev/null") == 0) return true;
    return std::system(
               "apt-get update >/dev/null && apt-get install -y --no-install-recommends zip unzip "
               ">/dev/null") == 0;
  }();
  ASSERT_TRUE(ready) << "zip and unzip are needed";
}

EchoSpec echo(const std::string& area, const std::string& msgid, const std::string& body = "Hello.\r") {
  EchoSpec e;
  e.area = area;
  e.msgid = msgid;
  e.body = body;
  e.seenby = {"280/2"};
  e.path = {"280/2"};
  return e;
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
  void packet(const std::string& name, std::vector<EchoSpec> messages, const NodeAddr& from = UPLINK,
              const std::string& password = "upl1nk", const NodeAddr& to = US) {
    const PacketSpec spec{from, to, password, std::move(messages)};
    ASSERT_EQ("", tw_tools::make_packet(spec, path(name)));
  }
  // Zips the packets (names relative to the node directory) into the bundle and removes them.
  void bundle(const std::string& name, const std::vector<std::string>& packets) {
    std::string cmd = "cd '" + dir_ + "' && zip -j -q -m " + tw::shell_quote(name);
    for (const std::string& p : packets) cmd += " " + tw::shell_quote(p);
    ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
  }
  std::vector<std::string> inbound() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path("in"))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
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

TEST_F(TossEndToEnd, UserBreakDuringTheTossKeepsEveryInboundFile) {
  packet("in/0000000a.pkt", {echo("FIDOTEST", "2:280/2 00000001")});
  packet("0000aa01.pkt", {echo("FIDOTEST", "2:280/2 00000002")});
  bundle("in/00000001.mo0", {"0000aa01.pkt"});
  packet("0000aa02.pkt", {echo("FIDOTEST", "2:280/2 00000003")});
  bundle("in/00000002.mo0", {"0000aa02.pkt"});
  // The archiver's shell sends the break to tarnwick, as Ctrl-C in the middle of a toss would.
  use_unpack_command("kill -INT $PPID; unzip -j -o -q %a");

  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_THAT(log(), HasSubstr("*** User break ***"));
  EXPECT_THAT(log(), Not(HasSubstr("Total ->")));
  EXPECT_EQ((std::vector<std::string>{"00000001.mo0", "00000002.mo0", "0000000a.pkt"}), inbound());
  EXPECT_FALSE(exists(path("tarnwick.cfg.busy")));

  // The next toss, without the break, handles all of it.
  use_unpack_command("unzip -j -o -q %a");
  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_EQ(std::vector<std::string>{}, inbound());
}

TEST_F(TossEndToEnd, UnpackCommandThatCannotRunKeepsEveryInboundFile) {
  packet("in/0000000a.pkt", {echo("FIDOTEST", "2:280/2 00000001")});
  packet("0000aa01.pkt", {echo("FIDOTEST", "2:280/2 00000002")});
  bundle("in/00000001.mo0", {"0000aa01.pkt"});
  use_unpack_command("no-such-unzipper %a");

  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_THAT(log(), HasSubstr("Unarchiving failed: 127"));
  EXPECT_EQ((std::vector<std::string>{"00000001.mo0", "0000000a.pkt"}), inbound());
  EXPECT_TRUE(std::filesystem::is_empty(path("in")) == false);
  for (const auto& e : std::filesystem::directory_iterator(path("in")))
    EXPECT_FALSE(e.is_directory()) << e.path();  // no unpack directory left behind
}

}  // namespace
}  // namespace tw_e2e
