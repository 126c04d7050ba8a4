// A toss that is killed or stopped part way, then run again: nothing is lost, and at most the work since the
// last checkpoint is done twice. The node has three links that send and receive zip bundles, a JAM and a *.msg
// echo area and a netmail area; every message carries a serial number in its msgid, by which each copy of it
// is counted: in an area, or in what the flow files send to a link and what waits to be sent.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "outbound/bundles.h"
#include "outbound_e2e_util.h"
#include "packet_maker.h"
#include "platform/platform.h"

namespace tw_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tw::NodeAddr;
using tw_tools::EchoPlan;
using tw_tools::PacketPlan;

const NodeAddr US{2, 280, 1, 0};
constexpr int BUNDLES = 15;
constexpr int PACKETS_PER_BUNDLE = 2;
constexpr int PER_PACKET = 100;  // 80 echomail, alternately JAM and *.msg, and 20 netmail for us
constexpr int MESSAGES = BUNDLES * PACKETS_PER_BUNDLE * PER_PACKET;

const char* const CONFIG =
    "LOGFILE tarnwick.log\n"
    "LOGLEVEL 2\n"
    "INBOUND in\n"
    "OUTBOUND out\n"
    "TEMPDIR tmp\n"
    "STATSFILE tarnwick.sts\n"
    "DUPEFILE tarnwick.dup 1024\n"
    "DUPEMODE KILL\n"
    "PACKER ZIP \"zip -j -q %a %f\" \"unzip -j -o -q %a\" PK$03$04\n"
    "AKA 2:280/1\n"
    "NODE 2:280/2 ZIP pw2\n"
    "NODE 2:280/3 ZIP pw3\n"
    "NODE 2:280/4 ZIP pw4\n"
    "NETMAIL NETMAIL 2:280/1 MSG msg/netmail\n"
    "AREA BAD 2:280/1 MSG msg/bad\n"
    "AREA JAMECHO 2:280/1 JAM jam/jamecho\n"
    "EXPORT 2:280/2 2:280/3 2:280/4\n"
    "AREA MSGECHO 2:280/1 MSG msg/msgecho\n"
    "EXPORT 2:280/2 2:280/3 2:280/4\n";

// Copies of each message by serial: where they are ("local" for the areas, else the link's node number).
using Copies = std::map<unsigned long, std::map<std::string, int>>;

void count_serials(const std::string& data, const std::string& where, Copies& copies) {
  static const std::regex serial("2:280/[234] ([0-9a-f]{8})");
  for (std::sregex_iterator it(data.begin(), data.end(), serial), end; it != end; ++it)
    ++copies[std::stoul((*it)[1].str(), nullptr, 16)][where];
}

// The packets' messages, by the node each packet is addressed to.
void count_packet(const std::string& packet, Copies& copies) {
  if (packet.size() < 58) return;
  const unsigned dest_node = static_cast<unsigned char>(packet[2]) | static_cast<unsigned char>(packet[3]) << 8;
  count_serials(packet, std::to_string(dest_node), copies);
}

struct Tally {
  int lost = 0;          // messages missing from an area or from a link that should have them
  int doubled = 0;       // messages with more than one copy in an area or for a link
  int doubled_upto = 0;  // of those, the ones with a serial up to the one tally was given
};

struct CheckpointEndToEnd : NodeDir {
  static void SetUpTestSuite() {
    // The inbound is made once: 15 bundles, from the three links in turn, of two packets each.
    if (!installed("command -v zip && command -v unzip", "zip unzip")) return;
    template_dir_ = ::testing::TempDir() + "tw-ckpt-XXXXXX";
    if (!mkdtemp(template_dir_.data())) return;
    std::filesystem::create_directories(template_dir_ + "/in");
    unsigned long serial = 0;
    for (int b = 0; b < BUNDLES; ++b) {
      const NodeAddr from{2, 280, static_cast<std::uint16_t>(2 + b % 3), 0};
      const std::string password = "pw" + std::to_string(from.node);
      std::string zip = "cd " + tw::shell_quote(template_dir_) + " && zip -j -q -m " +
                        tw::shell_quote(tw::str_printf("in/%08x.mo0", b + 1));
      for (int p = 0; p < PACKETS_PER_BUNDLE; ++p) {
        PacketPlan plan{from, US, password, {}};
        for (int i = 0; i < PER_PACKET; ++i) {
          ++serial;
          const std::string msgid = tw::str_printf("2:280/%u %08lx", from.node, serial);
          EchoPlan e = tw_tools::uplink_echo(i % 5 == 4 ? "" : i % 2 ? "JAMECHO" : "MSGECHO", msgid, "Hello.\r");
          e.seenby = {tw::str_printf("280/%u", from.node)};
          e.path = e.seenby;
          e.subject = "Serial " + std::to_string(serial);
          plan.messages.push_back(e);
        }
        const std::string name = tw::str_printf("%08x.pkt", b * PACKETS_PER_BUNDLE + p + 1);
        if (!tw_tools::make_packet(plan, template_dir_ + "/" + name).empty()) return;
        zip += " " + name;
      }
      if (std::system(zip.c_str()) != 0) return;
    }
    made_ = true;
  }
  static void TearDownTestSuite() {
    if (!template_dir_.empty()) std::filesystem::remove_all(template_dir_);
  }

