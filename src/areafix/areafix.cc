/*
 * Answers requests that a node mails in to change its own echomail links and settings.
 * areafix_handle() finds the route and the node, checks the password in the subject, then feeds
 * the body's lines to percent_command() or area_command(), which write their outcome into one
 * shared reply. Lists, help and requests to uplinks are only noted or queued on the way and go out
 * after that reply. Edits are made directly in g_cfg. A removed area is first marked, then emptied
 * by purge_removed_areas() and finally erased by free_removed_areas(). A 0 passed up the calls
 * means that the job must stop.
 */
#include "areafix/areafix.h"

#include <climits>
#include <new>
#include <string>
#include <string_view>

#include "areafix/areafix_reply.h"
#include "areafix/uplink.h"
#include "base/files.h"
#include "base/log.h"
#include "base/patterns.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/tokens.h"
#include "mb/messagebase.h"
#include "message/message.h"
#include "outbound/packet_writer.h"
#include "toss/auto_add.h"
#include "toss/dispatch.h"
#include "toss/echomail.h"

namespace tw {

namespace {

enum class Action { CONNECT, DISCONNECT, RESCAN };

// What one request keeps while its lines are worked through.
struct Request {
  // The references belong to handle_request(); reply must not be used once that function has
  // called reply_free().
  const MailMessage& message;
  NodeEntry& node;
  const RouteEntry& route;
  AreafixReply& reply;
  // While this is false, handle_request() adds "Nothing to do." to the reply. Some refusals, such
  // as pausing a node that is already passive, leave it false.
  bool did_something = false;
  // Acted on after the reply has gone, so asking twice for the same list sends it once.
  bool want_list = false, want_query = false, want_unlinked = false, want_help = false, want_info = false;
  bool rescan_all = false;
};

std::string addr4(const NodeAddr& a) { return str_printf("%u:%u/%u.%u", a.zone, a.net, a.node, a.point); }

// The first route that has an aka and fits the address wins, so the order of g_cfg.routes matters.
// Null when none fits.
const RouteEntry* route_for(const NodeAddr& address) {
  for (const RouteEntry& route : g_cfg.routes) {
    if (route.aka && pattern_match(route.pattern, address)) return &route;
  }
  return nullptr;
}

// Strips control characters as well as blanks. The cast keeps bytes above 127 from counting as
// negative where char is signed.
std::string_view trim_right(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}
std::string_view trim_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

void mark_node(NodeEntry& node) {
  node.dirty = 1;
  g_cfg.changed = 1;
}
void mark_area(AreaEntry& area) {
  area.dirty = 1;
  g_cfg.changed = 1;
}

// Compares pointers, not addresses of the network, so node must be the very entry that the links
// point to.
AreaLink* link_of(AreaEntry& area, const NodeEntry& node) {
  for (AreaLink& l : area.links) {
    if (l.node == &node) return &l;
  }
  return nullptr;
}

bool is_banned(const AreaEntry& area, const NodeEntry& node) {
  for (const BannedLink& b : area.banned) {
    if (b.node == &node) return true;
  }
  return false;
}

// Does not look for an existing link: callers check link_of() first, or the node would stand in
// the area twice.
void add_link(AreaEntry& area, NodeEntry& node, std::int16_t mode) {
  AreaLink& link = area.links.append();
  link.node = &node;
  link.mode = mode;
  mark_area(area);
}

// ---- percent commands ----

// A packer the node may take: one that packs, and whose PACKER line stands above the node's NODE line, so
// that the rewritten configuration file still reads.
bool packer_for(const PackerEntry& p, const NodeEntry& node) {
  return p.pack_command[0] && (p.config_line == 0 || node.config_line == 0 || p.config_line < node.config_line);
}

void packer_list(AreafixReply& reply, const NodeEntry& node) {
  for (const PackerEntry& p : g_cfg.packers) {
    if (packer_for(p, node)) reply_item(reply, "", p.name);
  }
  reply_item(reply, "", "NONE");
}

// An empty or unknown name leaves the node's packer as it was, and "?" only lists the choices.
// "NONE" skips the search and stores a null packer.
void compress_command(Request& r, const std::string& line, const char* name) {
  if (!name[0]) {
    reply_item(r.reply, line.c_str(), "No new method specified");
    return;
  }
  r.did_something = true;
  if (name[0] == '?') {
    reply_item(r.reply, line.c_str(), "Sending list of packers:");
    packer_list(r.reply, r.node);
    return;
  }
  PackerEntry* chosen = nullptr;
  if (!str_ieq(name, "NONE")) {
    for (PackerEntry& p : g_cfg.packers) {
      if (packer_for(p, r.node) && str_ieq(p.name, name)) {
        chosen = &p;
        break;
      }
    }
    if (!chosen) {
      reply_item(r.reply, line.c_str(), "Unknown packer. Choose from this list:");
      packer_list(r.reply, r.node);
      return;
    }
  }
  r.node.packer = chosen;
  mark_node(r.node);
  reply_item(r.reply, line.c_str(), "Packed changed");
}

void password_command(Request& r, const char* word, const char* password) {
  // The new password never goes into the reply or the log.
  const std::string echo = password[0] ? std::string(word) + " ********" : std::string(word);
  if (!password[0]) {
    reply_item(r.reply, echo.c_str(), "No new password specified");
    return;
  }
  // A password that fills the array leaves no room for the terminating zero, and a cut one would
  // no longer match what the node sends.
  if (std::string_view(password).size() >= sizeof r.node.areafix_password) {
    reply_item(r.reply, echo.c_str(), "Password too long, at most 39 characters");
    return;
  }
  copy_bounded(r.node.areafix_password, password);
  mark_node(r.node);
  r.did_something = true;
  log_message(3, LOG_AREAFIX, "AreaFix: Password changed for %s", addr4(r.node.address).c_str());
  reply_item(r.reply, echo.c_str(), "AreaFix password changed");
}

// Takes the command word and one argument from the line. Replies quote the line as the node wrote
// it, except for %PWD, where password_command() builds a masked one.
void percent_command(Request& r, const std::string& line) {
  char word[100];
  char argument[100];
  std::size_t pos = 0;
  next_token(word, line, pos);
  next_token(argument, line, pos);
  AreafixReply& reply = r.reply;
  const char* text = line.c_str();
  NodeEntry& node = r.node;
  if (str_ieq(word, "%PAUSE")) {
    if (node.flags & NODE_PASSIVE) {
      reply_item(reply, text, "Your system is already passive");
      return;
    }
    node.flags |= NODE_PASSIVE;
    mark_node(node);
    r.did_something = true;
    reply_item(reply, text, "Your system is marked as passive");
    reply_item(reply, "", "Send %RESUME to get echomail again");
  } else if (str_ieq(word, "%RESUME")) {
    if (!(node.flags & NODE_PASSIVE)) {
      reply_item(reply, text, "Your system is not paused");
      return;
    }
    node.flags &= ~NODE_PASSIVE;
    mark_node(node);
    r.did_something = true;
    reply_item(reply, text, "Your system is active again");
  } else if (str_ieq(word, "%PWD")) {
    password_command(r, word, argument);
  } else if (str_ieq(word, "%RESCAN")) {
    if (g_cfg.switches & CFG_ALLOWRESCAN) {
      // Nothing is rescanned here. rescan_candidate() looks at the flag when a later line names a
      // single area, so lines above this one are not affected.
      r.rescan_all = true;
      reply_item(reply, text, "Will rescan all areas added after this line");
    } else {
      reply_item(reply, text, "No rescanning allowed");
    }
  } else if (str_ieq(word, "%COMPRESS")) {
    argument[39] = '\0';
    compress_command(r, line, argument);
  } else if (str_ieq(word, "%LIST")) {
    r.want_list = r.did_something = true;
    reply_item(reply, text, "Sending list of all areas");
  } else if (str_ieq(word, "%QUERY")) {
    r.want_query = r.did_something = true;
    reply_item(reply, text, "Sending query");
  } else if (str_ieq(word, "%UNLINKED")) {
    r.want_unlinked = r.did_something = true;
    reply_item(reply, text, "Sending list of all unlinkedareas");
  } else if (str_ieq(word, "%HELP")) {
    r.want_help = r.did_something = true;
    reply_item(reply, text, "Sending help file");
  } else if (str_ieq(word, "%INFO")) {
    r.want_info = r.did_something = true;
    reply_item(reply, text, "Sending configuration info");
  } else {
    r.did_something = true;
    reply_item(reply, text, "Unknown command");
  }
}

// ---- area commands ----

// After a detach: the area may have lost its reason to exist.
void after_detach(AreaEntry& area, bool was_feed) {
  // This test comes first because it applies to areas with a messagebase too; the removals further
  // down are for pass-through areas alone.
  if (was_feed && (g_cfg.switches & CFG_REMOVEWHENFEED)) {
    log_message(2, LOG_AREAFIX, "AreaFix: Feed disconnected, removing area %s", area.tag);
    // Called while the remaining links are still in place; purge_removed_areas() clears them once
    // the command line is done.
    notify_area_removed(area);
    // Only marked, since area_command() is still walking g_cfg.areas and erasing the entry here
    // would break its loop.
    area.kind = AREA_REMOVED;
    return;
  }
  if (!(g_cfg.switches & CFG_AREAFIXREMOVE) || area.format) return;
  if (area.links.empty()) {
    log_message(3, LOG_AREAFIX, "AreaFix: Area %s removed", area.tag);
    area.kind = AREA_REMOVED;
  } else if (area.links.size() == 1 && (area.links.first()->mode & LINK_FEED) && area.links.first()->node) {
    // Only the feed is left, so no other node takes the area from here. For the tag FIDO.X the
    // line "-FIDO.X" is queued to ask the feed to detach us.
    std::string line = "-";
    line += area.tag;  // in two steps: an optimised build warns about the one-expression form
    if (line.size() > UPLINK_LINE_MAX) {
      // Cut, the request would drop another area at the feed; the area stays until the sysop settles it.
      log_message(2, LOG_AREAFIX, "AreaFix: Area %s kept, its tag is too long for a request to the feed", area.tag);
      return;
    }
    log_message(3, LOG_AREAFIX, "AreaFix: Area %s removed, message sent to areafix", area.tag);
    static_cast<void>(queue_uplink_line(line.c_str(), *area.links.first()->node));  // out of memory ends the job
    area.kind = AREA_REMOVED;
  }
}

// The count of ",R=n": digits only, clamped to what the count can hold.
bool rescan_count(std::string_view option, long& count) {
  // The caller has matched "r=", so there are two characters to skip. "R=50" yields 50; "R=" has
  // no digits, and "R=5x" is refused because parsing stops before its end.
  const std::string_view digits = option.substr(2);
  unsigned long long value = 0;
  if (digits.empty() || parse_decimal(digits, INT32_MAX, value) != digits.size()) return false;
  count = static_cast<long>(value);
  return true;
}

// 0 when the rescan failed and the job must stop.
int rescan_candidate(Request& r, AreaEntry& area, const std::string& option, Action action) {
  bool asked = false;
  // Stays 0 when the rescan comes from %RESCAN alone, without "R=n" on the line.
  long count = 0;
  if (str_istarts_with(option, "r=") && rescan_count(option, count)) {
    asked = true;
  } else if (!option.empty()) {
    reply_printf(r.reply, "%-30.30s Unknown option %s", "", option.c_str());
  }
  // An unknown option does not settle the matter: after %RESCAN the area is still rescanned.
  // Without %RESCAN, a bare "=TAG" gets "Nothing to do" and a plain attach ends quietly.
  if (!asked && !r.rescan_all) {
    if (action == Action::RESCAN && option.empty()) reply_item(r.reply, "", "Nothing to do");
    return 1;
  }
  // These refusals are told to the node and still return 1, so its remaining lines are worked
  // through. 0 is kept for a rescan that failed.
  if (!(g_cfg.switches & CFG_ALLOWRESCAN)) {
    reply_printf(r.reply, "%-30.30s No rescanning allowed", "");
  } else if (!area.format) {
    reply_printf(r.reply, "%-30.30s Can't rescan, area is pass-through", "");
  } else if (!area.format->rescan_area) {
    reply_printf(r.reply, "%-30.30s Can't rescan, messagebase does not support rescan", "");
  } else {
    log_message(4, LOG_AREAFIX, "AreaFix: Rescanning %s", area.tag);
    unsigned long rescanned = 0;
    if (!rescan_to_node(area, r.node, count, rescanned)) return 0;
    log_message(4, LOG_AREAFIX, "AreaFix: Rescanned %lu messages", rescanned);
    reply_printf(r.reply, "%-30.30s Rescanned %lu messages", "", rescanned);
  }
  return 1;
}

// A tag that no area has: ask an uplink that lists it, or say that it is unknown. 0 when memory ran out.
int forward_request(Request& r, const std::string& line, const std::string& tag) {
  // A longer tag would be asked for cut, that is as another area, and one beyond an area tag's length would make
  // a new area at every request, as the area is never found by the tag again.
  const bool fits = tag.size() <= UPLINK_LINE_MAX && tag.size() < sizeof AreaEntry{}.tag;
  const AreaListEntry* list =
      (r.node.flags & NODE_FORWARDREQ) && fits ? find_forward_list(tag.c_str(), r.node.access_groups) : nullptr;
  // Also reached with a null list when the node may not forward requests or the tag does not fit;
  // the node gets the same answer in each case.
  if (!list || !list->node) {
    reply_item(r.reply, line.c_str(), "Unknown area");
    log_message(3, LOG_AREAFIX, "AreaFix: Unknown area %s", tag.c_str());
    return 1;
  }
  NodeEntry& uplink = *list->node;
  const NodeAddr& up = uplink.address;
  log_message(3, LOG_AREAFIX, "AreaFix: %s requested from %lu:%lu/%lu.%lu", tag.c_str(),
              static_cast<unsigned long>(up.zone), static_cast<unsigned long>(up.net),
              static_cast<unsigned long>(up.node), static_cast<unsigned long>(up.point));
  reply_item(r.reply, line.c_str(),
             str_printf("Request sent to %u:%u/%u.%u", up.zone, up.net, up.node, up.point).c_str());
  // Queued before the area is created, so that a failure here leaves no new area that was never
  // asked for.
  if (!queue_uplink_line(tag.c_str(), uplink)) return 0;
  AreaEntry* area =
      auto_add_area(tag.c_str(), up, r.route.aka->address, 1, (g_cfg.switches & CFG_FORWARDPASSTHRU) ? 1 : 0);
  if (!area) {
    g_flags.out_of_memory = 1;
    return 0;
  }
  // The area takes the group of the list it was found in, and the same group decides whether the
  // node's link is read-only.
  area->group = list->group;
  if (!link_of(*area, r.node))
    add_link(*area, r.node, group_in(list->group, r.node.readonly_groups) ? LINK_READONLY : LINK_FULL);
  mark_area(*area);
  return 1;
}

// One area line of a request: "[+|-|=]pattern[, option]".
struct AreaCommand {
  Action action = Action::CONNECT;
  std::string pattern;
  std::string option;  // what follows the last comma (the rescan's count or "R=n")
};

AreaCommand parse_area_command(const std::string& line) {
  AreaCommand c;
  std::string_view pattern = line;
  // The last comma splits the line, so earlier ones stay in the pattern. "+FIDO.GENERAL, R=50"
  // gives CONNECT, "FIDO.GENERAL" and "R=50".
  const std::size_t comma = line.rfind(',');
  if (comma != std::string::npos) {
    c.option = trim_right(trim_left(std::string_view(line).substr(comma + 1)));
    pattern = trim_right(std::string_view(line).substr(0, comma));
  }
  if (!pattern.empty() && (pattern[0] == '-' || pattern[0] == '=' || pattern[0] == '+')) {
    c.action = pattern[0] == '-' ? Action::DISCONNECT : pattern[0] == '=' ? Action::RESCAN : Action::CONNECT;
    // Just one sign is taken off: "--X" means detaching from "-X". A line without a sign keeps the
    // default, CONNECT.
    pattern.remove_prefix(1);
  }
  c.pattern = pattern;
  return c;
}

// How the areas that a command line names fared so far.
struct Matching {
  // Points into the line given to area_command(), which outlives this object.
  const char* text;  // the command line, for the reply items
  bool wild;         // the pattern has wildcards: one reply line per area, under the command
  // While this is false after the walk over the areas, area_command() goes on to no_match().
  bool matched = false;
  bool printed = false;
  AreaEntry* candidate = nullptr;  // the single area to rescan afterwards
};

// Says what happened to one area: an item for a single tag, a line of its own under a wildcard.
void say(AreafixReply& reply, Matching& match, const char* single, const std::string& wildcard) {
  if (!match.wild) {
    reply_item(reply, match.text, single);
  } else {
    reply_printf(reply, "%s", wildcard.c_str());
    match.printed = true;
  }
}

// An area without a link to the node is passed over with matched unset, so that no_match() gives
// the answer. Under a wildcard no candidate is set, as rescans are done for single tags only.
void rescan_one(Request& r, AreaEntry& area, Matching& match) {
  if (!link_of(area, r.node)) return;
  match.matched = true;
  if (match.wild) {
    say(r.reply, match, "", "   Nothing to do with " + std::string(area.tag));
  } else {
    say(r.reply, match, "Will rescan area", "");
    match.candidate = &area;
  }
}

void connect_one(Request& r, AreaEntry& area, Matching& match) {
  NodeEntry& node = r.node;
  const std::string tag = area.tag;
  // Comes before the access and ban tests, so a node that is linked already is told so whatever
  // its groups say.
  if (link_of(area, node)) {
    match.matched = true;
    say(r.reply, match, "You are already attached to that area", "   You are already attached to " + tag);
    return;
  }
  // Under a wildcard nothing is said, so the reply does not name areas that are closed to the
  // node. For a single tag the refusal is written here although matched stays false.
  if (!group_in(area.group, node.access_groups) && !group_in(area.group, node.readonly_groups)) {
    if (!match.wild) reply_item(r.reply, match.text, "You don't have access to that area");
    return;
  }
  match.matched = true;
  if (is_banned(area, node)) {
    log_message(3, LOG_AREAFIX, "AreaFix: This node is banned in %s", area.tag);
    say(r.reply, match, "You have been banned from that area", "   You have been banned from " + tag);
    return;
  }
  // Either the area's default or the node's read-only groups are enough to make the link
  // read-only, even if the group is in access_groups too.
  const bool read_only = (area.flags & AREA_DEFREADONLY) || group_in(area.group, node.readonly_groups);
  add_link(area, node, read_only ? LINK_READONLY : LINK_FULL);
  match.candidate = &area;
  if (read_only) {
    log_message(4, LOG_AREAFIX, "AreaFix: Attached to %s as read-only", area.tag);
    say(r.reply, match, "Attached as read-only", "   Attached to " + tag + " as read-only");
  } else {
    log_message(4, LOG_AREAFIX, "AreaFix: Attached to %s", area.tag);
    say(r.reply, match, "Attached", "   Attached to " + tag);
  }
}

void disconnect_one(Request& r, AreaEntry& area, Matching& match) {
  AreaLink* link = link_of(area, r.node);
  if (!link) {
    // Under a wildcard such areas are skipped silently; "-*" would otherwise report every area the
    // node never had.
    if (!match.wild) {
      match.matched = true;
      reply_item(r.reply, match.text, "You are not attached to that area");
    }
    return;
  }
  match.matched = true;
  const std::string tag = area.tag;
  // Read now, because link must not be used after remove() below.
  const bool feed = link->mode & LINK_FEED;
  // A mandatory area keeps its links, except that a feed may still detach.
  if ((area.flags & AREA_MANDATORY) && !feed) {
    say(r.reply, match, "You are not allowed to detach from that area", "   You are not allowed to detach from " + tag);
    return;
  }
  log_message(4, LOG_AREAFIX, "AreaFix: Detached from %s", area.tag);
  area.links.remove(link);
  mark_area(area);
  say(r.reply, match, "Detached", "   Detached from " + tag);
  // Has to follow the removal, as it judges the area by the links that remain.
  after_detach(area, feed);
}

// The reply when no area matched; a single unknown tag may still be asked of an uplink. 0 when the job must stop.
int no_match(Request& r, const std::string& line, const AreaCommand& c, bool wild) {
  AreafixReply& reply = r.reply;
  const char* text = line.c_str();
  switch (c.action) {
    case Action::RESCAN:
      if (wild)
        reply_printf(reply, "   There were no matching areas");
      else
        reply_item(reply, text, "You are not attached to this area");
      return 1;
    case Action::CONNECT:
      if (wild) {
        reply_printf(reply, "   There were no matching areas to connect to");
        return 1;
      }
      // A tag that is already configured is not requested from an uplink. If connect_one() refused
      // access, its reply stands and nothing is added here.
      if (config_find_area(g_cfg, c.pattern.c_str())) return 1;
      return forward_request(r, line, c.pattern);
    case Action::DISCONNECT:
      if (wild)
        reply_printf(reply, "   There were no matching areas to detach from");
      else
        reply_item(reply, text, "Unknown area");
      return 1;
  }
  return 1;
}

// 0 when the job must stop.
int area_command(Request& r, const std::string& line) {
  const AreaCommand c = parse_area_command(line);
  AreafixReply& reply = r.reply;
  r.did_something = true;
  // An empty pattern names no area, not even a blank line of an uplink's list.
  if (c.pattern.empty()) {
    reply_item(reply, line.c_str(), "Unknown area");
    return 1;
  }
  Matching match{line.c_str(), has_wildcard(c.pattern) != 0};
  if (match.wild) {
    reply_printf(reply, "%s", match.text);
    reply_printf(reply, "%s", "");
  }
  for (AreaEntry& area : g_cfg.areas) {
    // This also passes over areas that an earlier line marked as AREA_REMOVED, which are still in
    // the list.
    if (area.kind != AREA_ECHOMAIL) continue;
    if (match.wild ? !wildcard_match(c.pattern, area.tag) : !str_ieq(c.pattern, area.tag)) continue;
    if (c.action == Action::RESCAN)
      rescan_one(r, area, match);
    else if (c.action == Action::CONNECT)
      connect_one(r, area, match);
    else
      disconnect_one(r, area, match);
  }
  if (match.printed) reply_printf(reply, "%s", "");
  // The rescan waits until the loop is over and is done for a single tag alone. A wildcard line
  // after %RESCAN attaches areas without rescanning them.
  if (!match.wild && match.matched && match.candidate && c.action != Action::DISCONNECT)
    return rescan_candidate(r, *match.candidate, c.option, c.action);
  if (match.matched) return 1;
  return no_match(r, line, c, match.wild);
}

// The body's command lines, ended by a tear line. 0 when the job must stop.
int command_lines(Request& r) {
  const std::string body = msg_text(r.message);
  // The length is given because the zero byte is itself one of the line ends and would otherwise
  // cut the literal short.
  constexpr std::string_view ENDS("\r\n\0", 3);
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find_first_of(ENDS, start);
    if (end == std::string::npos) end = body.size();
    const std::string_view raw(body.data() + start, end - start);
    // Steps over one end character, so CR LF yields an empty line in between, which is skipped
    // below.
    start = end + 1;
    // Tested before trimming, so only a "---" in the first column ends the commands; an indented
    // one is taken as a command line.
    if (raw.substr(0, 3) == "---") break;
    const std::string line(trim_right(trim_left(raw)));
    // Lines that begin with byte 1 are the message's control lines, such as MSGID, and not
    // commands.
    if (line.empty() || line[0] == '\x01') continue;
    if (line[0] == '%') {
      percent_command(r, line);
    } else if (!area_command(r, line)) {
      return 0;
    }
    // No loop over the areas is running at this point, so those that this line marked can be
    // emptied.
    purge_removed_areas();
    // Leaving the loop this way still returns 1; handle_request() tests the same flags and ends
    // the job itself.
    if (g_flags.out_of_memory || g_flags.job_abort) break;
  }
  return 1;
}

int handle_request(MailMessage& request) {
  const std::string origin = addr4(request.orig);
  log_message(4, LOG_AREAFIX, "AreaFix: Request from %s", origin.c_str());
  const RouteEntry* route = route_for(request.orig);
  // Without a route there is no address to answer from, so the request gets a log entry and no
  // reply. The 1 lets the job go on.
  if (!route) {
    log_message(1, LOG_PROBLEM, "No route found for %s", origin.c_str());
    return 1;
  }
  const NodeAddr from = route->aka->address;
  AreafixReplyPtr reply = reply_new(g_cfg.sysop, from, request.from, request.orig, "AreaFix response", request.msgid);
  if (!reply) return 0;
  NodeEntry* node = config_find_node(g_cfg, request.orig);
  if (!node) {
    log_message(2, LOG_AREAFIX, "AreaFix: Unknown node %s", origin.c_str());
    reply_printf(*reply, "Sorry, your node is not configured here.");
    return reply_send(*reply);
  }
  char word[100];
  std::size_t pos = 0;
  // The subject holds the password and perhaps "-q" or "-l". pos carries the place reached over to
  // the second call below.
  next_token(word, request.subject, pos);
  // Without a password of its own a node could be impersonated by anyone who writes its address.
  if (!node->areafix_password[0] || !str_ieq(word, node->areafix_password)) {
    log_message(2, LOG_AREAFIX, "AreaFix: Wrong password from %s", origin.c_str());
    reply_printf(*reply, "Sorry, wrong password.");
    return reply_send(*reply);
  }
  Request r{request, *node, *route, *reply};
  if (next_token(word, request.subject, pos) && (str_ieq(word, "-q") || str_ieq(word, "-l"))) {
    r.want_list = r.did_something = true;
    reply_item(*reply, word, "Sending list of all areas");
  }
  if (!command_lines(r)) return 0;
  if (!r.did_something) reply_printf(*reply, "Nothing to do.");
  // Tested before sending, so no reply goes out for a job that is being stopped.
  if (g_flags.job_abort || g_flags.out_of_memory) return 0;
  if (!reply_send(*reply)) return 0;
  // r.reply refers to a released object from here on; only the flags in r are used below.
  reply_free(std::move(reply));
  const NodeEntry& n = *node;
  // Sent after all lines have been worked through, so the lists are made from the links as the
  // request left them.
  if (r.want_list) send_area_list(LIST_ALL, from, request.from, n, request.msgid);
  if (r.want_query) send_area_list(LIST_QUERY, from, request.from, n, request.msgid);
  if (r.want_unlinked) send_area_list(LIST_UNLINKED, from, request.from, n, request.msgid);
  if (r.want_help) send_help_file(from, request.from, n, request.msgid);
  if (r.want_info) send_config_info(from, request.from, n, request.msgid);
  // Covers the lines queued by forward_request() and after_detach(). The earlier returns do not
  // get here.
  send_uplink_requests();
  return 1;
}

}  // namespace

