// Purging message areas as a sysop's scheduler runs it: PURGE applies every area's KEEPNUM and KEEPDAYS to
// *.msg and JAM areas alike, spares what still waits to be exported, keeps message numbers, and packs JAM
// bases so that a real JAM reader still sees whole threads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/le_bytes.h"
#include "base/text.h"
#include "binkd_harness.h"
#include "e2e_util.h"
#include "mb/jam_convert.h"
#include "mb/jam_files.h"
#include "mb/jam_pack.h"
#include "mb/msg_base.h"
#include "message/message.h"
#include "packet_maker.h"

namespace tw_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::time_t DAY = 86400;

// The messages every area of the rule table starts with, oldest first: when each arrived (days ago), and
// whether it was written here and not yet sent.
struct Planned {
  int days_ago;
  bool unsent_local;
};
const Planned SIX[] = {{40, false}, {30, true}, {20, false}, {10, false}, {5, false}, {1, false}};

struct PurgeEndToEnd : NodeDir {
  void SetUp() override {
    NodeDir::SetUp();
    now_ = std::time(nullptr);
    for (const char* d : {"in", "out", "msg", "jam"}) std::filesystem::create_directories(path(d));
  }
  void config(const std::string& areas, const std::string& extra = "") {
    write_file(path("tarnwick.cfg"),
               "LOGFILE tarnwick.log\nLOGLEVEL 4\nINBOUND in\nOUTBOUND out\nSTATSFILE tarnwick.sts\n" + extra +
                   "AKA 2:280/1\nNODE 2:280/2 \"\" \"\"\n" + areas);
  }
  int tarnwick(const std::string& args) { return run(args + " SETTINGS tarnwick.cfg"); }

  // *.msg: message i of the plan is file i + 2 (1.msg is the highwater record's), subject "m<i+1>".
  void make_msg_area(const std::string& dir, const std::vector<Planned>& plan) {
    std::filesystem::create_directories(path(dir));
    for (std::size_t i = 0; i < plan.size(); ++i) {
      tw::MsgHeader h;
      tw::copy_bounded(h.subject, "m" + std::to_string(i + 1));
      tw::copy_bounded(h.date, "01 Jan 20  00:00:00");  // the sender's date says nothing about the arrival
      h.attributes = plan[i].unsent_local ? tw::MSG_LOCAL : tw::MSG_SENT;
      unsigned char raw[tw::MSG_HEADER_SIZE];
      tw::msg_header_encode(h, raw);
      const std::string file = path(dir + "/" + std::to_string(i + 2) + ".msg");
      write_file(file, std::string(reinterpret_cast<char*>(raw), sizeof raw) + "Text\r" + std::string(1, '\0'));
      const utimbuf times{now_, now_ - plan[i].days_ago * DAY};
      ASSERT_EQ(0, utime(file.c_str(), &times));
    }
  }
  // JAM: message i of the plan is number first + i, subject "m<i+1>", stored days_ago days before now.
  void make_jam_area(const std::string& base, const std::vector<Planned>& plan, std::uint32_t first = 1) {
    std::filesystem::create_directories(std::filesystem::path(path(base)).parent_path());
    tw::JamBasePtr jam;
    ASSERT_EQ(tw::JAM_OK, tw::jam_create(path(base), first, jam));
    ASSERT_EQ(tw::JAM_OK, tw::jam_lock(*jam, 0));
    for (std::size_t i = 0; i < plan.size(); ++i) {
      tw::JamMsgHeader h;
      h.attribute = tw::JAM_MSG_TYPEECHO | (plan[i].unsent_local ? tw::JAM_MSG_LOCAL : tw::JAM_MSG_SENT);
      h.date_processed = tw::jam_local_time(now_ - plan[i].days_ago * DAY);
      tw::JamSubfields subfields{{tw::JAM_SF_SUBJECT, 0, "m" + std::to_string(i + 1)}};
      const std::string text = "Text " + std::to_string(i + 1) + "\r";
      ASSERT_EQ(tw::JAM_OK, tw::jam_add_message(*jam, h, subfields, text.data(), text.size()));
    }
  }
  // "<number>:<subject>" of every message file, in number order.
  std::vector<std::string> msg_area(const std::string& dir) const {
    std::vector<std::pair<unsigned long, std::string>> found;
    for (const auto& e : std::filesystem::directory_iterator(path(dir))) {
      const std::string data = read_file(e.path());
      if (data.size() < tw::MSG_HEADER_SIZE) continue;
      tw::MsgHeader h;
      tw::msg_header_decode(reinterpret_cast<const unsigned char*>(data.data()), h);
      found.emplace_back(std::stoul(e.path().stem().string()), h.subject);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (const auto& [n, subject] : found) out.push_back(std::to_string(n) + ":" + subject);
    return out;
  }
  // "<number>:<subject>" of every message of the base, read through the JAM layer.
  std::vector<std::string> jam_area(const std::string& base) const {
    std::vector<std::string> out;
    tw::JamBasePtr jam;
    EXPECT_EQ(tw::JAM_OK, tw::jam_open(path(base), jam)) << base;
    if (!jam) return out;
    tw::JamBaseHeader header;
    std::uint32_t count = 0;
    EXPECT_EQ(tw::JAM_OK, tw::jam_read_base_header(*jam, header));
    EXPECT_EQ(tw::JAM_OK, tw::jam_message_count(*jam, count));
    std::uint32_t active = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      tw::JamMsgHeader h;
      tw::JamSubfields subfields;
      const int rc = tw::jam_read_header(*jam, i, h, &subfields);
      if (rc == tw::JAM_ERR_DELETED) continue;
      EXPECT_EQ(tw::JAM_OK, rc) << base << " #" << i;
      std::string text;
      EXPECT_EQ(tw::JAM_OK, tw::jam_read_text(*jam, h.text_offset, h.text_length, text));
      EXPECT_EQ(header.base_msg_num + i, h.message_number);
      if (h.attribute & tw::JAM_MSG_DELETED) continue;
      ++active;
      for (const tw::JamSubfield& sf : subfields)
        if (sf.id == tw::JAM_SF_SUBJECT) out.push_back(std::to_string(h.message_number) + ":" + sf.data);
    }
    EXPECT_EQ(active, header.active_msgs) << base;
    return out;
  }
  std::time_t now_ = 0;
};

