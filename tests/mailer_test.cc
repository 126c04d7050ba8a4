// The outbound as a real mailer sees it: tarnwick packs and lists the mail of 2:280/1, binkd sends it from this
// node to 2:280/2 over 127.0.0.1, and what arrives is checked byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/le_bytes.h"
#include "binkd_harness.h"
#include "mb/msg_base.h"
#include "outbound_e2e_util.h"

namespace tw_e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Mailer : OutboundNode {
  void SetUp() override {
    OutboundNode::SetUp();
    ASSERT_TRUE(binkd_installed());
    link_.dir = path("link");
    link_.address = "2:280/2";
    link_.outbound = path("link/out");
    link_.inbound = path("link/in");
    link_.peer_address = "2:280/1";
    // The server writes both configurations once it has a port.
    self_.dir = path("binkd");
    self_.address = "2:280/1";
    self_.outbound = path("out");
    self_.inbound = path("binkd/in");
    self_.peer_address = "2:280/2";
  }
  // binkd's log of both sides, for a failing case.
  std::string binkd_logs() const { return read_file(self_.log_path()) + "----\n" + read_file(link_.log_path()); }

  BinkdNode link_;
  BinkdNode self_;
};

TEST_F(Mailer, BundlesAndNetmailPacketsArriveOnceAndIntact) {
  const std::string m1 = packed_message(280, 2, "One", "AREA:FIDOTEST\rFirst\r");
  const std::string m2 = packed_message(280, 2, "Two", "AREA:FIDOTEST\rSecond\r");
  const std::string m3 = packed_message(280, 2, "Three", "AREA:FIDOTEST\rThird\r");
  const std::string n1 = packed_message(280, 2, "Net one", "Hello\r");
  const std::string n2 = packed_message(280, 2, "Net two", "Again\r");
  const std::string echo1 = closed(0x10000001, "Echomail", 2, {m1, m2});
  const std::string echo2 = closed(0x10000002, "Echomail", 2, {m3});
  const std::string other = closed(0x10000003, "Echomail", 3, {m1});
  const std::string net1 = closed(0x10000004, "Crash", 2, {n1});
  closed(0x10000005, "Crash", 2, {n2});

  ASSERT_EQ(0, run("SCAN SETTINGS tarnwick.cfg"));
  EXPECT_TRUE(dir_names(path("new")).empty()) << log();
  const std::vector<std::string> made = bundles();
  ASSERT_EQ(2u, made.size()) << log();
  // Each link's flow file lists its own bundle once, to be truncated after sending.
  std::string bundle_2, bundle_3;
  for (const std::string& b : made) {
    if (read_file(out(2, ".flo")) == "#" + path("pkt/" + b) + "\n") bundle_2 = b;
    if (read_file(out(3, ".clo")) == "#" + path("pkt/" + b) + "\n") bundle_3 = b;
  }
  ASSERT_FALSE(bundle_2.empty()) << read_file(out(2, ".flo"));
  ASSERT_FALSE(bundle_3.empty()) << read_file(out(3, ".clo"));
  // Both crash netmail packets are in one packet: the first one's header, both messages, one end.
  const std::string netmail = net1.substr(0, 58) + n1 + n2 + std::string(2, '\0');
  EXPECT_EQ(netmail, read_file(out(2, ".cut")));

  {
    BinkdServer server(link_, self_);
    ASSERT_TRUE(server.running()) << binkd_logs();
    EXPECT_EQ(0, binkd_poll(self_)) << binkd_logs();
    ASSERT_TRUE(wait_until([&] { return dir_names(link_.inbound).size() >= 2; })) << binkd_logs();
  }

  const std::vector<std::string> arrived = dir_names(link_.inbound);
  ASSERT_EQ(2u, arrived.size()) << binkd_logs();
  std::string netmail_name;
  for (const std::string& name : arrived) {
    if (name != bundle_2) netmail_name = name;
  }
  EXPECT_THAT(arrived, ::testing::Contains(bundle_2));
  EXPECT_THAT(netmail_name, ::testing::EndsWith(".pkt"));
  EXPECT_EQ(netmail, read_file(link_.inbound + "/" + netmail_name));
  const std::string zip = link_.inbound + "/" + bundle_2;
  EXPECT_THAT(zip_names(zip), ElementsAre("10000001.pkt", "10000002.pkt"));
  EXPECT_EQ(echo1, zip_member(zip, "10000001.pkt"));
  EXPECT_EQ(echo2, zip_member(zip, "10000002.pkt"));

  // Sent: the bundle is truncated, the netmail packet and the flow file are gone; 2:280/3 was not called.
  EXPECT_EQ(0u, std::filesystem::file_size(path("pkt/" + bundle_2)));
  EXPECT_FALSE(exists(out(2, ".cut")));
  EXPECT_FALSE(exists(out(2, ".flo")));
  EXPECT_EQ("#" + path("pkt/" + bundle_3) + "\n", read_file(out(3, ".clo")));
  EXPECT_EQ(other, zip_member(path("pkt/" + bundle_3), "10000003.pkt"));
}

