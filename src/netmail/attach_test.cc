/*
 * Sends file attaches through handle_netmail and checks where the file ends up, what the next
 * hop's flow file lists and which mails go out. Mail in transit takes its files from in/ and moves
 * them to pkt/, while local mail copies them or lists the path as given. A refused attach still
 * counts as handled: the call returns 1 and the sender gets a bounce. Flow files and packets stay
 * on disk between attaches, so a test that sends several clears new/ before it counts mails again.
 */
#include "netmail/attach.h"

#include <gmock/gmock.h>

#include "netmail/netmail_fixture.h"

namespace tw {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const NodeAddr SENDER{2, 280, 9, 0};
// The flow file is named after net and node in hexadecimal: 280 is 0118 and 2 is 0002.
const NodeAddr PEER{2, 280, 2, 0};  // a file attach goes there directly: out/01180002.dlo

struct FileAttach : NetmailFixture {
  void SetUp() override {
    NetmailFixture::SetUp();
    add_route("*", "2:280/2");
    // Transit attaches outside this pattern are bounced, even though the route above matches every
    // address.
    add_pattern(g_cfg.file_attach_patterns, "2:280/*");
  }
  // Gives back the result of handle_netmail, which does not tell a routed attach from a bounced
  // one; tests look at sent_ for that. sent_ is replaced on each call.
  int attach(const std::string& subject, const NodeAddr& dest = PEER) {
    MailMessagePtr m = netmail(SENDER, dest, "Files\r", "Bob", subject.c_str());
    m->attributes = MSG_FILEATTACH;
    const int result = handle_netmail(*m);
    sent_ = packets();
    return result;
  }
  std::string flow() const { return read("out/01180002.dlo"); }
  // The pointer refers into sent_, so it is good only until the next attach().
  const SentMessage* find_sent(const std::string& subject) const {
    for (const SentMessage& s : sent_) {
      if (s.subject == subject) return &s;
    }
    return nullptr;
  }
  std::vector<SentMessage> sent_;
};

TEST(AttachPaths, CommasAndBlanksSeparateWordsOfAtMost79Characters) {
  EXPECT_EQ((std::vector<std::string>{"C:\\files\\a.zip", "b.txt", "/x/c"}),
            attach_paths(" C:\\files\\a.zip,b.txt  ,, /x/c "));
  // The six characters beyond the limit are dropped and do not start a second word, unlike the
  // long words of a SEEN-BY line.
  EXPECT_EQ((std::vector<std::string>{std::string(79, 'n')}), attach_paths(std::string(85, 'n')));
  EXPECT_TRUE(attach_paths(" , ").empty());
}

TEST_F(FileAttach, FilesInTransitMoveToThePacketDirectoryAndIntoTheFlowFile) {
  write("in/report.zip", "zip");
  write("in/notes.txt", "notes");
  // The directories are the sender's own and need not exist here: each path is reduced to its last
  // component, which is looked up in in/.
  ASSERT_EQ(1, attach("C:\\outgoing\\report.zip,/home/alice/notes.txt"));
  EXPECT_FALSE(exists("in/report.zip"));
  EXPECT_EQ("zip", read("pkt/report.zip"));
  EXPECT_EQ("notes", read("pkt/notes.txt"));
  EXPECT_EQ("^" + path("pkt/report.zip") + "\n^" + path("pkt/notes.txt") + "\n", flow());
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ("report.zip notes.txt", sent_[0].subject);
  EXPECT_EQ(FLAVOUR_DIRECT, sent_[0].flavour);
  EXPECT_TRUE(logged("Netmail is fileattach"));
  EXPECT_TRUE(logged("Routing file report.zip to 2:280/2.0"));
}

TEST_F(FileAttach, AFileNamedTwiceIsSentOnce) {
  write("in/report.zip", "zip");
  // Both words reduce to the same source in the inbound, and that is what duplicates are compared
  // by.
  ASSERT_EQ(1, attach("report.zip C:\\out\\report.zip"));
  // A second line would list the inbound name after the file had left it: a later file of that name there
  // would be sent and deleted by the mailer.
  EXPECT_EQ("^" + path("pkt/report.zip") + "\n", flow());
  EXPECT_FALSE(logged_part("Failed to move"));
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ("report.zip", sent_[0].subject);
}

TEST_F(FileAttach, FlowFileNamesTheFullPathWhenThePacketDirectoryIsRelative) {
  const std::string relative = std::filesystem::relative(path("pkt")).string();
  // An absolute path would be listed unchanged, and the test would then not reach the step that
  // puts the current directory in front.
  ASSERT_NE('/', relative.front());
  copy_bounded(g_cfg.packet_dir, relative);
  write("in/report.zip", "zip");
  ASSERT_EQ(1, attach("report.zip"));
  EXPECT_EQ("^" + std::filesystem::current_path().string() + "/" + relative + "/report.zip\n", flow());
}

TEST_F(FileAttach, AFileInThePacketDirectoryIsNeverReplaced) {
  write("pkt/report.zip", "older");
  write("pkt/report_1.zip", "older too");
  write("in/report.zip", "new");
  // report.zip and report_1.zip are taken, so the third name tried is free. The number goes before
  // the extension, and the subject has to follow the new name so that it matches the file the next
  // hop receives.
  ASSERT_EQ(1, attach("report.zip"));
  EXPECT_EQ("older", read("pkt/report.zip"));
  EXPECT_EQ("older too", read("pkt/report_1.zip"));
  EXPECT_EQ("new", read("pkt/report_2.zip"));
  EXPECT_EQ("^" + path("pkt/report_2.zip") + "\n", flow());
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ("report_2.zip", sent_[0].subject);
}

TEST_F(FileAttach, NamesThatReachOutsideOrAreOursAreRefusedAndBounced) {
  write("secret", "keep me");  // beside the inbound
  // These exist in the inbound as regular files, so their names alone must cause the refusal, not
  // a failed lookup.
  const char* ours[] = {"0000abcd.pkt", "0000abcd.bad", "0000abcd.orphan", "0123abcd.mo0", "twmsgid"};
  for (const char* name : ours) write(std::string("in/") + name, "a file of ours");
  std::filesystem::create_symlink(path("secret"), path("in/link.txt"));
  std::filesystem::create_directory(path("in/subdir"));
  // Different checks stop these: names without a usable last component, names of ours, a control
  // character, and a link and a directory that are not regular files. The paths leading outside
  // are cut to "secret" or "passwd", which the inbound does not hold.
  const char* subjects[] = {
      "../secret",    "../../etc/passwd", "/etc/passwd",  ".",       "..",       "files/", "0000abcd.pkt",
      "0000abcd.bad", "0000abcd.orphan",  "0123abcd.mo0", "twmsgid", "link.txt", "subdir", "missing.zip",
      "bad\x02name",
  };
  for (const char* subject : subjects) {
    SCOPED_TRACE(subject);
    // Without this the refusal logged for an earlier subject would satisfy the check below.
    log_.clear();
    ASSERT_EQ(1, attach(subject));
    EXPECT_TRUE(logged_part("Refused to send attached file"));
    EXPECT_EQ(std::vector<std::string>{"twpktnum"}, names("pkt"));  // only the packet number file of the bounce
    EXPECT_FALSE(exists("out/01180002.dlo"));
    const SentMessage* bounce = find_sent("Bounced message");
    ASSERT_NE(nullptr, bounce);
    EXPECT_THAT(bounce->body(), StartsWith("Warning! Your message has been bounced because routing of file-attaches "
                                           "to 2:280/2.0 is not allowed.\r\r"));
    EXPECT_EQ(nullptr, find_sent(subject));  // the attach itself went nowhere
    // Otherwise the next round could find this round's bounce and pass without having sent one.
    std::filesystem::remove_all(path("new"));
    std::filesystem::create_directory(path("new"));
  }
  EXPECT_EQ("keep me", read("secret"));
  for (const char* name : ours) EXPECT_EQ("a file of ours", read(std::string("in/") + name)) << name;
  EXPECT_TRUE(std::filesystem::is_symlink(path("in/link.txt")));
}

TEST_F(FileAttach, DestinationWithoutFileAttachPatternIsBounced) {
  write("in/report.zip", "zip");
  ASSERT_EQ(1, attach("report.zip", {2, 5020, 7, 0}));
  EXPECT_TRUE(logged("Refused to route file-attach from 2:280/9.0 to 2:5020/7.0"));
  EXPECT_TRUE(exists("in/report.zip"));
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ("Bounced message", sent_[0].subject);
  EXPECT_THAT(sent_[0].body(), StartsWith("Warning! Your message has been bounced because routing of file-attaches "
                                          "to 2:5020/7.0 is not allowed.\r\r"));
}

TEST_F(FileAttach, LocalAttachIsCopiedOrListedAsGiven) {
  g_flags.tossing = 0;
  // The scanning flag is what makes route_attached_files treat the mail as local.
  g_flags.scanning = 1;
  g_cfg.file_attach_patterns.clear();  // local mail needs no FILEATTACH pattern
  std::filesystem::create_directory(path("files"));
  write("files/local.zip", "mine");
  ASSERT_EQ(1, attach(path("files/local.zip") + " " + path("files/later.zip")));
  EXPECT_EQ("mine", read("files/local.zip"));  // the sysop's file stays
  EXPECT_EQ("mine", read("pkt/local.zip"));
  // The copy is marked with ^ because the mailer may delete it once sent. The missing file is
  // listed without the mark, since that path is the sysop's own.
  EXPECT_EQ("^" + path("pkt/local.zip") + "\n" + path("files/later.zip") + "\n", flow());
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ("local.zip later.zip", sent_[0].subject);

  // A path is listed as given, so a line break in it must not add a line of its own to the flow file.
  std::filesystem::remove_all(path("new"));
  std::filesystem::create_directory(path("new"));
  // Line feeds do not separate words, so this stays one word, and the check has to cover the whole
  // of it: the breaks sit in the directory part, which a look at the last component would miss.
  ASSERT_EQ(1, attach(path("files") + "/x\n^" + path("secret") + "\n/later.zip"));
  EXPECT_TRUE(logged_part("Refused to send attached file"));
  EXPECT_EQ("^" + path("pkt/local.zip") + "\n" + path("files/later.zip") + "\n", flow());
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ("Bounced message", sent_[0].subject);
}

TEST_F(FileAttach, NoDirectAttachRoutesThroughTheNextHop) {
  g_cfg.switches = CFG_NODIRECTATTACH;
  write("in/report.zip", "zip");
  ASSERT_EQ(1, attach("report.zip", {2, 280, 5, 0}));
  // The destination is 2:280/5, yet the file is listed for 2:280/2, the hop the route names, and
  // with normal flavour, hence .flo in place of .dlo.
  EXPECT_EQ("^" + path("pkt/report.zip") + "\n", read("out/01180002.flo"));
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ(FLAVOUR_NORMAL, sent_[0].flavour);
  EXPECT_EQ(parts(PEER), parts(sent_[0].packet_dest));
}

}  // namespace
}  // namespace tw