  void SetUp() override {
    NodeDir::SetUp();
    ASSERT_TRUE(installed("command -v zip && command -v unzip", "zip unzip"));
    ASSERT_TRUE(made_) << "the inbound could not be made in " << template_dir_;
    copy_from(template_dir_);
    write_file(path("tarnwick.cfg"), CONFIG);
    for (const char* d : {"out", "tmp", "jam", "msg/netmail", "msg/bad", "msg/msgecho"})
      std::filesystem::create_directories(path(d));
  }

  void set_config(const std::string& from, const std::string& to) {
    std::string cfg = read_file(path("tarnwick.cfg"));
    const std::size_t at = cfg.find(from);
    ASSERT_NE(std::string::npos, at);
    cfg.replace(at, from.size(), to);
    write_file(path("tarnwick.cfg"), cfg);
  }

  Copies copies() {
    Copies all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path("msg"))) {
      if (e.path().extension() == ".msg") count_serials(read_file(e.path()), "local", all);
    }
    count_serials(read_file(path("jam/jamecho.jhr")), "local", all);
    // What the mailer sends: the files that the flow files list, and the packets that wait for a later run
    // (closed, waiting as ".pkttmp", or staged for a packing that was cut short).
    std::vector<std::string> sent;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path("out"))) {
      const std::string name = e.path().filename();
      const bool staged = e.path().parent_path().string().ends_with(".packing");
      if (name.ends_with(".newpkt") || name.ends_with(".pkttmp") || (staged && name.ends_with(".pkt"))) {
        count_packet(read_file(e.path()), all);
      } else if (name.size() == 12 && name[8] == '.' && name.ends_with("lo")) {
        std::istringstream lines(read_file(e.path()));
        for (std::string line; std::getline(lines, line);) {
          while (!line.empty() && (line[0] == '#' || line[0] == '^' || line[0] == '~')) line.erase(0, 1);
          if (!line.empty()) sent.push_back(line);
        }
      }
    }
    for (const std::string& file : sent) {
      if (!tw::is_bundle_name(std::filesystem::path(file).filename().c_str())) {
        count_packet(read_file(file), all);
        continue;
      }
      for (const std::string& member : zip_names(file)) count_packet(zip_member(file, member), all);
    }
    return all;
  }

  // Every echomail message belongs once in its area and once with each link but its sender; netmail once in
  // the netmail area.
  Tally tally(unsigned long upto = 0) {
    const Copies all = copies();
    Tally t;
    for (unsigned long serial = 1; serial <= MESSAGES; ++serial) {
      const bool netmail = (serial - 1) % 5 == 4;
      const unsigned sender = 2 + (serial - 1) / (PACKETS_PER_BUNDLE * PER_PACKET) % 3;
      std::vector<std::string> places = {"local"};
      for (unsigned link = 2; link <= 4 && !netmail; ++link)
        if (link != sender) places.push_back(std::to_string(link));
      const auto it = all.find(serial);
      bool lost = false, doubled = false;
      for (const std::string& place : places) {
        const int n = it == all.end() || !it->second.count(place) ? 0 : it->second.at(place);
        lost = lost || n == 0;
        doubled = doubled || n > 1;
      }
      t.lost += lost;
      t.doubled += doubled;
      t.doubled_upto += doubled && serial <= upto;
    }
    return t;
  }

  static std::string template_dir_;
  static bool made_;
};

std::string CheckpointEndToEnd::template_dir_;
bool CheckpointEndToEnd::made_ = false;