TEST_F(Mailer, BusyNodeWaitsWithoutBlockingAndGoesOutWhenFree) {
  write_file(out(2, ".bsy"), "");  // the mailer is in a session with 2:280/2
  write_file(path("pkt/report.txt"), "Monthly report\n");
  write_file(path("pkt/report.txt.orphan"), "Normal 2:280/2.0\n");  // left by an earlier run
  const std::string echo = closed(0x50000001, "Echomail", 2, {packed_message(280, 2, "Echo", "AREA:FIDOTEST\rA\r")});
  const std::string net = closed(0x50000002, "Crash", 2, {packed_message(280, 2, "Net", "B\r")});
  closed(0x50000003, "Echomail", 3, {packed_message(280, 3, "Echo", "AREA:FIDOTEST\rC\r")});

  ASSERT_EQ(0, run("SCAN SETTINGS tarnwick.cfg"));
  const std::string echo_name = closed_name(0x50000001, "Echomail", 280, 2);
  const std::string net_name = closed_name(0x50000002, "Crash", 280, 2);
  EXPECT_THAT(log(), HasSubstr("Cannot add \"" + path("new/" + echo_name) + "\" to outbound, node is busy..."));
  EXPECT_THAT(console(), HasSubstr("Cannot add to 01180002, node is busy...\n"));
  auto waiting = [](const std::string& name) { return name.substr(0, name.size() - 6) + "pkttmp"; };
  EXPECT_EQ(echo, read_file(path("pkt/" + waiting(echo_name))));
  EXPECT_EQ(net, read_file(path("pkt/" + waiting(net_name))));
  EXPECT_TRUE(exists(path("pkt/report.txt.orphan")));
  EXPECT_TRUE(exists(out(2, ".bsy")));  // the mailer's busy file is not ours to remove
  EXPECT_FALSE(exists(out(2, ".flo")));
  EXPECT_FALSE(exists(out(2, ".cut")));
  EXPECT_TRUE(exists(out(3, ".clo")));  // the other link was not held up

  std::filesystem::remove(out(2, ".bsy"));
  ASSERT_EQ(0, run("SCAN SETTINGS tarnwick.cfg"));
  EXPECT_THAT(log(), HasSubstr("Found orphan file \"report.txt.orphan\", retrying..."));
  EXPECT_THAT(log(), HasSubstr("Found old packet file \"" + waiting(echo_name) + "\", retrying..."));
  EXPECT_FALSE(exists(path("pkt/report.txt.orphan")));
  EXPECT_FALSE(exists(path("pkt/" + waiting(echo_name))));
  EXPECT_FALSE(exists(path("pkt/" + waiting(net_name))));
  EXPECT_FALSE(exists(out(2, ".bsy")));
  const std::string flow = read_file(out(2, ".flo"));
  ASSERT_THAT(flow, ::testing::StartsWith(path("pkt/report.txt") + "\n#" + path("pkt/")));
  const std::string bundle = flow.substr(flow.find('#') + path("pkt/").size() + 1, 12);

  {
    BinkdServer server(link_, self_);
    ASSERT_TRUE(server.running()) << binkd_logs();
    EXPECT_EQ(0, binkd_poll(self_)) << binkd_logs();
    ASSERT_TRUE(wait_until([&] { return dir_names(link_.inbound).size() >= 3; })) << binkd_logs();
  }
  const std::vector<std::string> arrived = dir_names(link_.inbound);
  ASSERT_EQ(3u, arrived.size()) << binkd_logs();
  EXPECT_EQ("Monthly report\n", read_file(link_.inbound + "/report.txt"));
  EXPECT_EQ(echo, zip_member(link_.inbound + "/" + bundle, "50000001.pkt"));
  for (const std::string& name : arrived) {
    if (name != "report.txt" && name != bundle) {
      EXPECT_EQ(net, read_file(link_.inbound + "/" + name)) << name;
    }
  }
}