// What the *.msg and JAM areas of the same plan keep: message i of the plan is "<i+2>:m<i+1>" in a *.msg area
// and "<i+1>:m<i+1>" in a JAM area.
std::vector<std::string> kept(const std::vector<int>& indexes, int number_offset) {
  std::vector<std::string> out;
  for (const int i : indexes) out.push_back(std::to_string(i + number_offset) + ":m" + std::to_string(i + 1));
  return out;
}

TEST_F(PurgeEndToEnd, RulesOnMsgAndJamAreasOfEveryKind) {
  const struct {
    const char* tag;
    const char* kind;
    const char* rules;
    std::vector<int> kept;  // plan indexes left
  } cases[] = {
      {"NUM", "AREA", "KEEPNUM 3", {1, 3, 4, 5}},             // the oldest go, not the unsent local one
      {"DAYS", "AREA", "KEEPDAYS 25", {1, 2, 3, 4, 5}},       // more than 25 days ago
      {"BOTH", "AREA", "KEEPNUM 2\nKEEPDAYS 25", {1, 4, 5}},  // the 2 newest of those KEEPDAYS left
      {"NONE", "AREA", "KEEPNUM 0\nKEEPDAYS 0", {0, 1, 2, 3, 4, 5}},
      {"ROOMY", "AREA", "KEEPNUM 10\nKEEPDAYS 100", {0, 1, 2, 3, 4, 5}},  // more than the area holds
      {"NET", "NETMAIL", "KEEPDAYS 15", {1, 3, 4, 5}},                    // netmail is exported too
      {"LOCAL", "LOCALAREA", "KEEPNUM 1", {5}},                           // nothing is ever exported from a local area
  };
  std::string areas;
  const std::vector<Planned> plan(std::begin(SIX), std::end(SIX));
  for (const auto& c : cases) {
    for (const char* format : {"MSG", "JAM"}) {
      const std::string tag = std::string(c.tag) + "." + format;
      const std::string where = std::string(format == std::string("MSG") ? "msg/" : "jam/") + tw::str_lower(c.tag);
      areas += std::string(c.kind) + " " + tag + " 2:280/1 " + format + " " + where + "\n" + c.rules + "\n";
      if (format == std::string("MSG"))
        make_msg_area(where, plan);
      else
        make_jam_area(where, plan);
    }
  }
  areas += "AREA BAD 2:280/1 JAM jam/bad\nKEEPDAYS 15\n";  // BAD mail is never exported either
  make_jam_area("jam/bad", plan);
  config(areas);
  ASSERT_EQ(0, tarnwick("PURGE")) << console();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string tag = c.tag;
    EXPECT_EQ(kept(c.kept, 2), msg_area("msg/" + tw::str_lower(tag)));
    EXPECT_EQ(kept(c.kept, 1), jam_area("jam/" + tw::str_lower(tag)));
    for (const char* format : {".MSG: ", ".JAM: "}) {
      const std::string line = "Purged " + tag + format + std::to_string(6 - c.kept.size()) + " messages removed, " +
                               std::to_string(c.kept.size()) + " kept, ";
      if (tag == "NONE")
        EXPECT_THAT(log(), Not(HasSubstr("Purged NONE")));  // an area without rules is passed over
      else
        EXPECT_THAT(log(), HasSubstr(line));
    }
  }
  EXPECT_EQ(kept({3, 4, 5}, 1), jam_area("jam/bad"));
  // Six areas with rules in each format, and BAD: 13 messages go in each format, and 3 from BAD.
  EXPECT_THAT(log(), HasSubstr("Purge done in 13 of 13 areas: 29 messages removed, 49 kept, "));
}

