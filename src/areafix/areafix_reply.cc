/*
 * Composes the netmail with which AreaFix answers a node and hands it to netmail routing, or to a
 * sink set in its place. A reply begins in reply_new, grows through reply_printf, which sends a
 * full part and goes on in the same message object, and ends with reply_send for the last part.
 * The senders of the area list, the help file and the configuration follow that path and read
 * g_cfg. Failures while composing travel as state: lost_line in the reply blocks sending, and the
 * senders then set g_flags.job_incomplete.
 */
#include "areafix/areafix_reply.h"

#include <algorithm>
#include <cstdarg>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/area_list_file.h"
#include "base/buf_file.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "platform/platform.h"
#include "toss/dispatch.h"
#include "toss/stats.h"

namespace tw {
namespace {

// Null selects pass_to_netmail, so normal runs need no set-up call.
AreafixSender g_sender = nullptr;

constexpr std::size_t REPLY_LINE_MAX = 267;  // a formatted line and its carriage return fit 268 bytes

// Each part is a message of its own: its own date and MSGID, and the same REPLY.
int stamp(AreafixReply& reply) {
  // The addresses and reply_to must be in place before this runs, and both callers give it an
  // empty text, so what is added here stands before the first line. A failure marks the reply as
  // lost, so a part without its MSGID is not sent.
  MailMessage& m = *reply.message;
  format_msg_date(platform().now(), m.date);
  m.generated = 1;
  if (msg_add_addressing(m, (g_cfg.switches & CFG_FORCEINTL) != 0) && msg_add_msgid(m, reply.reply_to)) return 1;
  reply.lost_line = true;
  return 0;
}

void add_line(AreafixReply& reply, std::string line) {
  if (line.size() > REPLY_LINE_MAX - 1) line.resize(REPLY_LINE_MAX - 1);
  line += '\r';
  if (!msg_add_line(*reply.message, line)) {
    reply.lost_line = true;
    return;
  }
  ++reply.lines;
}

std::string addr4(const NodeAddr& a) { return str_printf("%u:%u/%u.%u", a.zone, a.net, a.node, a.point); }

}  // namespace

void areafix_set_sender(AreafixSender sender) { g_sender = sender; }

int areafix_send(MailMessage& message) { return g_sender ? g_sender(message) : pass_to_netmail(message); }

int group_in(char letter, const char* groups) {
  // The null letter of an area without a group matches no list, so such an area reaches a node's
  // lists only through a link. Letters compare without case, and an empty groups string gives 0.
  if (letter == 0) return 0;
  for (const char* g = groups; *g; ++g) {
    if (ascii_upper(static_cast<unsigned char>(*g)) == ascii_upper(static_cast<unsigned char>(letter))) return 1;
  }
  return 0;
}

std::uint32_t reply_max_lines() {
  const std::int32_t limit = g_cfg.areafix_max_lines;
  if (limit == 0) return 0;
  // The floor also catches negative settings, which the cast would turn into huge limits. It keeps
  // limit - 2 in reply_printf from wrapping and leaves room for text after the two lines that open
  // a later part.
  return limit < 10 ? 10 : static_cast<std::uint32_t>(limit);
}

AreafixReplyPtr reply_new(const char* from_name, const NodeAddr& origin, const char* to_name, const NodeAddr& dest,
                          const char* subject, const char* reply_to) {
  AreafixReplyPtr reply(new (std::nothrow) AreafixReply());
  if (!reply) {
    g_flags.out_of_memory = 1;
    return nullptr;
  }
  reply->message = msg_new();
  if (!reply->message) return nullptr;
  MailMessage& m = *reply->message;
  copy_bounded(m.from, from_name);
  copy_bounded(m.to, to_name);
  m.orig = origin;
  m.dest = dest;
  m.attributes = MSG_PRIVATE;
  // Must precede stamp, which writes it as the REPLY of the first part. Later parts read this
  // copy, so the caller's string need not outlive the call.
  copy_bounded(reply->reply_to, reply_to);
  if (!stamp(*reply)) return nullptr;
  copy_bounded(reply->subject, subject);
  reply->lines = 0;
  reply->part = 1;
  return reply;
}

void reply_printf(AreafixReply& reply, const char* format, ...) {
  const std::uint32_t limit = reply_max_lines();
  // Two lines are held back for the closing notice, which starts with a carriage return and so
  // takes two. With a limit of 10 the first part closes after 8 lines; later parts start at 2 and
  // take 6 more. The notice goes in through msg_add_line because reply_printf would find the part
  // still full and call itself again.
  if (limit != 0 && reply.lines >= limit - 2) {
    MailMessage& m = *reply.message;
    if (!msg_add_line(m, "\r(Continued in next message)\r")) reply.lost_line = true;
    if (!reply_send(reply)) g_flags.job_incomplete = 1;  // the part is lost: the job is not done
    // The message object is reused, so the text of the part just sent must go before stamp adds a
    // new MSGID. The part number rises only after sending, since reply_send puts it in the
    // subject.
    m.text.clear();
    if (!stamp(reply) || !msg_add_line(m, "(Continued from previous message)\r\r")) reply.lost_line = true;
    reply.lines = 2;
    ++reply.part;
  }
  va_list args;
  va_start(args, format);
  std::string line = str_vprintf(format, args);
  va_end(args);
  // A netmail that begins with an area line is echomail to every tosser on the way; the first line may be a
  // command echoed as it was sent.
  if (reply.lines == 0 && str_istarts_with(line, "AREA:")) line.insert(0, 1, ' ');
  add_line(reply, std::move(line));
}

void reply_item(AreafixReply& reply, const char* text, const char* result) {
  // A text of 30 characters still shares the line with its result; at 31 the result moves to the
  // next line behind 30 blanks, so results keep their column.
  if (std::string_view(text).size() > 30) {
    reply_printf(reply, "%s", text);
    text = "";
  }
  reply_printf(reply, "%-30s %s", text, result);
}

int reply_send(AreafixReply& reply) {
  // reply_printf also calls this in mid-reply, so text and part number are left alone here. The
  // subject is built anew from the stored base each time: the second part of "AreaFix help" goes
  // out as "AreaFix help (part 2)".
  if (reply.lost_line) return 0;
  MailMessage& m = *reply.message;
  if (reply.part == 1)
    copy_bounded(m.subject, reply.subject);
  else
    copy_bounded(m.subject, str_printf("%s (part %ld)", reply.subject, static_cast<long>(reply.part)));
  return areafix_send(m);
}

void reply_free(AreafixReplyPtr reply) { reply.reset(); }

long messages_per_day(const AreaEntry& area) {
  return stats_messages_per_day(stats_day, area.first_time, area.day_messages, area.total_messages);
}

namespace {

// One row of a list, taken from a configured area or from an uplink's list file. Rows from a file
// keep the defaults: not linked, no feed, and a rate of -1, which is printed as "?".
struct AreaListItem {
  std::string tag;
  std::string description;
  char group = 0;
  bool linked = false;
  bool feed = false;
  long rate = -1;
};

const char* group_name(char letter) {
  const unsigned c = ascii_upper(static_cast<unsigned char>(letter));
  // The range check keeps the index within 0 to 25: 'b' gives 1, while a digit gives an empty
  // name.
  return c >= 'A' && c <= 'Z' ? g_cfg.group_names[c - 'A'] : "";
}

// Compares entry addresses, not node numbers, so node must be the very entry the links point to. A
// copy of it would seem linked to nothing.
const AreaLink* link_of(const AreaEntry& area, const NodeEntry& node) {
  for (const AreaLink& l : area.links) {
    if (l.node == &node) return &l;
  }
  return nullptr;
}

void add_forward_items(const NodeEntry& node, std::vector<AreaListItem>& items) {
  std::unordered_set<std::string> listed;  // lower case
  for (const AreaListItem& item : items) listed.insert(str_lower(item.tag));
  for (const AreaListEntry& list : g_cfg.area_lists) {
    if (!(list.flags & AREALIST_FORWARD) || !group_in(list.group, node.access_groups)) continue;
    const auto take = [&](std::string_view tag, std::string_view description) {
      // A tag configured here is left out even if the node has no access to that area, so an
      // uplink's list does not reveal what the first pass withheld.
      if (config_find_area(g_cfg, std::string(tag).c_str())) return true;
      // The insertion fails for a tag seen before in any case, so the first list that names it
      // decides its group and description.
      if (!listed.insert(str_lower(tag)).second) return true;
      AreaListItem item;
      item.tag = tag;
      if (list.flags & AREALIST_DESC) item.description = description.substr(0, 77);
      item.group = list.group;
      items.push_back(std::move(item));
      return true;
    };
    if (!read_area_list(list.file, take)) {
      // Fetched before the first log call, which could change the system's last error. The loop
      // then goes on with the next list.
      const int err = last_os_error();
      log_message(1, LOG_ERROR, "AreaFix: File %s not found", list.file);
      log_message(1, LOG_ERROR, "AreaFix: Error: %s", os_error_text(err));
    }
  }
}

bool takes_area(int kind, const AreaEntry& area, const NodeEntry& node, bool linked) {
  // Read-only access is enough to see an area. A link counts without any group access, so LIST_ALL
  // and LIST_QUERY also show linked areas of groups closed to the node.
  const bool allowed = group_in(area.group, node.access_groups) || group_in(area.group, node.readonly_groups);
  if (kind == LIST_ALL) return linked || allowed;
  if (kind == LIST_QUERY) return linked;
  return !linked && allowed;
}

void print_items(AreafixReply& reply, int kind, const std::vector<AreaListItem>& items) {
  unsigned long connected = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const AreaListItem& item = items[i];
    // Relies on items being sorted by group: a heading is printed whenever the letter differs from
    // the row before, so unsorted rows would repeat headings.
    if (i == 0 || item.group != items[i - 1].group) {
      if (i != 0) reply_printf(reply, "%s", "");
      reply_printf(reply, " Group: %s", item.group ? group_name(item.group) : "<No group>");
      reply_printf(reply, "%s", "");
      reply_printf(reply, " Tagname                       Description                         KB/week");
      reply_printf(reply, " ----------------------------  ---------------------------------   -------");
    }
    char mark = ' ';
    if (kind == LIST_ALL && item.linked) {
      mark = '*';
      ++connected;
    }
    // Set after the count above, so an area the node feeds shows '%' instead of '*' and is still
    // counted as connected.
    if (item.feed) mark = '%';
    const std::string rate = item.rate == -1 ? "?" : str_printf("%ld", item.rate);
    const char* tag = item.tag.c_str();
    // A tag too long for its column gets a line of its own, cut at 70 characters, and takes the
    // mark with it. The row below then has blanks there, which keeps the other columns aligned and
    // the mark from appearing twice.
    if (item.tag.size() > 28) {
      reply_printf(reply, "%c%-70.70s", mark, tag);
      mark = ' ';
      tag = "";
    }
    reply_printf(reply, "%c%-28.28s  %-33.33s  %8.8s", mark, tag, item.description.c_str(), rate.c_str());
  }
  if (kind == LIST_ALL) {
    reply_printf(reply, "\rTotally %lu areas, you are connected to %lu of them.",
                 static_cast<unsigned long>(items.size()), connected);
    reply_printf(reply, "A '*' means that you are connected to the area.");
  } else if (kind == LIST_QUERY) {
    reply_printf(reply, "\r%lu linked areas.", static_cast<unsigned long>(items.size()));
  } else {
    reply_printf(reply, "\r%lu unlinked areas.", static_cast<unsigned long>(items.size()));
  }
  if (kind != LIST_UNLINKED) reply_printf(reply, "A '%%' means that you are the feed for the area.");
}

}  // namespace