// A message as an area of *.msg files holds it: the names from its header and the text after it.
struct StoredMessage {
  std::string from, to, subject, text;
};

std::vector<StoredMessage> stored_messages(const std::string& dir) {
  std::vector<StoredMessage> got;
  for (const std::string& name : dir_names(dir)) {
    const std::string bytes = read_file(dir + "/" + name);
    if (name.size() < 5 || name.substr(name.size() - 4) != ".msg" || bytes.size() < tw::MSG_HEADER_SIZE) continue;
    tw::MsgHeader h;
    tw::msg_header_decode(reinterpret_cast<const unsigned char*>(bytes.data()), h);
    got.push_back({h.from, h.to, h.subject, bytes.substr(tw::MSG_HEADER_SIZE)});
  }
  return got;
}

// A packed message from 2:280/4 to 2:280/dest_node, as that link's mail processor writes it.
std::string link_message(unsigned dest_node, const std::string& from, const std::string& to, const std::string& subject,
                         const std::string& body) {
  std::string m(14, '\0');
  put16(m, 0, 2);
  put16(m, 2, 4);  // orig node
  put16(m, 4, dest_node);
  put16(m, 6, 280);  // orig net
  put16(m, 8, 280);  // dest net
  m += std::string("31 Dec 26  07:00:00") + '\0' + to + '\0' + from + '\0' + subject + '\0';
  return m + body + '\0';
}

// A packet from 2:280/4 to 2:280/1 with the link's password.
std::string link_packet(const std::vector<std::string>& messages) {
  return type2_packet(280, 1, messages, "s3cret", 4);
}