TEST_F(PurgeEndToEnd, TagOrPatternSelectsTheAreas) {
  const std::vector<Planned> plan(std::begin(SIX), std::end(SIX));
  std::string areas;
  for (const char* tag : {"FIDO.ONE", "FIDO.TWO", "OTHER"}) {
    areas += std::string("AREA ") + tag + " 2:280/1 MSG msg/" + tw::str_lower(tag) + "\nKEEPNUM 1\n";
    make_msg_area("msg/" + tw::str_lower(tag), plan);
  }
  areas += "AREA PASS 2:280/1\nKEEPNUM 1\n";
  config(areas);
  ASSERT_EQ(0, tarnwick("PURGE \"fido.*\"")) << console();
  EXPECT_EQ(kept({1, 5}, 2), msg_area("msg/fido.one"));
  EXPECT_EQ(kept({1, 5}, 2), msg_area("msg/fido.two"));
  EXPECT_EQ(6u, msg_area("msg/other").size());

  ASSERT_EQ(0, tarnwick("purge other")) << console();
  EXPECT_EQ(kept({1, 5}, 2), msg_area("msg/other"));
  EXPECT_EQ(1, tarnwick("PURGE PASS")) << console();  // a refused job
  EXPECT_THAT(log(), HasSubstr("Can't purge PASS, area is pass-through"));
  EXPECT_EQ(1, tarnwick("PURGE NOSUCH")) << console();
  EXPECT_THAT(log(), HasSubstr("Unknown area NOSUCH"));
}

TEST_F(PurgeEndToEnd, TossRunsFirstAndThePurgeIsTheLastFurtherJob) {
  const std::vector<Planned> plan(std::begin(SIX), std::end(SIX));
  make_msg_area("msg/echo", plan);
  config("AREA ECHO 2:280/1 MSG msg/echo\nEXPORT 2:280/2\nKEEPNUM 2\n");
  const tw_tools::PacketPlan packet{
      {2, 280, 2, 0}, {2, 280, 1, 0}, "", {tw_tools::uplink_echo("ECHO", "2:280/2 00000001", "New.\r")}};
  ASSERT_EQ("", tw_tools::make_packet(packet, path("in/0000000a.pkt")));
  // SCAN comes before PURGE among the further jobs: only the toss and the scan run.
  ASSERT_EQ(0, tarnwick("TOSS SCAN PURGE")) << console();
  EXPECT_EQ(7u, msg_area("msg/echo").size());
  ASSERT_EQ(0, tarnwick("TOSS PURGE")) << console();
  // m2 went out with the scan, so it may go now.
  EXPECT_EQ((std::vector<std::string>{"7:m6", "8:Hello"}), msg_area("msg/echo"));
}