// Checkpoints follow the packets that bring the count since the last one to 1,000 messages (the end of bundle 5,
// of bundle 10), and end the run. The disk is waited for beside the toss, which goes on until 2,000 messages have
// gathered since before it waits for a checkpoint that still runs. A checkpoint that a kill caught while it waited
// for the disk is finished by the next run, so a kill repeats only what the toss handled after the last checkpoint
// began: at most 2,000 messages, of which the duplicate keys catch the echomail that was journaled. The JAM area's
// messages wait in memory, so what can be doubled is the netmail and the *.msg echomail of those: at most 1,200.
TEST_F(CheckpointEndToEnd, KilledTossIsCompletedByTheNextRunWithoutLossOrDoubles) {
  const struct {
    const char* stop;
    int max_doubled;  // messages since the last checkpoint that the repeat may handle twice
  } cases[] = {
      {"imported:2100", 1200},           // in bundle 11
      {"packet-written:4300", 1200},     // in bundle 14
      {"packets-closed:2", 1200},        // the second checkpoint, finished by the next run
      {"journal-half-written:2", 1200},  // half of its keys are in the journal: the next run writes them whole
      {"before-delete:2", 1200},         // everything was done but deleting its files
      {"ring-saved:1", 0},               // everything was done but removing the journal
      {"jam-header-empty:1", 200},       // creating the JAM base, after the first bundle was read
      {"busy-unplaced:2", 1200},         // handing on the first checkpoint's packets
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    TearDown();
    SetUp();
    const int killed = run("TOSS SETTINGS tarnwick.cfg", std::string("TW_CRASH_AT=") + c.stop);
    EXPECT_TRUE(killed == 128 + SIGKILL || killed == -1) << killed;
    ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg")) << log();
    EXPECT_EQ(std::vector<std::string>{}, dir_names(path("in")));
    const Tally t = tally();
    EXPECT_EQ(0, t.lost);
    EXPECT_LE(t.doubled, c.max_doubled);
    // Busy files that the killed run had stamped but not placed go once their process is gone.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_))
      EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tarnwick-")) << e.path();
  }
}

// Without duplicate checking every message handled again is doubled, so the doubles show exactly what the
// repeat tossed again. The first checkpoint falls at the end of bundle 5 (1,000 messages), the second after
// 2,000 or more. The kill comes while the second waits for the disk: everything it covers is written, and the
// next run finishes it (flush, packets, inbound files) instead of tossing those files again. Only what the toss
// handled beside it can be doubled.
TEST_F(CheckpointEndToEnd, KillWhileACheckpointWaitsForTheDiskIsFinishedByTheNextRun) {
  set_config("DUPEMODE KILL", "DUPEMODE IGNORE");
  const int killed = run("TOSS SETTINGS tarnwick.cfg", "TW_CRASH_AT=packets-closed:2");
  EXPECT_TRUE(killed == 128 + SIGKILL || killed == -1) << killed;
  ASSERT_TRUE(exists(path("tarnwick.cfg.checkpoint")));
  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg")) << log();
  EXPECT_THAT(log(), HasSubstr("Finished the checkpoint that process "));
  EXPECT_FALSE(exists(path("tarnwick.cfg.checkpoint")));
  EXPECT_EQ(std::vector<std::string>{}, dir_names(path("in")));
  const Tally t = tally(20 * PER_PACKET);
  EXPECT_EQ(0, t.lost);
  EXPECT_EQ(0, t.doubled_upto);
}

// A note cut short (a kill while it was written) counts for nothing: the checkpoint's files are tossed again.
TEST_F(CheckpointEndToEnd, TornCheckpointNoteIsTossedAgain) {
  set_config("DUPEMODE KILL", "DUPEMODE IGNORE");
  const int killed = run("TOSS SETTINGS tarnwick.cfg", "TW_CRASH_AT=packets-closed:2");
  EXPECT_TRUE(killed == 128 + SIGKILL || killed == -1) << killed;
  const std::string note = read_file(path("tarnwick.cfg.checkpoint"));
  ASSERT_GT(note.size(), 100u);
  write_file(path("tarnwick.cfg.checkpoint"), note.substr(0, note.size() / 2));
  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg")) << log();
  EXPECT_THAT(log(), HasSubstr("Removing the torn checkpoint note " + path("tarnwick.cfg.checkpoint")));
  EXPECT_THAT(log(), Not(HasSubstr("Finished the checkpoint")));
  EXPECT_FALSE(exists(path("tarnwick.cfg.checkpoint")));
  const Tally t = tally(10 * PER_PACKET);
  EXPECT_EQ(0, t.lost);
  EXPECT_EQ(0, t.doubled_upto);  // the first checkpoint was whole
  EXPECT_GT(t.doubled, 0);       // the second was tossed again
}