// The whole way of mail through two nodes: this node tosses a bundle from 2:280/4, packs what the other links
// get and routes the netmail for 2:280/2; binkd carries it to 2:280/2, where a second tarnwick tosses it.
TEST_F(Mailer, TossedMailIsPackedSentAndTossedAgainOnTheLink) {
  write_config("zip -j -q %a %f", "MAXBUNDLESIZE 100\nAREA FIDOTEST 2:280/1 MSG " + path("msg/fidotest") +
                                      "\nEXPORT 2:280/2 3 4\nROUTE 2:280/2 2:280/2 2:280/1\n");
  const std::string tail = "--- \r * Origin: Link four (2:280/4)\rSEEN-BY: 280/1 4\r\001PATH: 280/4\r";
  const std::string echo = link_packet({
      link_message(1, "Alice", "All", "First", "AREA:FIDOTEST\r\001MSGID: 2:280/4 00000001\rFirst text\r" + tail),
      link_message(1, "Bob", "Alice", "Re: First", "AREA:FIDOTEST\r\001MSGID: 2:280/4 00000002\rSecond text\r" + tail),
  });
  const std::string net =
      link_packet({link_message(2, "Carol", "Dave", "Private", "\001MSGID: 2:280/4 00000003\rFor Dave only\r")});
  write_file(path("0000aa01.pkt"), echo);
  write_file(path("0000aa02.pkt"), net);
  ASSERT_EQ(0, std::system(("cd '" + dir_ + "' && zip -j -q -m in/00000001.mo0 0000aa01.pkt 0000aa02.pkt").c_str()));

  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg")) << console();
  EXPECT_TRUE(dir_names(path("in")).empty()) << log();
  EXPECT_TRUE(dir_names(path("new")).empty()) << log();
  EXPECT_EQ(2u, stored_messages(path("msg/fidotest")).size()) << log();
  // Each other link's zip bundle is listed to be truncated after sending; the sender gets nothing back.
  std::string bundle_2;
  for (const std::string& b : bundles()) {
    if (read_file(out(2, ".flo")) == "#" + path("pkt/" + b) + "\n") bundle_2 = b;
  }
  ASSERT_FALSE(bundle_2.empty()) << read_file(out(2, ".flo")) << log();
  const std::string clo = read_file(out(3, ".clo"));
  ASSERT_THAT(clo, ::testing::StartsWith("#" + path("pkt/")));
  EXPECT_EQ(1u, zip_names(clo.substr(1, clo.size() - 2)).size());
  EXPECT_FALSE(exists(out(4, ".flo")));
  EXPECT_TRUE(exists(out(2, ".out"))) << log();

  {
    BinkdServer server(link_, self_);
    ASSERT_TRUE(server.running()) << binkd_logs();
    EXPECT_EQ(0, binkd_poll(self_)) << binkd_logs();
  }
  ASSERT_EQ(2u, dir_names(link_.inbound).size()) << binkd_logs();
  EXPECT_FALSE(exists(out(2, ".out")));
  EXPECT_FALSE(exists(out(2, ".flo")));

  // The link: 2:280/2, its inbound the one binkd delivered to.
  const std::string link = path("link/node");
  for (const char* d : {"out", "pkt", "new", "tmp", "msg/fidotest", "msg/netmail", "msg/bad"})
    std::filesystem::create_directories(link + "/" + d);
  write_file(link + "/tarnwick.cfg",
             "SYSOP \"Dave\"\nLOGFILE tarnwick.log\nLOGLEVEL 6\nINBOUND " + link_.inbound + "\nOUTBOUND " + link +
                 "/out\nTEMPDIR " + link + "/tmp\nPACKETDIR " + link + "/pkt\nCREATEPKTDIR " + link +
                 "/new\nDUPEFILE tarnwick.dup 64\n"
                 "PACKER ZIP \"zip -j -q %a %f\" \"unzip -j -o -q %a\" PK$03$04\n"
                 "AKA 2:280/2\nNODE 2:280/1 ZIP s3cret\nNETMAIL NETMAIL 2:280/2 MSG " +
                 link + "/msg/netmail\nAREA BAD 2:280/2 MSG " + link + "/msg/bad\nAREA FIDOTEST 2:280/2 MSG " + link +
                 "/msg/fidotest\nEXPORT 2:280/1\n");
  const std::string cmd = "cd '" + link + "' && " TARNWICK_BIN " TOSS SETTINGS tarnwick.cfg >console.txt 2>&1";
  ASSERT_EQ(0, std::system(cmd.c_str())) << read_file(link + "/console.txt");
  const std::string link_log = read_file(link + "/tarnwick.log");
  EXPECT_TRUE(dir_names(link_.inbound).empty()) << link_log;

  const std::vector<StoredMessage> echoes = stored_messages(link + "/msg/fidotest");
  ASSERT_EQ(2u, echoes.size()) << link_log;
  const struct {
    const char *from, *to, *subject, *text;
  } want[] = {{"Alice", "All", "First", "First text\r"}, {"Bob", "Alice", "Re: First", "Second text\r"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].subject);
    EXPECT_EQ(want[i].from, echoes[i].from);
    EXPECT_EQ(want[i].to, echoes[i].to);
    EXPECT_EQ(want[i].subject, echoes[i].subject);
    EXPECT_THAT(echoes[i].text, HasSubstr(std::string("\001MSGID: 2:280/4 0000000") + char('1' + i) + "\r" +
                                          want[i].text + "--- \r * Origin: Link four (2:280/4)\r"));
    EXPECT_EQ(1u, occurrences(echoes[i].text, want[i].text));
    // The way it came: from 2:280/4 through this node to the link.
    EXPECT_THAT(echoes[i].text, ::testing::EndsWith("\001PATH: 280/4 1 2\r" + std::string(1, '\0')));
  }
  const std::vector<StoredMessage> netmail = stored_messages(link + "/msg/netmail");
  ASSERT_EQ(1u, netmail.size()) << link_log;
  EXPECT_EQ("Carol", netmail[0].from);
  EXPECT_EQ("Dave", netmail[0].to);
  EXPECT_EQ("Private", netmail[0].subject);
  EXPECT_THAT(netmail[0].text, HasSubstr("\001MSGID: 2:280/4 00000003\rFor Dave only\r\001Via 2:280/1 @"));
  EXPECT_TRUE(stored_messages(link + "/msg/bad").empty()) << link_log;
  // Nothing goes back: this node is in the SEEN-BY already.
  EXPECT_TRUE(dir_names(link + "/out").empty()) << link_log;
  EXPECT_TRUE(dir_names(link + "/pkt").empty()) << link_log;
}