// Messages 1 to 8 of a JAM area; 1, 2 and 5 arrived long ago. 3 replies to 1, 5 and 6 reply to 4, 7 to 3.
TEST_F(PurgeEndToEnd, PackedJamBaseKeepsNumbersAndMendsLinksAndLastread) {
  const std::vector<Planned> plan = {{40, false}, {40, false}, {1, false}, {1, false},
                                     {40, false}, {1, false},  {1, false}, {1, false}};
  make_jam_area("jam/echo", plan);
  {
    tw::JamBasePtr jam;
    ASSERT_EQ(tw::JAM_OK, tw::jam_open(path("jam/echo"), jam));
    ASSERT_EQ(tw::JAM_OK, tw::jam_lock(*jam, 0));
    const struct {
      std::uint32_t number, reply_to, first_reply, next_reply;
    } links[] = {{1, 0, 3, 0}, {3, 1, 7, 0}, {4, 0, 5, 0}, {5, 4, 0, 6}, {6, 4, 0, 0}, {7, 3, 0, 0}};
    for (const auto& l : links) {
      tw::JamMsgHeader h;
      ASSERT_EQ(tw::JAM_OK, tw::jam_read_header(*jam, l.number - 1, h, nullptr));
      h.reply_to = l.reply_to;
      h.first_reply = l.first_reply;
      h.next_reply = l.next_reply;
      ASSERT_EQ(tw::JAM_OK, tw::jam_rewrite_header(*jam, l.number - 1, h));
    }
  }
  auto lastread = [](std::uint32_t user, std::uint32_t last, std::uint32_t high) {
    std::string r(16, '\0');
    auto* p = reinterpret_cast<unsigned char*>(r.data());
    tw::put_le32(p, user);
    tw::put_le32(p + 4, user);
    tw::put_le32(p + 8, last);
    tw::put_le32(p + 12, high);
    return r;
  };
  write_file(path("jam/echo.jlr"), lastread(1, 5, 8) + lastread(2, 2, 2));
  config("AREA ECHO 2:280/1 JAM jam/echo\nEXPORT 2:280/2\nKEEPDAYS 20\n");
  ASSERT_EQ(0, tarnwick("PURGE ECHO")) << console();
  EXPECT_THAT(log(), HasSubstr("Purged ECHO: 3 messages removed, 5 kept, "));
  EXPECT_FALSE(exists(path("jam/echo") + tw::JAM_PACK_SUFFIX));

  tw::JamBasePtr jam;
  ASSERT_EQ(tw::JAM_OK, tw::jam_open(path("jam/echo"), jam));
  tw::JamBaseHeader header;
  ASSERT_EQ(tw::JAM_OK, tw::jam_read_base_header(*jam, header));
  std::uint32_t count = 0;
  ASSERT_EQ(tw::JAM_OK, tw::jam_message_count(*jam, count));
  EXPECT_EQ(3u, header.base_msg_num);  // 1 and 2 are gone
  EXPECT_EQ(6u, count);                // 3 to 8
  EXPECT_EQ(5u, header.active_msgs);
  tw::JamMsgHeader h;
  EXPECT_EQ(tw::JAM_ERR_DELETED, tw::jam_read_header(*jam, 5 - 3, h, nullptr));  // 5 keeps an empty record
  const struct {
    std::uint32_t number, reply_to, first_reply, next_reply;
  } want[] = {{3, 0, 7, 0},  // its parent 1 is gone
              {4, 0, 6, 0},  // its first reply 5 is gone: the next sibling takes the place
              {6, 4, 0, 0},
              {7, 3, 0, 0},
              {8, 0, 0, 0}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.number);
    ASSERT_EQ(tw::JAM_OK, tw::jam_read_header(*jam, w.number - 3, h, nullptr));
    EXPECT_EQ(w.number, h.message_number);
    EXPECT_EQ(w.reply_to, h.reply_to);
    EXPECT_EQ(w.first_reply, h.first_reply);
    EXPECT_EQ(w.next_reply, h.next_reply);
  }
  EXPECT_EQ(lastread(1, 4, 8) + lastread(2, 0, 0), read_file(path("jam/echo.jlr")));
  jam.reset();

  // New mail is numbered on after the old last message.
  const tw_tools::PacketPlan packet{
      {2, 280, 2, 0}, {2, 280, 1, 0}, "", {tw_tools::uplink_echo("ECHO", "2:280/2 00000001", "New.\r")}};
  ASSERT_EQ("", tw_tools::make_packet(packet, path("in/0000000a.pkt")));
  ASSERT_EQ(0, tarnwick("TOSS")) << console();
  EXPECT_EQ((std::vector<std::string>{"3:m3", "4:m4", "6:m6", "7:m7", "8:m8", "9:Hello"}), jam_area("jam/echo"));
}

