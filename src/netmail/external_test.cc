/*
 * Tests external commands by handing netmail to handle_netmail with one robot entry configured.
 * Most tests let fake_ answer for the shell and inspect the command it was given; two set run_real
 * to see what a real shell makes of it. The checks cover how the status decides the fate of the
 * message, what the temporary files hold and that they disappear, and how values are quoted.
 */
#include "netmail/external.h"

#include <gmock/gmock.h>

#include "netmail/netmail_fixture.h"

namespace tw {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const NodeAddr SENDER{2, 280, 9, 0};

// This takes a full path, as it stands in the command. A file that cannot be opened gives an empty
// string, so the content checks fail instead of the helper.
std::string read_outside(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RobotName : NetmailFixture {
  void SetUp() override {
    NetmailFixture::SetUp();
    robot_ = &g_cfg.robot_names.append();
    // The pattern matches "RoboCop" without regard to case: '?' takes the C and '*' the final p.
    copy_bounded(robot_->name_pattern, "robo?o*");
  }
  // The result is that of handle_netmail: 1 when the message is dealt with, 0 when the command's
  // status stops the job.
  int to_robot(const char* command, const char* subject = "Hello", const std::string& body = "Hi\r") {
    copy_bounded(robot_->command, command);
    MailMessagePtr m = netmail(SENDER, aka_->address, body, "RoboCop", subject);
    return handle_netmail(*m);
  }
  RobotNameEntry* robot_ = nullptr;
};

// The imported counts add up over the rounds: status 0 stores nothing, 5 and 19 store one message
// each, and 20 leaves the total at 2 and returns 0. The values 19 and 20 pin the border between
// going on and stopping.
TEST_F(RobotName, StatusDecidesWhetherTheMessageGoesOn) {
  const struct {
    int status;
    int result;
    std::size_t imported;
  } cases[] = {{0, 1, 0}, {5, 1, 1}, {19, 1, 2}, {20, 0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.answer = [&](const std::string&, const std::string&) { return c.status; };
    EXPECT_EQ(c.result, to_robot("robot %s"));
    EXPECT_EQ(c.imported, stored("netmail").size());
  }
  EXPECT_TRUE(logged("Executing external command \"robot 'Hello'\""));
  EXPECT_TRUE(logged("External command \"robot 'Hello'\" failed with error 20, exiting..."));
}

// Address and name must both fit. The first message has the right name but another address, the
// second the right address but another name.
TEST_F(RobotName, OnlyMailForThisSystemRunsTheCommand) {
  add_route("*", "2:280/2");
  copy_bounded(robot_->command, "robot");
  ASSERT_EQ(1, handle_netmail(*netmail(SENDER, {2, 5020, 7, 0}, "Hi\r", "RoboCop")));
  ASSERT_EQ(1, handle_netmail(*netmail(SENDER, aka_->address, "Hi\r", "Bob")));
  EXPECT_TRUE(fake_.shell_calls.empty());
}

TEST_F(RobotName, CommandGetsTheMessageFilesAndTheyAreRemovedAfterwards) {
  std::string message_file, rfc, rfc_internet, command;
  // The files have to be read inside the answer, because they are removed before handle_netmail
  // returns.
  fake_.answer = [&](const std::string& cmd, const std::string&) {
    command = cmd;
    // The files are named as single-quoted words in the order of the template.
    std::vector<std::string> words;
    for (std::size_t q = cmd.find('\''); q != std::string::npos; q = cmd.find('\'', q + 1)) {
      const std::size_t end = cmd.find('\'', q + 1);
      words.push_back(cmd.substr(q + 1, end - q - 1));
      // The search goes on after the closing quote; otherwise that quote would be taken for the
      // opening one of the next word.
      q = end;
    }
    EXPECT_EQ(3u, words.size());
    if (words.size() == 3) {
      message_file = read_outside(words[0]);
      rfc = read_outside(words[1]);
      rfc_internet = read_outside(words[2]);
    }
    return 1;  // the message goes on into the netmail area
  };
  ASSERT_EQ(1, to_robot("robot %m %r %R", "Hello", "\x01MSGID: 2:280/9 1\rHi there\r"));
  EXPECT_THAT(command, StartsWith("robot '" + path("tmp/tw-robot-")));
  // An ASSERT guards the decoding below, which needs a whole header to read.
  ASSERT_GE(message_file.size(), MSG_HEADER_SIZE);
  MsgHeader h;
  msg_header_decode(reinterpret_cast<const unsigned char*>(message_file.data()), h);
  EXPECT_STREQ("RoboCop", h.to);
  EXPECT_STREQ("Alice", h.from);
  EXPECT_EQ(MSG_SENT, h.attributes);
  EXPECT_EQ(9, h.orig_node);
  EXPECT_EQ(1, h.dest_node);
  // The closing zero is appended as a single char, since a zero inside the literal would end the
  // string there.
  EXPECT_EQ(std::string("\x01MSGID: 2:280/9 1\rHi there\r") + '\0', message_file.substr(MSG_HEADER_SIZE));
  EXPECT_THAT(rfc, StartsWith("From: 2:280/9.0@FidoNet (Alice)\nTo: 2:280/1.0@FidoNet (RoboCop)\n"));
  EXPECT_THAT(rfc_internet, StartsWith("From: Alice@f9.n280.z2.fidonet.org (Alice)\n"));
  EXPECT_TRUE(names("tmp").empty());  // files and their private directory are gone
  EXPECT_EQ(1u, stored("netmail").size());
}

// Status 20 stops the job, yet the cleanup must happen just as after a success.
TEST_F(RobotName, FilesAreRemovedAlsoWhenTheCommandFails) {
  fake_.answer = [&](const std::string&, const std::string&) { return 20; };
  EXPECT_EQ(0, to_robot("robot %m"));
  EXPECT_TRUE(names("tmp").empty());
}

// Each subject takes 71 characters, 2 quotes and a blank, so the command would be 5 + 6 * 74 = 449
// characters long.
TEST_F(RobotName, ExpansionThatDoesNotFitIsNotRun) {
  const std::string subject(71, 's');
  ASSERT_EQ(1, to_robot("robot %s %s %s %s %s %s", subject.c_str()));  // six quoted words of 71: over 399
  EXPECT_TRUE(fake_.shell_calls.empty());
  EXPECT_TRUE(logged_part("not run"));
  EXPECT_EQ(1u, stored("netmail").size());  // goes on as after a status of 1 to 19
}

// The template puts placeholders in three settings: bare, within double quotes and within single
// quotes. Each value must reach printf as one literal argument in all of them. "%%s" expands to
// the "%s" that printf itself reads.
TEST_F(RobotName, HostileValuesRunNothingButTheCommand) {
  fake_.run_real = true;
  const std::string out = path("out.txt");
  const std::string cmd = "printf '%%s|%%s|%%s\\n' %s \"%f\" '%t' > " + out;
  copy_bounded(robot_->command, cmd.c_str());
  MailMessagePtr m =
      netmail(SENDER, aka_->address, "Hi\r", "RoboCop`touch t3`", "a; touch t1 $(touch t2) \"q\" 'q'\x07 \\");
  copy_bounded(m->from, "$(touch t4)'");
  fake_.answer = nullptr;
  ASSERT_EQ(1, handle_netmail(*m));
  ASSERT_EQ(1u, fake_.shell_calls.size());
  // Control bytes too arrive as they are.
  EXPECT_EQ("a; touch t1 $(touch t2) \"q\" 'q'\x07 \\|$(touch t4)'|RoboCop`touch t3`\n", read("out.txt"));
  // The shell runs in the current directory, where an injected command would leave its file.
  for (const char* name : {"t1", "t2", "t3", "t4"})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / name)) << name;
}

// In the last case the shell kills itself. That death is reported as 255, which is above 19 and so
// stops the job like "exit 20"; "exit 1" lets the message go on, so no failure line is expected
// for it.
TEST_F(RobotName, ExitCodeIsTheCommandsOwn) {
  fake_.run_real = true;
  const struct {
    const char* command;
    int result;
    const char* line;
  } cases[] = {
      {"exit 1", 1, nullptr},
      {"exit 20", 0, "External command \"exit 20\" failed with error 20, exiting..."},
      {"kill -9 $$", 0, "External command \"kill -9 $$\" failed with error 255, exiting..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.result, to_robot(c.command));
    if (c.line) {
      EXPECT_TRUE(logged(c.line));
    }
  }
}

}  // namespace
}  // namespace tw
