// Makes echomail packets as a linked node would send them, through our own packet writer, for the sample
// inbound of the example node, the fixtures of the end-to-end tests and the toss benchmark. It takes over the
// process's configuration while it works, so it belongs in those programs, never in tarnwick.
#pragma once

#include <string>
#include <vector>

#include "base/node_addr.h"
#include "base/text.h"
#include "config/config.h"
#include "message/message.h"
#include "message/seenby.h"
#include "outbound/packet_writer.h"
#include "platform/platform.h"

namespace tw_tools {

struct EchoPlan {
  std::string area;  // empty: a netmail message to the packet's destination
  std::string from = "Sender";
  std::string to = "All";
  std::string subject = "Hello";
  std::string msgid;  // "2:280/2 12345678"; empty: none (the date then tells duplicates apart)
  std::string date;   // "01 Jul 26  12:00:00"; empty: one of distinct dates on 1 January 2026
  std::string body = "Hello world.\r";
  std::vector<std::string> seenby;  // "280/2"
  std::vector<std::string> path;    // whole PATH lines: "280/2"
};

// A message as the uplink 2:280/2 sends it: seen by and passed through 2:280/2 only.
inline EchoPlan uplink_echo(const std::string& area, const std::string& msgid, const std::string& body) {
  EchoPlan e;
  e.area = area;
  e.msgid = msgid;
  e.body = body;
  e.seenby = {"280/2"};
  e.path = {"280/2"};
  return e;
}

struct PacketPlan {
  tw::NodeAddr orig;  // the sending node
  tw::NodeAddr dest;  // the node the packet is for
  std::string password;
  std::vector<EchoPlan> messages;
};

// Writes the packet to out_path (replacing it). Returns an empty text, or what went wrong.
inline std::string make_packet(const PacketPlan& plan, const std::string& out_path) {
  using namespace tw;
  std::string work;
  const std::size_t slash = out_path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : out_path.substr(0, slash + 1);
  if (platform().make_temp_dir(parent, "twmk", work) != 0) return "cannot make a work directory";
  config_init(g_cfg);
  copy_bounded(g_cfg.create_pkt_dir, work);
  AkaEntry& aka = g_cfg.akas.append();
  aka.address = plan.orig;
  NodeEntry& node = g_cfg.nodes.append();
  node.address = plan.dest;
  copy_bounded(node.packet_password, plan.password);
  std::string error;
  unsigned n = 0;
  for (const EchoPlan& e : plan.messages) {
    MailMessagePtr m = msg_new();
    copy_bounded(m->area, e.area);
    copy_bounded(m->from, e.from);
    copy_bounded(m->to, e.to);
    copy_bounded(m->subject, e.subject);
    // Distinct dates, so messages without a msgid differ in their duplicate keys too.
    if (e.date.empty())
      copy_bounded(m->date, str_printf("01 Jan 26  %02u:%02u:%02u", n / 3600 % 24, n / 60 % 60, n % 60));
    else
      copy_bounded(m->date, e.date);
    ++n;
    if ((!e.msgid.empty() && !msg_add_line(*m, "\x01MSGID: " + e.msgid + "\r")) ||
        !msg_add_text(*m, e.body.data(), e.body.size())) {
      error = "out of memory";
      continue;
    }
    if (e.area.empty()) {
      m->orig = plan.orig;
      m->dest = plan.dest;
      m->flavour = FLAVOUR_ECHOMAIL;  // into the same packet as the echomail
      if (!write_netmail(*m, plan.dest, aka).ok()) error = "cannot write a message";
      continue;
    }
    bool added = true;
    for (const std::string& s : e.seenby) added = added && seenby_parse(m->seenby, s);
    for (const std::string& p : e.path) added = added && path_add_line(m->path, p);
    if (!added) {
      error = "out of memory";
      continue;
    }
    if (!write_echomail(*m, node, aka).ok()) error = "cannot write a message";
  }
  close_all_packets();
  std::vector<DirInfo> files;
  platform().list_dir(work, files);
  int found = 0;
  for (const DirInfo& f : files) {
    if (f.name == "." || f.name == "..") continue;
    if (f.name == "twpktnum") {  // the packet writer's number file
      platform().remove_file(path_join(work, f.name));
      continue;
    }
    if (++found == 1 && platform().rename_file(path_join(work, f.name), out_path) != 0) error = "cannot rename";
  }
  if (found != 1 && error.empty()) error = "expected one packet, got " + std::to_string(found);
  platform().remove_dir(work);
  config_free(g_cfg);
  return error;
}

}  // namespace tw_tools
