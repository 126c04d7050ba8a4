/*
 * Tests the warnings on configurations written as text, which go through the real reader and check
 * before they are judged. The fixture makes the directories and programs in a temporary directory,
 * while a fake platform supplies PATH and says which directories cannot be written. A test adds
 * its lines to a base configuration that gives no warnings, so whatever is told comes from the
 * added lines or from the changed platform. The search for a command's program is tested directly,
 * on a table of commands.
 */
#include "config/config_warnings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/temp_dir_fixture.h"
#include "config/config_check.h"
#include "config/config_reader.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

struct ConfigWarnings : TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* d : {"in", "out", "msg", "bin"}) std::filesystem::create_directories(path(d));
    write("bin/packit", "#!/bin/sh\n");
    // Makes packit executable; plain stays without that permission, for the case of a file that is
    // on PATH but cannot be run.
    std::filesystem::permissions(path("bin/packit"), std::filesystem::perms::owner_all);
    write("bin/plain", "not a program\n");
    // PATH holds this one directory, so the programs installed on the machine cannot change a
    // result.
    fake_.env["PATH"] = path("bin");
  }
  void TearDown() override {
    config_free(cfg_);
    TempDirTest::TearDown();
  }
  // The warnings for a configuration in which every directory given as "@/x" lies in the test's directory.
  std::vector<std::string> warnings(std::string text) {
    // Only the "@" is replaced and the slash stays: "@/msg" becomes the test's directory followed
    // by "/msg".
    for (std::size_t at; (at = text.find("@/")) != std::string::npos;) text.replace(at, 1, dir_);
    // Starts from a fresh configuration, so one test can call this several times. Afterwards cfg_
    // holds the configuration of the latest call.
    config_free(cfg_);
    config_init(cfg_);
    int code = 0;
    long line = 0;
    std::string message;
    EXPECT_EQ(1, config_read_text(base() + text, cfg_, code, line, message)) << line << ": " << message;
    EXPECT_EQ(1, config_check(cfg_, message)) << message;
    return config_warnings(cfg_);
  }
  std::string base() const {
    return "STATSFILE " + path("tw.sts") + "\nINBOUND " + path("in") + "\nOUTBOUND " + path("out") + "\nAKA 2:280/1\n";
  }

  FakePlatform fake_;
  // Declared after fake_, which it is built from, and so destroyed before it.
  ScopedPlatform use_{fake_};
  Config cfg_{};
};

TEST_F(ConfigWarnings, ADirectoryThisUserCannotWriteIsTold) {
  EXPECT_TRUE(warnings("").empty());
  fake_.unwritable.insert(path("out"));
  EXPECT_EQ((std::vector<std::string>{"OUTBOUND directory \"" + path("out") + "\" is not writable"}), warnings(""));
  // The packet directories that default to the outbound are not told again.
  fake_.unwritable.insert(path("in"));
  // One for INBOUND and one for OUTBOUND; TEMPDIR is not set and adds no third.
  EXPECT_EQ(2u, warnings("").size());
}

TEST_F(ConfigWarnings, NodesThatTheRunLinksItselfAreNotUnlinked) {
  // The route keeps the warning about a missing ROUTE out of the results, which leaves the one
  // about unlinked nodes.
  const std::string routed = "ROUTE * 2:280/2 2:280/1\n";
  EXPECT_TRUE(warnings(routed + "NODE 2:280/2 \"\" pw AUTOADD\n").empty());  // areas are added from it
  EXPECT_TRUE(warnings(routed + "NODE 2:280/2 \"\" pw\nAREALIST 2:280/2 @/list FORWARD\n").empty());
  EXPECT_TRUE(warnings(routed + "NODE 2:280/2 \"\" pw\nAREA DEFAULT 2:280/1 MSG @/msg/%a\nEXPORT 2:280/2\n").empty());
  // A password alone is not AreaFix: nothing answers requests without an AREAFIXNAME.
  EXPECT_EQ((std::vector<std::string>{"Node 2:280/2 is linked to no area and has no AreaFix"}),
            warnings(routed + "NODE 2:280/2 \"\" pw\nAREAFIXINFO afpw \"\" \"\" \"\"\n"));
}

TEST_F(ConfigWarnings, RoutesByRegionOrHubMayMatchAnyNode) {
  // AUTOADD keeps the warning about an unlinked node away, so the counts below speak of routes
  // alone.
  const std::string node = "NODE 2:280/2 \"\" pw AUTOADD\n";
  EXPECT_TRUE(warnings("NODELIST @/nl TWNL\nROUTE \"HUB 2:280/100\" HUB 2:280/1\n" + node).empty());
  EXPECT_TRUE(warnings("ROUTE 2:280/* 2:280/2 2:280/1\n" + node).empty());
  // The pattern is for net 281 and the node is in net 280, so no route is left for it.
  EXPECT_EQ(1u, warnings("ROUTE 2:281/* 2:280/2 2:280/1\n" + node).size());
}

TEST_F(ConfigWarnings, PacketPasswordsUpToEightCharactersFit) {
  const std::string rest = " AUTOADD\nROUTE * 2:280/2 2:280/1\n";
  EXPECT_TRUE(warnings("NODE 2:280/2 \"\" 8charsok" + rest).empty());
  EXPECT_EQ(1u, warnings("NODE 2:280/2 \"\" 9charsnot" + rest).size());
  // Reads the configuration of the call just before: of the nine characters the first eight are
  // kept.
  EXPECT_STREQ("9charsno", cfg_.nodes.begin()->packet_password);
}

TEST_F(ConfigWarnings, AnAutoAddTemplateIsCheckedWhereItsParentIsPlain) {
  EXPECT_TRUE(warnings("AREA DEFAULT 2:280/1 MSG @/msg/%l\n").empty());
  EXPECT_TRUE(warnings("AREA DEFAULT 2:280/1 MSG @/%l/msgs\n").empty());  // the parent is known per area
  // The parent is plain text here, and SetUp makes no directory "gone".
  EXPECT_EQ(1u, warnings("AREA DEFAULT 2:280/1 MSG @/gone/%l\n").size());
  EXPECT_TRUE(warnings("AREA PASS 2:280/1\n").empty());  // pass-through: nothing is stored
  EXPECT_TRUE(warnings("AREA ECHO 2:280/1 JAM @/msg/echo\n").empty());
}

TEST_F(ConfigWarnings, CommandProgramIsTheFirstPlainWord) {
  const struct {
    std::string command;
    std::string program;
    bool found;
  } cases[] = {
      {"packit -a %a %f", "packit", true},
      {"  packit", "packit", true},
      {"plain %a", "plain", false},  // there, but not executable
      {"zap -x %a", "zap", false},
      {path("bin/packit") + " %a", path("bin/packit"), true},
      {path("bin") + " %a", path("bin"), false},  // a directory runs nothing
      {"packit;rm %a", "packit", true},
      {"cd %p && packit %a", "", false},  // builtins and what the shell expands are not looked up
      {"\"pack it\" %a", "", false},
      {"$PACKER %a", "", false},
      {"LANG=C packit %a", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Starts as the opposite of what is expected, so a call that left found untouched would fail.
    bool found = !c.found;
    EXPECT_EQ(c.program, command_program(c.command, found));
    EXPECT_EQ(c.found, found);
  }
}

}  // namespace
}  // namespace tw