TEST_F(PurgeEndToEnd, LeftoversOfAnInterruptedPackAreDiscardedByTheNextRun) {
  const std::vector<Planned> plan(std::begin(SIX), std::end(SIX));
  make_jam_area("jam/echo", plan);
  const std::string base = path("jam/echo");
  write_file(base + tw::JAM_PACK_SUFFIX, "prepare\n");  // a pack that had not committed when it was killed
  write_file(base + ".jhr" + tw::JAM_PACK_SUFFIX, std::string(100, 'x'));
  config("AREA ECHO 2:280/1 JAM jam/echo\nEXPORT 2:280/2\n");
  const tw_tools::PacketPlan packet{
      {2, 280, 2, 0}, {2, 280, 1, 0}, "", {tw_tools::uplink_echo("ECHO", "2:280/2 00000001", "New.\r")}};
  ASSERT_EQ("", tw_tools::make_packet(packet, path("in/0000000a.pkt")));
  ASSERT_EQ(0, tarnwick("TOSS")) << console();
  EXPECT_THAT(log(), HasSubstr("Discarded the interrupted pack of JAM messagebase \"jam/echo\""));
  EXPECT_FALSE(exists(base + tw::JAM_PACK_SUFFIX));
  EXPECT_FALSE(exists(base + ".jhr" + tw::JAM_PACK_SUFFIX));
  EXPECT_EQ(7u, jam_area("jam/echo").size());
}

constexpr const char* JAMNNTPD = "/usr/sbin/jamnntpd";

// A small NNTP client: one command at a time, every read bounded by a timeout.
class NntpClient {
 public:
  ~NntpClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connect_to(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // One line without its CR LF; empty at the end of the connection or after the timeout.
  std::string line() {
    for (;;) {
      const std::size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string l = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return l;
      }
      char chunk[4096];
      const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  std::string command(const std::string& text) {
    const std::string out = text + "\r\n";
    if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return "";
    return line();
  }
  // The lines of a multi-line answer up to its closing ".", with dot-stuffing undone.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (std::string l = line(); l != "."; l = line()) {
      if (l.empty() && buffer_.empty() && !readable()) break;
      out.push_back(l.rfind("..", 0) == 0 ? l.substr(1) : l);
    }
    return out;
  }

 private:
  bool readable() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 10000) > 0;
  }
  int fd_ = -1;
  std::string buffer_;
};

