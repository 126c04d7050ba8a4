// Writes sample inbounds: the one the example node ships, and the large generated one of the toss benchmark.
//
//   tw_make_inbound example <inbound dir>   two zip bundles from the example node's links
//   tw_make_inbound bench <inbound dir> <messages> <areas>
//                                           packets from 2:280/2 to 2:280/1 spread over areas BENCH.001...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "packet_maker.h"

namespace {

using tw::NodeAddr;
using tw_tools::EchoPlan;
using tw_tools::PacketPlan;

const NodeAddr US{2, 280, 1, 0};
const NodeAddr UPLINK{2, 280, 2, 0};
const NodeAddr DOWNLINK{2, 280, 3, 0};

bool write(const PacketPlan& plan, const std::string& path) {
  const std::string error = tw_tools::make_packet(plan, path);
  if (!error.empty()) std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
  return error.empty();
}

// Zips the packets into the bundle and removes them.
bool zip(const std::string& bundle, const std::vector<std::string>& packets) {
  std::string command = "zip -j -q -m ";
  command += tw::shell_quote(bundle);
  for (const std::string& p : packets) {
    command += ' ';
    command += tw::shell_quote(p);
  }
  if (tw::platform().run_shell(command, "") == 0) return true;
  std::fprintf(stderr, "zip failed for %s\n", bundle.c_str());
  return false;
}

EchoPlan echo(const char* area, const char* msgid, const char* subject, const char* body, const char* seenby,
              const char* path) {
  EchoPlan e;
  e.area = area;
  e.msgid = msgid;
  e.subject = subject;
  e.body = body;
  e.seenby = {seenby};
  e.path = {path};
  return e;
}

int example(const std::string& inbound) {
  // The uplink: two messages in FIDOTEST, one in TARNWICK.NEWS, one in an echo we do not carry yet.
  PacketPlan up{UPLINK, US, "upl1nk", {}};
  up.messages = {
      echo("FIDOTEST", "2:280/2 61a8f001", "Test one", "First test from the uplink.\r", "280/2", "280/2"),
      echo("FIDOTEST", "2:280/2 61a8f002", "Test two", "Second test from the uplink.\r", "280/2", "280/2"),
      echo("TARNWICK.NEWS", "2:280/2 61a8f003", "Release", "A new release is out.\r", "280/2", "280/2"),
      echo("NEW.ECHO", "2:280/2 61a8f004", "Welcome", "First message of a new echo.\r", "280/2", "280/2"),
  };
  // The downlink: the uplink's first message once more (it got it by another way), a new one, and one in
  // TARNWICK.NEWS, which it is not linked to.
  PacketPlan down{DOWNLINK, US, "down3", {}};
  down.messages = {
      echo("FIDOTEST", "2:280/2 61a8f001", "Test one", "First test from the uplink.\r", "280/2", "280/2"),
      echo("FIDOTEST", "2:280/3 5f5e1001", "Reply", "A test from the downlink.\r", "280/3", "280/3"),
      echo("TARNWICK.NEWS", "2:280/3 5f5e1002", "Question", "When is the next release?\r", "280/3", "280/3"),
  };
  const std::string up_pkt = inbound + "/61a8f000.pkt", down_pkt = inbound + "/5f5e1000.pkt";
  if (!write(up, up_pkt) || !write(down, down_pkt)) return 1;
  if (!zip(inbound + "/00010002.mo0", {up_pkt}) || !zip(inbound + "/00010003.tu0", {down_pkt})) return 1;
  return 0;
}

int bench(const std::string& inbound, long messages, long areas) {
  constexpr long PER_PACKET = 500;
  long done = 0;
  for (long p = 0; done < messages; ++p) {
    PacketPlan plan{UPLINK, US, "upl1nk", {}};
    for (long i = 0; i < PER_PACKET && done < messages; ++i, ++done) {
      char area[32], msgid[32];
      std::snprintf(area, sizeof area, "BENCH.%03ld", done % areas + 1);
      std::snprintf(msgid, sizeof msgid, "2:280/2 %08lx", done + 1);
      EchoPlan e = echo(area, msgid, "Benchmark",
                        "A message of the benchmark, a few lines long so that it looks like mail.\r"
                        "Second line of the message.\r--- tw_make_inbound\r * Origin: Bench (2:280/2)\r",
                        "280/2", "280/2");
      e.subject = "Benchmark " + std::to_string(done + 1);
      plan.messages.push_back(std::move(e));
    }
    char name[32];
    std::snprintf(name, sizeof name, "/%08lx.pkt", p + 1);
    if (!write(plan, inbound + name)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "example" && argc == 3) return example(argv[2]);
  if (mode == "bench" && argc == 5) return bench(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  std::fprintf(stderr,
               "usage: tw_make_inbound example <inbound dir>\n"
               "       tw_make_inbound bench <inbound dir> <messages> <areas>\n");
  return 2;
}