void send_area_list(int kind, const NodeAddr& origin, const char* to_name, const NodeEntry& node,
                    const char* reply_to) {
  const NodeAddr& a = node.address;
  const char* what = kind == LIST_ALL     ? "AreaFix: Sending list of areas to %lu:%lu/%lu.%lu"
                     : kind == LIST_QUERY ? "AreaFix: Sending query to %lu:%lu/%lu.%lu"
                                          : "AreaFix: Sending list of unlinked areas to %lu:%lu/%lu.%lu";
  log_message(4, LOG_AREAFIX, what, static_cast<unsigned long>(a.zone), static_cast<unsigned long>(a.net),
              static_cast<unsigned long>(a.node), static_cast<unsigned long>(a.point));
  AreafixReplyPtr reply = reply_new(g_cfg.sysop, origin, to_name, a, "AreaFix list of areas", reply_to);
  if (!reply) return;
  const char* first = kind == LIST_ALL     ? "This is a list of all available areas at %s:"
                      : kind == LIST_QUERY ? "This is a list of all connected areas at %s:"
                                           : "This is a list of all unlinked areas at %s:";
  reply_printf(*reply, first, addr4(origin).c_str());
  reply_printf(*reply, "%s", "");
  // Building the rows can throw when memory runs out. The reply then gets a line saying so and is
  // still sent, unless one of its lines was lost.
  try {
    std::vector<AreaListItem> items;
    for (const AreaEntry& area : g_cfg.areas) {
      if (area.kind != AREA_ECHOMAIL) continue;
      const AreaLink* link = link_of(area, node);
      if (!takes_area(kind, area, node, link != nullptr)) continue;
      AreaListItem item;
      item.tag = area.tag;
      item.description = area.description;
      item.group = area.group;
      item.linked = link != nullptr;
      item.feed = link && (link->mode & LINK_FEED);
      item.rate = messages_per_day(area);
      items.push_back(std::move(item));
    }
    // A query skips the uplinks' lists because their areas are not linked here. Otherwise both the
    // global switch and the node's own flag are needed.
    if (kind != LIST_QUERY && (g_cfg.switches & CFG_INCLUDEFORWARD) && (node.flags & NODE_FORWARDREQ))
      add_forward_items(node, items);
    // Group 0 is below the letters, so areas without a group come first. Tags compare without
    // case, which puts alpha before ZETA, where byte order would reverse them.
    std::stable_sort(items.begin(), items.end(), [](const AreaListItem& x, const AreaListItem& y) {
      const unsigned gx = ascii_upper(static_cast<unsigned char>(x.group));
      const unsigned gy = ascii_upper(static_cast<unsigned char>(y.group));
      if (gx != gy) return gx < gy;
      return str_icompare(x.tag, y.tag) < 0;
    });
    print_items(*reply, kind, items);
  } catch (const std::bad_alloc&) {
    log_message(1, LOG_ERROR, "AreaFix: Out of memory when building list of areas");
    reply_printf(*reply, "Failed to build list of areas, out of memory");
  }
  if (!reply_send(*reply)) g_flags.job_incomplete = 1;  // logged where it failed; the job is not done
  reply_free(std::move(reply));
}