// Turns a std::bad_alloc from anywhere below into the out_of_memory flag and a 0, so callers need
// not catch it.
int areafix_handle(MailMessage& request) {
  try {
    return handle_request(request);
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
}

// The entries stay in the list with their kind, and just their links and bans go. That makes it
// usable between command lines, and harmless to repeat for an area emptied before.
void purge_removed_areas() {
  for (AreaEntry& area : g_cfg.areas) {
    if (area.kind != AREA_REMOVED) continue;
    area.links.clear();
    area.banned.clear();
    area.dirty = 0;
    g_cfg.changed = 1;
  }
}

// References to a removed area are dead after this. erase() hands back the next position, so the
// loop advances by itself only when nothing was erased.
void free_removed_areas() {
  for (auto it = g_cfg.areas.begin(); it != g_cfg.areas.end();) {
    if (it->kind == AREA_REMOVED)
      it = g_cfg.areas.erase(it);
    else
      ++it;
  }
}

// Has the messagebase pass its messages to the handler, which completes SEEN-BY and PATH and
// writes each one for this node alone, not for the area's other links. Returns 0 for an area that
// cannot be rescanned, otherwise the result of rescan_area().
int rescan_to_node(AreaEntry& area, NodeEntry& node, long count, unsigned long& rescanned) {
  rescanned = 0;
  if (!area.format || !area.format->rescan_area) return 0;
  const bool path3d = g_cfg.switches & CFG_PATH3D;
  const MessageHandler handler = [&](MailMessage& m) -> int {
    // Counted on entry, so a message whose handling then fails is included.
    ++rescanned;
    const AreaEntry* from = config_find_area(g_cfg, m.area);
    // A message whose own area is not configured takes its aka from the area being rescanned.
    if (!from) from = &area;
    const AkaEntry* aka = from->aka;
    if (!aka) return 0;
    // SEEN-BY entries hold net and node only, so a point would appear there as its boss node.
    // Points are therefore left out, here and for the receiving node.
    if (aka->address.point == 0 && !seenby_add(m.seenby, aka->address.net, aka->address.node)) return 0;
    if (node.address.point == 0 && !seenby_add(m.seenby, node.address.net, node.address.node)) return 0;
    // A point address of ours enters the path only when CFG_PATH3D is set.
    if (aka->address.point == 0 || path3d) {
      if (!add_own_path(m.path, aka->address)) return 0;
    }
    // Sorting waits until both addresses have been added.
    if (!seenby_sort(m.seenby)) return 0;
    return write_echomail(m, node, *aka).ok() ? 1 : 0;
  };
  // Raised around the rescan_area() call alone, so that code reached from it can tell a rescan
  // from normal tossing.
  g_flags.rescanning = 1;
  const int ok = area.format->rescan_area(area, count, handler);
  g_flags.rescanning = 0;
  return ok;
}

}  // namespace tw