// jamnntpd serving one group from a configuration made in its own directory, for the life of the object.
class JamNntpd {
 public:
  JamNntpd(const std::string& dir, const std::string& group, const std::string& base) {
    std::filesystem::create_directories(dir);
    write_file(dir + "/groups", group + " A 2:280/1 " + base + "\n");
    write_file(dir + "/allow", "127.0.0.1 A -\n");  // read group A, post nowhere; nobody else may connect
    write_file(dir + "/users", "");
    write_file(dir + "/xlat", "read * unknown-8bit\npost * \"\"\n");  // no character set translation
    for (int attempt = 0; attempt < 5 && port_ <= 0; ++attempt) {
      const int port = free_port();
      const std::string port_text = std::to_string(port);
      const std::string files[] = {dir + "/groups", dir + "/allow", dir + "/users", dir + "/xlat", dir + "/log"};
      pid_ = fork();
      if (pid_ == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl(JAMNNTPD, JAMNNTPD, "-p", port_text.c_str(), "-m", "2", "-g", files[0].c_str(), "-a", files[1].c_str(),
              "-u", files[2].c_str(), "-x", files[3].c_str(), "-l", files[4].c_str(), "-noecholog",
              static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      bool exited = false;
      const bool up = wait_until(
          [&] {
            exited = waitpid(pid_, &status, WNOHANG) == pid_;
            return exited || accepts_connections(port);
          },
          std::chrono::seconds(20));
      if (up && !exited) {
        port_ = port;
      } else if (!exited) {
        stop();
      }
    }
  }
  ~JamNntpd() { stop(); }
  int port() const { return port_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int port_ = -1;
};

// A thread tossed into a JAM area with JAM_LINK, purged with KEEPNUM, then read by jamnntpd, Debian's NNTP
// server for JAM bases: the group holds exactly the messages left, and the thread among them stays linked.
TEST_F(PurgeEndToEnd, JamReaderSeesTheRemainingMessagesAndTheirThread) {
  ASSERT_TRUE(installed(std::string("test -x ") + JAMNNTPD, "jamnntpd:i386"));
  using tw_tools::EchoPlan;
  auto echo = [](const char* id, const char* reply, const char* subject, const char* body) {
    EchoPlan e = tw_tools::uplink_echo("FIDOTEST", std::string("2:280/2 ") + id,
                                       (reply[0] ? std::string("\x01REPLY: 2:280/2 ") + reply + "\r" : "") + body);
    e.subject = subject;
    return e;
  };
  // 1 and 2 will go; 3 replies to 1, whose link must be cleared; 5 replies to 4, 6 to 5.
  const std::vector<EchoPlan> mail = {
      echo("00000001", "", "Old question", "Old question text.\r"),
      echo("00000002", "", "Old news", "Old news text.\r"),
      echo("00000003", "00000001", "Re: Old question", "Late answer.\r"),
      echo("00000004", "", "Thread start", "First post.\r"),
      echo("00000005", "00000004", "Re: Thread start", "A reply.\r"),
      echo("00000006", "00000005", "Re: Thread start", "A reply to the reply.\r"),
  };
  config("AREA FIDOTEST 2:280/1 JAM jam/fidotest\nEXPORT 2:280/2\nKEEPNUM 4\n", "JAM_LINK\n");
  ASSERT_EQ("", tw_tools::make_packet({{2, 280, 2, 0}, {2, 280, 1, 0}, "", mail}, path("in/0000000a.pkt")));
  ASSERT_EQ(0, tarnwick("TOSS")) << console();
  auto reply_to = [&](std::uint32_t number) {
    tw::JamBasePtr jam;
    tw::JamBaseHeader base;
    tw::JamMsgHeader h;
    EXPECT_EQ(tw::JAM_OK, tw::jam_open(path("jam/fidotest"), jam));
    EXPECT_EQ(tw::JAM_OK, tw::jam_read_base_header(*jam, base));
    EXPECT_EQ(tw::JAM_OK, tw::jam_read_header(*jam, number - base.base_msg_num, h, nullptr));
    return h.reply_to;
  };
  ASSERT_EQ(1u, reply_to(3));  // linked by the toss
  ASSERT_EQ(0, tarnwick("PURGE")) << console();
  ASSERT_THAT(log(), HasSubstr("Purged FIDOTEST: 2 messages removed, 4 kept"));
  EXPECT_EQ(0u, reply_to(3));

  JamNntpd server(path("nntp"), "FIDOTEST", path("jam/fidotest"));
  ASSERT_GT(server.port(), 0) << read_file(path("nntp/log"));
  NntpClient nntp;
  ASSERT_TRUE(nntp.connect_to(server.port()));
  const std::string greeting = nntp.line();
  ASSERT_EQ("20", greeting.substr(0, 2)) << greeting;
  EXPECT_EQ("211 4 3 6 FIDOTEST Group selected", nntp.command("GROUP FIDOTEST"));
  ASSERT_EQ("224", nntp.command("XOVER 1-10").substr(0, 3));
  // Number, subject, from, date, message-id, references, ...
  std::vector<std::vector<std::string>> overview;
  for (const std::string& l : nntp.lines()) {
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
      const std::size_t tab = l.find('\t', start);
      fields.push_back(l.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    ASSERT_GE(fields.size(), 6u) << l;
    overview.push_back({fields[0], fields[1], fields[4], fields[5]});
  }
  const std::vector<std::vector<std::string>> want = {
      {"3", "Re: Old question", "<3$FIDOTEST@JamNNTPd>", ""},  // its question is gone
      {"4", "Thread start", "<4$FIDOTEST@JamNNTPd>", ""},
      {"5", "Re: Thread start", "<5$FIDOTEST@JamNNTPd>", "<4$FIDOTEST@JamNNTPd>"},
      {"6", "Re: Thread start", "<6$FIDOTEST@JamNNTPd>", "<5$FIDOTEST@JamNNTPd>"},
  };
  EXPECT_EQ(want, overview);
  const struct {
    int number;
    const char* body;
  } bodies[] = {{3, "Late answer."}, {4, "First post."}, {5, "A reply."}, {6, "A reply to the reply."}};
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.number);
    ASSERT_EQ("222", nntp.command("BODY " + std::to_string(b.number)).substr(0, 3));
    EXPECT_EQ(std::vector<std::string>{b.body}, nntp.lines());
  }
  for (const int gone : {1, 2}) EXPECT_EQ("423", nntp.command("STAT " + std::to_string(gone)).substr(0, 3)) << gone;
  EXPECT_EQ("205", nntp.command("QUIT").substr(0, 3));
}

}  // namespace
}  // namespace tw_e2e