// A message written on this system in a *.msg echomail area: the 190-byte header, local, and its text.
std::string local_echomail(const std::string& text) {
  std::string h(190, '\0');
  h.replace(0, 5, "Sysop");
  h.replace(36, 3, "All");
  h.replace(72, 5, "Hello");
  h.replace(144, 19, "31 Dec 26  08:00:00");
  put16(h, 168, 1);       // orig node
  put16(h, 172, 280);     // orig net
  put16(h, 186, 0x0100);  // local
  return h + text + '\0';
}

TEST_F(Mailer, LocallyWrittenEchomailIsScannedPackedAndSent) {
  write_config("zip -j -q %a %f",
               "MAXBUNDLESIZE 100\nAREA FIDOTEST 2:280/1 MSG " + path("msg/fidotest") + "\nEXPORT 2:280/2 3\n");
  write_file(path("msg/fidotest/2.msg"), local_echomail("Hello from the node\r"));
  ASSERT_EQ(0, run("SCAN SETTINGS tarnwick.cfg"));
  EXPECT_THAT(log(), HasSubstr("1 message exported"));
  const std::string flow = read_file(out(2, ".flo"));
  ASSERT_THAT(flow, ::testing::StartsWith("#" + path("pkt/"))) << log();
  const std::string bundle = flow.substr(1 + path("pkt/").size(), 12);
  const std::string packed = read_file(path("pkt/" + bundle));
  EXPECT_TRUE(exists(out(3, ".clo")));

  {
    BinkdServer server(link_, self_);
    ASSERT_TRUE(server.running()) << binkd_logs();
    EXPECT_EQ(0, binkd_poll(self_)) << binkd_logs();
    ASSERT_TRUE(wait_until([&] { return !dir_names(link_.inbound).empty(); })) << binkd_logs();
  }
  EXPECT_EQ(std::vector<std::string>{bundle}, dir_names(link_.inbound));
  EXPECT_EQ(packed, read_file(link_.inbound + "/" + bundle));
  const std::vector<std::string> members = zip_names(link_.inbound + "/" + bundle);
  ASSERT_EQ(1u, members.size());
  const std::string packet = zip_member(link_.inbound + "/" + bundle, members[0]);
  EXPECT_THAT(packet, HasSubstr(std::string("AREA:FIDOTEST\rHello from the node\r")));
  EXPECT_THAT(packet, HasSubstr("SEEN-BY: 280/1 2 3\r\001PATH: 280/1\r"));
  EXPECT_EQ(1u, occurrences(packet, "Hello from the node"));

  // Exported once: the message is marked sent, and the next scan finds nothing.
  ASSERT_EQ(0, run("SCAN SETTINGS tarnwick.cfg"));
  EXPECT_THAT(log(), HasSubstr("No messages exported"));
  EXPECT_EQ(0u, std::filesystem::file_size(path("pkt/" + bundle)));
}

}  // namespace
}  // namespace tw_e2e