// A shutdown in the middle of a bundle's second packet: the bundle stays, and its first packet, fully handled,
// is recorded by the last checkpoint of the stopped job and not tossed again.
TEST_F(CheckpointEndToEnd, SigtermInsideABundleKeepsItsHandledPackets) {
  set_config("DUPEMODE KILL", "DUPEMODE IGNORE");
  // The 40th echomail message of packet 8, the second of bundle 4.
  EXPECT_EQ(1, run("TOSS SETTINGS tarnwick.cfg", "TW_STOP_AT=imported:600"));
  EXPECT_THAT(log(), HasSubstr("*** User break ***"));
  std::vector<std::string> left;
  for (int b = 4; b <= BUNDLES; ++b) left.push_back(tw::str_printf("%08x.mo0", b));
  left.insert(left.begin() + 1, "00000004.mo0.tossed");
  EXPECT_EQ(left, dir_names(path("in")));

  // The record of a bundle that is gone (a sysop moved it away) is removed too.
  write_file(path("in/0000ffff.mo0.tossed"), read_file(path("in/00000004.mo0.tossed")));
  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg")) << log();
  EXPECT_EQ(std::vector<std::string>{}, dir_names(path("in")));
  EXPECT_THAT(log(), HasSubstr("0000ffff.mo0.tossed, its bundle is gone"));
  EXPECT_THAT(log(), HasSubstr("00000004.mo0: skipping 1 packet(s) that an earlier run tossed"));
  const Tally t = tally(7 * PER_PACKET);
  EXPECT_EQ(0, t.lost);
  EXPECT_EQ(0, t.doubled_upto);
  EXPECT_LE(t.doubled, PER_PACKET);  // only what packet 8 had handled before the stop
}

TEST_F(CheckpointEndToEnd, SigtermInTheMiddleOfATossKeepsWhatItHandled) {
  // Without duplicate checking, as a node runs by default: only the files that were not finished may stay.
  set_config("DUPEMODE KILL", "DUPEMODE IGNORE");
  // The shell of the eighth bundle's unpacker sends tarnwick the signal of a shutdown.
  set_config("\"unzip -j -o -q %a\"", "\"case %a in *00000008.mo0) kill -TERM $PPID;; esac; unzip -j -o -q %a\"");
  EXPECT_EQ(1, run("TOSS SETTINGS tarnwick.cfg"));
  EXPECT_THAT(log(), HasSubstr("*** User break ***"));
  std::vector<std::string> left;
  for (int b = 8; b <= BUNDLES; ++b) left.push_back(tw::str_printf("%08x.mo0", b));
  EXPECT_EQ(left, dir_names(path("in")));

  set_config("case %a in *00000008.mo0) kill -TERM $PPID;; esac; ", "");
  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg")) << log();
  EXPECT_EQ(std::vector<std::string>{}, dir_names(path("in")));
  const Tally t = tally();
  EXPECT_EQ(0, t.lost);
  EXPECT_EQ(0, t.doubled);
}

// An archiver outlives a kill of the toss that started it. Until it ends, the next toss leaves its directory
// alone and tosses the bundle from its own; a later run removes the directory.
TEST_F(CheckpointEndToEnd, ArchiverOfAKilledTossKeepsItsDirectoryUntilItEnds) {
  ASSERT_EQ(0, mkfifo(path("started").c_str(), 0644));
  ASSERT_EQ(0, mkfifo(path("gate").c_str(), 0644));
  const OpenGate open_gate{path("gate")};
  const std::string wait = "case %a in *3.mo0) echo>../../started;read x<../../gate;;esac;";
  set_config("\"unzip -j -o -q %a\"", "\"" + wait + "unzip -j -o -q %a\"");

  const pid_t killed = start_run({"TOSS", "SETTINGS", "tarnwick.cfg"});
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(heard_from(path("started"))) << console() << log();
  ASSERT_EQ(0, kill(killed, SIGKILL));
  ASSERT_EQ(killed, waitpid(killed, nullptr, 0));
  const std::vector<std::string> left = dir_names(path("tmp"));
  ASSERT_EQ(1u, left.size());
  const std::string unpack_dir = "tmp/" + left[0];  // as TEMPDIR names it
  EXPECT_THAT(left[0], HasSubstr("-" + std::to_string(killed) + "-"));

  set_config(wait, "");
  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg")) << log();
  EXPECT_THAT(log(), HasSubstr("Unpack directory " + unpack_dir + " left by process " + std::to_string(killed) +
                               " is still in use by its archiver, left for a later run"));
  EXPECT_EQ(std::vector<std::string>{}, dir_names(path("in")));
  EXPECT_EQ(0, tally().lost);
  EXPECT_EQ(left, dir_names(path("tmp")));

  // The archiver goes on and ends; its lock goes with it.
  {
    std::ofstream gate(path("gate"));
    gate << "go\n";
  }
  const int dir_fd = ::open(path(unpack_dir).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, dir_fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::flock(dir_fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::close(dir_fd);
  ASSERT_EQ(0, run("TOSS SETTINGS tarnwick.cfg")) << log();
  EXPECT_THAT(log(),
              HasSubstr("Removing unpack directory " + unpack_dir + " left by process " + std::to_string(killed)));
  EXPECT_EQ(std::vector<std::string>{}, dir_names(path("tmp")));
}

}  // namespace
}  // namespace tw_e2e
