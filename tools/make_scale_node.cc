// Writes the node directories of the scale benchmark (bench/toss_scale.sh): a configuration and an inbound
// of packets, the same for the same seed, so that two builds of tarnwick toss exactly the same mail.
//
//   tw_make_scale_node <node dir> <case> <messages> <seed>
//
// Cases:
//   jam, msg         50 areas of that format; every message comes from the uplink 2:280/2 (the areas' feed)
//                    and goes on to three downlinks 2:280/3, /4 and /5
//   jam+zip, msg+zip the same, the downlinks' mail packed with zip
//   hub              5,000 JAM areas and 500 nodes: the uplink feeds every area, and 2 to 49 of the 499
//                    downlinks 2:281/1 to /499 are linked to each, most areas having few links as on a real
//                    hub (3 + 47u^3 links for u uniform in [0, 1): 3 to 50, about 15 on average)
//   mixed            25 JAM and 25 *.msg areas and a netmail area: every tenth message is netmail for us, the
//                    rest echomail as in jam+zip; the inbound packets come two to a zip bundle
//   miss<N>          N pass-through areas; every message is for an area that is not configured, from the
//                    node 2:999/9 that is not configured either, so all of it goes to the BAD area
//
// Messages are about 2.1 kB in packets of 500, spread over the areas at random; dupe checking is on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "packet_maker.h"

namespace {

using tw::NodeAddr;
using tw_tools::EchoPlan;
using tw_tools::PacketPlan;

constexpr long PER_PACKET = 500;
constexpr std::size_t BODY_SIZE = 1950;  // with header, kludges, SEEN-BY and PATH about 2.1 kB a packed message
constexpr long HUB_AREAS = 5000;
constexpr long HUB_DOWNLINKS = 499;

const NodeAddr US{2, 280, 1, 0};
const NodeAddr UPLINK{2, 280, 2, 0};
const NodeAddr STRANGER{2, 999, 9, 0};

// splitmix64: small, fast, and the same everywhere.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  long below(long n) { return static_cast<long>(next() % static_cast<std::uint64_t>(n)); }
};

const char* const WORDS[] = {
    "the",     "node",    "mail",  "echo",     "packet",  "zone",    "net",      "point",  "sysop",   "message",
    "reply",   "area",    "link",  "hub",      "uplink",  "toss",    "scan",     "bundle", "archive", "nodelist",
    "and",     "of",      "to",    "in",       "is",      "that",    "for",      "with",   "this",    "on",
    "was",     "not",     "but",   "have",     "from",    "they",    "will",     "would",  "there",   "what",
    "about",   "which",   "when",  "make",     "can",     "like",    "time",     "just",   "know",    "take",
    "people",  "into",    "year",  "good",     "some",    "could",   "them",     "see",    "other",   "than",
    "modem",   "session", "crash", "hold",     "direct",  "routing", "netmail",  "origin", "tear",    "line",
    "weekend", "evening", "board", "software", "version", "release", "question", "answer", "thanks",  "regards",
};
constexpr long WORD_COUNT = sizeof WORDS / sizeof WORDS[0];

