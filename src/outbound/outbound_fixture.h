// Test fixture of the outbound unit tests: a node directory with an outbound, a packet directory and a packet
// creation directory, the main AKA 2:280/1, and small Type-2 packets built byte by byte.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/le_bytes.h"
#include "base/log.h"
#include "base/node_addr_fixture.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "config/node_fixture.h"

namespace tw {

struct OutboundFixture : NodeFixture {
  void SetUp() override {
    NodeFixture::SetUp();
    for (const char* sub : {"out", "pkt", "new"}) std::filesystem::create_directory(path(sub));
    copy_bounded(g_cfg.outbound, path("out"));
    copy_bounded(g_cfg.packet_dir, path("pkt"));
    copy_bounded(g_cfg.create_pkt_dir, path("new"));
    AkaEntry& aka = g_cfg.akas.append();
    aka.address = addr(2, 280, 1);
    copy_bounded(aka.domain, "fidonet");
    g_cfg.log_level = 6;
  }

  PackerEntry& add_packer(const char* name, const char* command) {
    PackerEntry& p = g_cfg.packers.append();
    copy_bounded(p.name, name);
    copy_bounded(p.pack_command, command);
    return p;
  }
  NodeEntry& add_node(const NodeAddr& a, PackerEntry* packer = nullptr, std::uint8_t flavour = FLAVOUR_NORMAL) {
    NodeEntry& n = g_cfg.nodes.append();
    n.address = a;
    n.packer = packer;
    n.flavour = flavour;
    return n;
  }

  // A packed message whose text is body (FTS-1 layout: 14 bytes of numbers, then four texts and the body).
  static std::string message(const std::string& body) {
    unsigned char numbers[14] = {};
    put_le16(numbers + 0, 2);
    std::string m(reinterpret_cast<const char*>(numbers), sizeof numbers);
    m += std::string("01 Jan 26  00:00:00") + '\0' + "All" + '\0' + "Sysop" + '\0' + "Test" + '\0';
    return m + body + '\0';
  }
  // A Type-2 packet to dest: the 58-byte header, the messages and the two zero bytes of its end.
  static std::string packet(const NodeAddr& dest, const std::vector<std::string>& bodies) {
    unsigned char h[58] = {};
    put_le16(h + 0, 1);  // orig node 2:280/1
    put_le16(h + 2, dest.node);
    put_le16(h + 4, 2026);
    put_le16(h + 18, 2);  // packet type
    put_le16(h + 20, 280);
    put_le16(h + 22, dest.net);
    h[24] = 0xFE;  // product code, low byte
    put_le16(h + 34, 2);
    put_le16(h + 36, dest.zone);
    put_le16(h + 40, 0x0100);  // capability validation copy
    put_le16(h + 44, 1);       // capability word
    put_le16(h + 46, 2);
    put_le16(h + 48, dest.zone);
    put_le16(h + 52, dest.point);
    std::string p(reinterpret_cast<const char*>(h), sizeof h);
    for (const std::string& body : bodies) p += message(body);
    return p + std::string(2, '\0');
  }
  // Writes a closed packet as the packet writer leaves it in the creation directory; returns its name.
  std::string closed_packet(unsigned long number, const char* flavour_word, const NodeAddr& dest,
                            const std::vector<std::string>& bodies, std::time_t mtime = 0) {
    const std::string name =
        str_printf("%08lx_%s_%d_%d_%d_%d.newpkt", number, flavour_word, dest.zone, dest.net, dest.node, dest.point);
    write("new/" + name, packet(dest, bodies));
    if (mtime != 0) set_mtime("new/" + name, mtime);
    return name;
  }
  void set_mtime(const std::string& name, std::time_t t) const {
    std::filesystem::last_write_time(
        path(name), std::filesystem::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(t)));
  }
};

}  // namespace tw
