// Counts the copies of the messages of a "mixed" node of tw_make_scale_node after a toss (bench/toss_kill.sh):
// every message carries its serial number in its msgid "2:280/2 <8 hex digits>"; echomail belongs once in its
// area and once with each of the downlinks 2:280/3, /4 and /5, and every tenth message is netmail that belongs
// once in the netmail area.
//
//   tw_count_copies <node dir> <messages>
//
// Prints one line: "lost <n> doubled_local <n> doubled_links <n> in_bad <n>", each a number of messages (a
// message doubled in two places counts once in each). Copies in the BAD area are duplicates that the toss
// recognised and set aside; they count as in_bad, not as doubled. A link's copies are those in the files its
// flow files list and in the packets that wait for a later run.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int PLACES = 5;  // local, link 3, link 4, link 5, BAD
constexpr int LOCAL = 0;
constexpr int BAD = 4;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void count_serials(const std::string& data, int place, std::vector<std::array<int, PLACES>>& copies) {
  static const std::string mark = "2:280/2 ";
  for (std::size_t at = data.find(mark); at != std::string::npos; at = data.find(mark, at + 1)) {
    if (at + mark.size() + 8 > data.size()) break;
    unsigned long serial = 0;
    bool ok = true;
    for (std::size_t i = 0; i < 8 && ok; ++i) {
      const int d = hex_digit(data[at + mark.size() + i]);
      ok = d >= 0;
      serial = serial * 16 + static_cast<unsigned long>(d);
    }
    if (ok && serial >= 1 && serial < copies.size()) ++copies[serial][place];
  }
}

// A packet's copies go to the node it is addressed to (the header's destination node, 3 to 5).
void count_packet(const std::string& packet, std::vector<std::array<int, PLACES>>& copies) {
  if (packet.size() < 58) return;
  const unsigned node = static_cast<unsigned char>(packet[2]) | static_cast<unsigned char>(packet[3]) << 8;
  if (node >= 3 && node <= 5) count_serials(packet, static_cast<int>(node) - 2, copies);
}

std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

std::string shell_word(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tw_count_copies <node dir> <messages>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const unsigned long messages = std::strtoul(argv[2], nullptr, 10);
  std::vector<std::array<int, PLACES>> copies(messages + 1, std::array<int, PLACES>{});
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "msg", ec)) {
    if (e.path().extension() != ".msg") continue;
    const bool bad = e.path().parent_path().filename() == "bad";
    count_serials(read_file(e.path()), bad ? BAD : LOCAL, copies);
  }
  for (const auto& e : std::filesystem::directory_iterator(dir / "jam", ec)) {
    if (e.path().extension() == ".jhr") count_serials(read_file(e.path()), LOCAL, copies);
  }
  // What the mailer sends: the files listed in the flow files. Packets that wait for a later run (closed,
  // waiting as ".pkttmp", or staged for a packing that was cut short) are counted where they wait; a bundle
  // that no flow file lists is never sent and counts for nothing.
  std::vector<std::string> listed;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "out", ec)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (ends_with(name, ".newpkt") || ends_with(name, ".pkttmp") ||
        (ends_with(name, ".pkt") && ends_with(e.path().parent_path().string(), ".packing"))) {
      count_packet(read_file(e.path()), copies);
    } else if (name.size() == 12 && name[8] == '.' && ends_with(name, "lo")) {  // a flow file
      std::istringstream lines(read_file(e.path()));
      for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line[0] == '#' || line[0] == '^' || line[0] == '~' || line[0] == '-'))
          line.erase(0, 1);
        if (!line.empty() && line[0] != ';') listed.push_back(line);
      }
    }
  }
  for (const std::string& file : listed) {
    const std::string data = read_file(file);
    if (data.compare(0, 4, std::string("PK\x03\x04", 4)) != 0) {
      count_packet(data, copies);  // a packet sent as it is
      continue;
    }
    std::istringstream members(run_output("unzip -Z1 " + shell_word(file) + " 2>/dev/null"));
    for (std::string member; std::getline(members, member);)
      count_packet(run_output("unzip -p " + shell_word(file) + " " + shell_word(member)), copies);
  }
  long lost = 0, doubled_local = 0, doubled_links = 0, in_bad = 0;
  for (unsigned long s = 1; s <= messages; ++s) {
    const bool netmail = s % 10 == 0;
    const auto& c = copies[s];
    bool missing = c[LOCAL] == 0, local_twice = c[LOCAL] > 1, link_twice = false;
    for (int link = 1; link <= 3 && !netmail; ++link) {
      missing = missing || c[link] == 0;
      link_twice = link_twice || c[link] > 1;
    }
    lost += missing;
    doubled_local += local_twice;
    doubled_links += link_twice;
    in_bad += c[BAD] > 0;
  }
  std::printf("lost %ld doubled_local %ld doubled_links %ld in_bad %ld\n", lost, doubled_local, doubled_links, in_bad);
  return 0;
}