// Lines of words up to 72 characters, BODY_SIZE characters in all, then the tear line and origin.
std::string body_text(Random& random) {
  std::string body;
  body.reserve(BODY_SIZE + 80);
  std::string line;
  while (body.size() + line.size() < BODY_SIZE) {
    const char* word = WORDS[random.below(WORD_COUNT)];
    if (line.size() + 1 + std::strlen(word) > 72) {
      body += line;
      body += '\r';
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) body += line + "\r";
  body += "--- tw_make_scale_node\r * Origin: A node of the scale benchmark (2:280/2)\r";
  return body;
}

struct Case {
  std::string name;
  const char* format = nullptr;  // "JAM", "MSG", or nullptr for pass-through areas
  bool zip = false;
  long areas = 0;
  bool hub = false;
  bool miss = false;
  bool mixed = false;  // JAM and *.msg areas, netmail, bundles in the inbound
};

bool parse_case(const std::string& name, Case& c) {
  c.name = name;
  if (name == "jam" || name == "jam+zip" || name == "msg" || name == "msg+zip") {
    c.format = name.compare(0, 3, "jam") == 0 ? "JAM" : "MSG";
    c.zip = name.size() > 3;
    c.areas = 50;
    return true;
  }
  if (name == "mixed") {
    c.format = "JAM";
    c.mixed = true;
    c.zip = true;
    c.areas = 50;
    return true;
  }
  if (name == "hub") {
    c.format = "JAM";
    c.areas = HUB_AREAS;
    c.hub = true;
    return true;
  }
  if (name.compare(0, 4, "miss") == 0 && name.size() > 4) {
    c.miss = true;
    c.areas = std::atol(name.c_str() + 4);
    return c.areas > 0;
  }
  return false;
}

std::string area_tag(const Case& c, long i) {
  char tag[40];
  std::snprintf(tag, sizeof tag, c.hub ? "HUB.AREA.%05ld" : "BENCH.%05ld", i + 1);
  return tag;
}

bool write_config(const std::string& dir, const Case& c, Random& random) {
  std::FILE* f = std::fopen((dir + "/tarnwick.cfg").c_str(), "w");
  if (!f) return false;
  std::fprintf(f,
               "LOGFILE tarnwick.log\nLOGLEVEL 2\nINBOUND in\nOUTBOUND out\nSTATSFILE tarnwick.sts\n"
               "DUPEFILE tarnwick.dup 16384\nDUPEMODE BAD\nCHECKSEENBY\n"
               "PACKER ZIP \"zip -j -q %%a %%f\" \"unzip -j -o -q %%a\" PK$03$04\nAKA 2:280/1\n");
  const char* packer = c.zip ? "ZIP" : "\"\"";
  std::fprintf(f, "NODE 2:280/2 %s upl1nk\n", packer);
  const long downlinks = c.hub ? HUB_DOWNLINKS : c.miss ? 0 : 3;
  for (long i = 1; i <= downlinks; ++i) {
    if (c.hub)
      std::fprintf(f, "NODE 2:281/%ld \"\" down%ld\n", i, i);
    else
      std::fprintf(f, "NODE 2:280/%ld %s down%ld\n", i + 2, packer, i + 2);
  }
  std::fprintf(f, "AREA BAD 2:280/1 MSG msg/bad\n");
  if (c.mixed) std::fprintf(f, "NETMAIL NETMAIL 2:280/1 MSG msg/netmail\n");
  std::vector<long> pick(HUB_DOWNLINKS);
  for (long a = 0; a < c.areas; ++a) {
    const std::string tag = area_tag(c, a);
    if (c.miss) {
      std::fprintf(f, "AREA %s 2:280/1\nEXPORT 2:280/2\n", tag.c_str());
      continue;
    }
    const char* format = c.mixed && a % 2 ? "MSG" : c.format;
    const char* ext = format[0] == 'J' ? "jam" : "msg";
    std::fprintf(f, "AREA %s 2:280/1 %s %s/%s\n", tag.c_str(), format, ext, tag.c_str());
    if (!c.hub) {
      std::fprintf(f, "EXPORT %%2:280/2 2:280/3 2:280/4 2:280/5\n");
      continue;
    }
    // A partial shuffle picks k distinct downlinks.
    const double u = static_cast<double>(random.next() >> 11) / 9007199254740992.0;
    const long k = 2 + static_cast<long>(48 * u * u * u);
    for (long i = 0; i < HUB_DOWNLINKS; ++i) pick[i] = i + 1;
    std::fprintf(f, "EXPORT %%2:280/2");
    for (long i = 0; i < k; ++i) {
      std::swap(pick[i], pick[i + random.below(HUB_DOWNLINKS - i)]);
      std::fprintf(f, " 2:281/%ld", pick[i]);
    }
    std::fprintf(f, "\n");
  }
  return std::fclose(f) == 0;
}

bool make_dirs(const std::string& dir, const Case& c) {
  std::error_code ec;
  for (const char* sub : {"in", "out", "msg/bad", "msg/netmail", "jam"})
    std::filesystem::create_directories(dir + "/" + sub, ec);
  if (ec) return false;
  if (c.format && (c.format[0] == 'M' || c.mixed)) {
    for (long a = c.mixed ? 1 : 0; a < c.areas && !ec; a += c.mixed ? 2 : 1)
      std::filesystem::create_directories(dir + "/msg/" + area_tag(c, a), ec);
  }
  return !ec;
}

int make_node(const std::string& dir, const Case& c, long messages, std::uint64_t seed) {
  Random random{seed};
  if (!make_dirs(dir, c) || !write_config(dir, c, random)) {
    std::fprintf(stderr, "cannot write the node in %s\n", dir.c_str());
    return 1;
  }
  long done = 0;
  for (long p = 0; done < messages; ++p) {
    PacketPlan plan{c.miss ? STRANGER : UPLINK, US, c.miss ? "" : "upl1nk", {}};
    for (long i = 0; i < PER_PACKET && done < messages; ++i, ++done) {
      EchoPlan e;
      e.area = c.miss ? "NOT.CARRIED.HERE" : area_tag(c, random.below(c.areas));
      char msgid[32];
      std::snprintf(msgid, sizeof msgid, "2:280/2 %08lx", done + 1);
      e.msgid = msgid;
      e.from = std::string("Sender ") + WORDS[random.below(WORD_COUNT)];
      e.subject = "Scale " + std::to_string(done + 1);
      e.body = body_text(random);
      e.seenby = {c.miss ? "999/9" : "280/2"};
      e.path = {c.miss ? "999/9" : "280/2"};
      if (c.mixed && (done + 1) % 10 == 0) e.area.clear();  // netmail for us
      plan.messages.push_back(std::move(e));
    }
    char name[32];
    std::snprintf(name, sizeof name, "/in/%08lx.pkt", p + 1);
    const std::string error = tw_tools::make_packet(plan, dir + name);
    if (!error.empty()) {
      std::fprintf(stderr, "%s%s: %s\n", dir.c_str(), name, error.c_str());
      return 1;
    }
    // Two packets to a bundle, as a mailer receives them.
    const bool last = done >= messages;
    if (c.mixed && (p % 2 == 1 || last)) {
      std::string zip = "cd " + tw::shell_quote(dir + "/in") + " && zip -j -q -m " +
                        tw::shell_quote(tw::str_printf("%08lx.mo0", p / 2 + 1));
      for (long q = p - p % 2; q <= p; ++q) zip += " " + tw::str_printf("%08lx.pkt", q + 1);
      if (std::system(zip.c_str()) != 0) {
        std::fprintf(stderr, "zip failed in %s/in\n", dir.c_str());
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Case c;
  if (argc == 5 && parse_case(argv[2], c) && std::atol(argv[3]) > 0)
    return make_node(argv[1], c, std::atol(argv[3]), std::strtoull(argv[4], nullptr, 10));
  std::fprintf(stderr,
               "usage: tw_make_scale_node <node dir> jam|msg|jam+zip|msg+zip|mixed|hub|miss<areas> <messages> <seed>\n");
  return 2;
}