void send_help_file(const NodeAddr& origin, const char* to_name, const NodeEntry& node, const char* reply_to) {
  const NodeAddr& a = node.address;
  log_message(4, LOG_AREAFIX, "AreaFix: Sending help file to %lu:%lu/%lu.%lu", static_cast<unsigned long>(a.zone),
              static_cast<unsigned long>(a.net), static_cast<unsigned long>(a.node),
              static_cast<unsigned long>(a.point));
  AreafixReplyPtr reply = reply_new(g_cfg.sysop, origin, to_name, a, "AreaFix help", reply_to);
  if (!reply) return;
  BufFilePtr file = bf_open(g_cfg.areafix_help, FILE_MODE_READ);
  // The node still gets an answer when the file cannot be opened, with an error line in place of
  // the help text.
  if (!file) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "AreaFix: Unable to open %s", g_cfg.areafix_help);
    log_message(1, LOG_ERROR, "AreaFix: Error: %s", os_error_text(err));
    reply_printf(*reply, "*** Error *** : Couldn't open help file");
  } else {
    char line[100];
    while (!g_flags.out_of_memory && !g_flags.job_abort && bf_gets(*file, line, sizeof line)) {
      const std::size_t n = std::string_view(line).size();
      // reply_printf ends the line itself, so the line feed is dropped; a last line without one
      // stays whole. The text is passed as an argument and not as the format, so percent signs in
      // the file are printed as they are.
      if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
      reply_printf(*reply, "%s", line);
    }
  }
  if (!reply_send(*reply)) g_flags.job_incomplete = 1;  // logged where it failed; the job is not done
  reply_free(std::move(reply));
}

