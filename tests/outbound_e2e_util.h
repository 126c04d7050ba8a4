// The outbound end-to-end tests' node: 2:280/1 with a packet directory, a packet creation directory and an
// outbound, linked to 2:280/2 and 2:280/3, and Type-2 packets built byte by byte as the packet writer closes them.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace tw_e2e {

inline void put16(std::string& s, std::size_t at, unsigned v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// A packed message from 2:280/1 to net/node with the body, type 2 and its four texts.
inline std::string packed_message(unsigned dest_net, unsigned dest_node, const std::string& subject,
                                  const std::string& body) {
  std::string m(14, '\0');
  put16(m, 0, 2);  // message type
  put16(m, 2, 1);  // orig node
  put16(m, 4, dest_node);
  put16(m, 6, 280);  // orig net
  put16(m, 8, dest_net);
  m += std::string("31 Dec 26  08:00:00") + '\0' + "All" + '\0' + "Sysop" + '\0' + subject + '\0';
  return m + body + '\0';
}

// A Type-2 packet from 2:280/orig_node to 2:net/node: the 58-byte header, the messages and the two end bytes.
inline std::string type2_packet(unsigned net, unsigned node, const std::vector<std::string>& messages,
                                const std::string& password = "", unsigned orig_node = 1) {
  std::string h(58, '\0');
  put16(h, 0, orig_node);
  put16(h, 2, node);
  put16(h, 4, 2026);  // year
  put16(h, 18, 2);    // packet type
  put16(h, 20, 280);  // orig net
  put16(h, 22, net);
  h[24] = static_cast<char>(0xFE);  // product code, low byte
  for (std::size_t i = 0; i < password.size() && i < 8; ++i) h[26 + i] = password[i];
  put16(h, 34, 2);  // orig zone
  put16(h, 36, 2);  // dest zone
  put16(h, 40, 0x0100);
  put16(h, 44, 1);
  put16(h, 46, 2);
  put16(h, 48, 2);
  std::string p = h;
  for (const std::string& m : messages) p += m;
  return p + std::string(2, '\0');
}

inline std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline std::string closed_name(unsigned long number, const char* flavour, unsigned net, unsigned node) {
  char name[80];
  std::snprintf(name, sizeof name, "%08lx_%s_2_%u_%u_0.newpkt", number, flavour, net, node);
  return name;
}

inline std::string hex_base(unsigned net, unsigned node) {
  char name[16];
  std::snprintf(name, sizeof name, "%04x%04x", net, node);
  return name;
}

// The files of a zip archive, each read out as it is stored.
inline std::vector<std::string> zip_names(const std::string& zip) {
  std::vector<std::string> names;
  FILE* p = popen(("unzip -Z1 '" + zip + "' 2>/dev/null").c_str(), "r");
  if (!p) return names;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    names.push_back(s);
  }
  pclose(p);
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string zip_member(const std::string& zip, const std::string& name) {
  std::string data;
  FILE* p = popen(("unzip -p '" + zip + "' '" + name + "'").c_str(), "r");
  if (!p) return data;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) data.append(buf, n);
  pclose(p);
  return data;
}

inline std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

inline ::testing::AssertionResult zip_installed() {
  return installed("command -v zip && command -v unzip", "zip unzip");
}

// The sending node: this system 2:280/1 with two links that take zip bundles, 2:280/2 (normal) and 2:280/3
// (crash), and a third, 2:280/4, without a packer. Paths are absolute, as a mailer needs them in flow files.
struct OutboundNode : NodeDir {
  void SetUp() override {
    NodeDir::SetUp();
    ASSERT_TRUE(zip_installed());
    for (const char* d : {"out", "pkt", "new", "in", "tmp", "msg/netmail", "msg/bad"})
      std::filesystem::create_directories(path(d));
    write_config("zip -j -q %a %f");
  }
  void write_config(const std::string& pack_command, const std::string& extra = "MAXBUNDLESIZE 100\n") {
    write_file(path("tarnwick.cfg"),
               "SYSOP \"Test Sysop\"\nLOGFILE tarnwick.log\nLOGLEVEL 6\n"
               "INBOUND " +
                   path("in") + "\nOUTBOUND " + path("out") + "\nTEMPDIR " + path("tmp") + "\nPACKETDIR " +
                   path("pkt") + "\nCREATEPKTDIR " + path("new") +
                   "\nSTATSFILE tarnwick.sts\n"
                   "PACKER ZIP \"" +
                   pack_command +
                   "\" \"unzip -j -o -q %a\" PK$03$04\n"
                   "AKA 2:280/1\nDOMAIN fidonet\n"
                   "NODE 2:280/2 ZIP s3cret\nNODE 2:280/3 ZIP s3cret CRASH\nNODE 2:280/4 \"\" s3cret\n" +
                   extra + "NETMAIL NETMAIL 2:280/1 MSG " + path("msg/netmail") + "\nAREA BAD 2:280/1 MSG " +
                   path("msg/bad") + "\n");
  }
  // Puts a closed packet where the packet writer leaves it; returns its bytes.
  std::string closed(unsigned long number, const char* flavour, unsigned node, const std::vector<std::string>& msgs) {
    const std::string bytes = type2_packet(280, node, msgs, "s3cret");
    write_file(path("new/" + closed_name(number, flavour, 280, node)), bytes);
    return bytes;
  }
  std::string out(unsigned node, const char* ext) const { return path("out/" + hex_base(280, node) + ext); }
  // The bundles in the packet directory.
  std::vector<std::string> bundles() const {
    std::vector<std::string> b;
    for (const std::string& n : dir_names(path("pkt"))) {
      if (n.size() == 12 && n[8] == '.' && n.substr(9, 2) != "pk") b.push_back(n);
    }
    return b;
  }
};

}  // namespace tw_e2e