void send_config_info(const NodeAddr& origin, const char* to_name, const NodeEntry& node, const char* reply_to) {
  const NodeAddr& a = node.address;
  log_message(4, LOG_AREAFIX, "AreaFix: Sending configuration info to %lu:%lu/%lu.%lu",
              static_cast<unsigned long>(a.zone), static_cast<unsigned long>(a.net), static_cast<unsigned long>(a.node),
              static_cast<unsigned long>(a.point));
  AreafixReplyPtr reply = reply_new(g_cfg.sysop, origin, to_name, a, "AreaFix configuration info", reply_to);
  if (!reply) return;
  AreafixReply& r = *reply;
  reply_printf(r, "Configuration for %s:", addr4(a).c_str());
  reply_printf(r, "%s", "");
  reply_printf(r, "           Sysop: %s", node.remote_sysop);
  if (node.packer)
    reply_printf(r, "          Packer: %s", node.packer->name);
  else
    reply_printf(r, "          Packer: No packer");
  reply_printf(r, "%s", "");
  const struct {
    std::uint32_t bit;
    const char* text;
  } flags[] = {{NODE_PASSIVE, " * You are passive and will not receive any echomail messages"},
               {NODE_TINYSEENBY, " * You receive messages with tiny SEEN-BY lines"},
               {NODE_NOSEENBY, " * You receive messages without SEEN-BY lines"},
               {NODE_FORWARDREQ, " * You may do forward-requests"},
               {NODE_NOTIFY, " * You will receive notifications"},
               {NODE_PACKNETMAIL, " * Netmail to you will be packed"},
               {NODE_AUTOADD, " * New areas from you will be auto-added"}};
  // Lines appear in table order, one for each bit that is set.
  for (const auto& f : flags) {
    if (node.flags & f.bit) reply_printf(r, "%s", f.text);
  }
  reply_printf(r, "%s", "");
  reply_printf(r, "You have full access to these groups:");
  reply_printf(r, "%s", "");
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // Read-only wins when a letter is in both lists: access "AB" with read-only "B" shows A here
    // and B in the second list.
    if (!group_in(letter, node.access_groups) || group_in(letter, node.readonly_groups)) continue;
    const char* name = g_cfg.group_names[letter - 'A'];
    if (name[0])
      reply_printf(r, "%c: %s", letter, name);
    else
      reply_printf(r, "%c", letter);
  }
  reply_printf(r, "%s", "");
  reply_printf(r, "You have read-only access to these groups:");
  reply_printf(r, "%s", "");
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (group_in(letter, node.readonly_groups)) reply_printf(r, "%c: %s", letter, g_cfg.group_names[letter - 'A']);
  }
  if (!reply_send(r)) g_flags.job_incomplete = 1;  // logged where it failed; the job is not done
  reply_free(std::move(reply));
}

}  // namespace tw
