#include "outbound/packing.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/buf_file.h"
#include "base/commands.h"
#include "base/files.h"
#include "base/log.h"
#include "base/mail_names.h"
#include "base/process_state.h"
#include "base/text.h"
#include "outbound/bundles.h"
#include "outbound/flow_files.h"
#include "outbound/netmail_packets.h"
#include "outbound/packet_writer.h"
#include "outbound/zip_members.h"
#include "platform/platform.h"

namespace tw {
namespace {

constexpr const char* STAGING_SUFFIX = ".packing";
constexpr std::size_t COMMAND_SIZE = 1024;

int flavour_of_word(std::string_view word) {
  for (int f = FLAVOUR_ECHOMAIL; f <= FLAVOUR_CRASH; ++f) {
    if (str_ieq(word, flavour_name(static_cast<unsigned>(f)))) return f;
  }
  return -1;
}

// The words of a closed packet name between its underscores, without the extension.
std::vector<std::string_view> name_words(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  std::vector<std::string_view> words;
  for (;;) {
    const auto underscore = name.find('_');
    words.push_back(name.substr(0, underscore));
    if (underscore == std::string_view::npos) break;
    name.remove_prefix(underscore + 1);
  }
  return words;
}

bool parse_u16(std::string_view word, std::uint16_t& out) {
  unsigned long long value = 0;
  if (word.empty() || parse_decimal(word, 0xffff + 1ull, value) != word.size() || value > 0xffff) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

bool parse_address(const std::vector<std::string_view>& words, NodeAddr& dest) {
  return words.size() == 6 && parse_u16(words[2], dest.zone) && parse_u16(words[3], dest.net) &&
         parse_u16(words[4], dest.node) && parse_u16(words[5], dest.point);
}

bool parse_hex8(std::string_view text, unsigned long& out) {
  if (text.size() != 8) return false;
  out = 0;
  for (const char c : text) {
    const int v = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
    if (v < 0) return false;
    out = out * 16 + static_cast<unsigned long>(v);
  }
  return true;
}

void log_os_error(int err) { log_message(1, LOG_ERROR, "Error: %s", os_error_text(err)); }

// Echomail for a node without a packer goes to the packet directory as it is, deleted after sending.
PacketStep send_unpacked(PacketJob& job, std::string_view file_name) {
  const NodeAddr& d = job.dest;
  std::string target = path_join(g_cfg.packet_dir, std::string(file_name.substr(0, 8)) + ".pkt");
  log_message(4, LOG_TRAFFIC, "Sending %s unpacked to %d:%d/%d.%d", std::string(file_name).c_str(), d.zone, d.net,
              d.node, d.point);
  // Packet numbers come round again after 2^32 packets (or sooner when the number file was lost); while the
  // mailer has not sent an older packet of the name yet, the next free number is taken instead of waiting.
  unsigned long number = 0;
  const bool numbered = parse_hex8(file_name.substr(0, 8), number);
  bool moved = move_packet(job.path, target);
  for (unsigned step = 1; !moved && numbered && step < 256 && platform().last_error() == EEXIST; ++step) {
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.pkt", (number + step) & 0xffffffffUL);
    target = path_join(g_cfg.packet_dir, name);
    moved = move_packet(job.path, target);
  }
  if (!moved) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Failed to move file \"%s\" to \"%s\"", job.path.c_str(), target.c_str());
    log_os_error(err);
    return PacketStep::FAILED;
  }
  const int flavour = job.node ? int{job.node->flavour} : int{FLAVOUR_NORMAL};
  if (!add_to_flow(target, job.base, flavour, FLOW_DELETE)) keep_for_next_run(target, d, flavour, FLOW_DELETE);
  return PacketStep::DONE;
}

PacketStep send_netmail(PacketJob& job, int flavour) {
  const NodeAddr& d = job.dest;
  log_message(4, LOG_TRAFFIC, "Sending unpacked netmail to %d:%d/%d.%d (%s)", d.zone, d.net, d.node, d.point,
              flavour_name(static_cast<unsigned>(flavour)));
  return put_netmail_packet(job.path, job.base, flavour) ? PacketStep::DONE : PacketStep::FAILED;
}

// Whether the file at path is the member: the same size and CRC-32. false when it cannot be read.
bool same_contents(const std::string& path, const ZipMember& member) {
  BufFilePtr in = bf_open(path, FILE_MODE_READ);
  if (!in) return false;
  char chunk[BUF_FILE_CAPACITY];
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  for (std::size_t got; (got = bf_read(*in, chunk, sizeof chunk)) > 0;) {
    crc = zip_crc32(chunk, got, crc);
    size += got;
  }
  return !in->failed && size == member.size && crc == member.crc;
}

// A packet number comes round again only after 2^32 packets, or after the number file was lost: a bundle that
// the mailer has not sent for that long may hold a member of the packet's name, which zip would replace. The
// packet then takes a new number first. (The same packet, put back after a packer that failed once it had
// written the bundle, is packed again under its name, so that zip replaces it rather than adding it twice.)
// renamed is set when it took a new number; false when that failed (logged).
bool name_unused_in_bundle(PacketJob& job, std::string_view file_name, std::string& renamed) {
  const std::string member = std::string(file_name.substr(0, 8)) + ".pkt";
  ZipMember held;
  if (zip_find_member(job.bundle, member, held) != 1 || same_contents(job.path, held)) return true;
  std::uint32_t number = 0;
  if (!make_packet_number(number).ok()) return false;  // logged
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(number));
  const std::string to =
      job.path.substr(0, job.path.size() - file_name.size()) + hex + std::string(file_name.substr(8));
  log_message(2, LOG_TRAFFIC, "Bundle %s holds %s already, renaming %s to %s", job.bundle.c_str(), member.c_str(),
              job.path.c_str(), to.c_str());
  if (platform().rename_noreplace(job.path, to) != 0) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Failed to rename %s to %s", job.path.c_str(), to.c_str());
    log_os_error(err);
    return false;
  }
  job.path = to;
  renamed = to;
  return true;
}

// Chooses the bundle and puts the packet aside under its ".pkt" name in a staging directory named after it, so
// that a packing cut short by a crash can be told from the packets the mailer sends unpacked.
PacketStep prepare_packing(PacketJob& job, std::string_view file_name) {
  NodeEntry& node = *job.node;
  const NodeAddr& d = job.dest;
  const std::string name = choose_bundle_name(node);
  job.bundle = path_join(g_cfg.packet_dir, name);
  std::string renamed;
  if (!name_unused_in_bundle(job, file_name, renamed)) return PacketStep::FAILED;
  if (!renamed.empty()) file_name = path_basename(job.path);
  log_message(4, LOG_TRAFFIC, "Packing %s for %d:%d/%d.%d with %s", std::string(file_name).c_str(), d.zone, d.net,
              d.node, d.point, node.packer->name);
  const std::string staging = job.path + STAGING_SUFFIX;
  job.staged = path_join(staging, std::string(file_name.substr(0, 8)) + ".pkt");
  char command[COMMAND_SIZE];
  if (!expand_packer_command(node.packer->pack_command, command, sizeof command, job.bundle.c_str(),
                             job.staged.c_str())) {
    log_message(1, LOG_ERROR, "Packer command of %s too long for %s", node.packer->name, job.staged.c_str());
    return PacketStep::FAILED;
  }
  job.command = command;
  job.bundle_size = platform().stat_path(job.bundle, job.bundle_before, true) == 0
                        ? static_cast<std::int64_t>(job.bundle_before.size)
                        : -1;
  if ((platform().make_dir(staging) != 0 && platform().last_error() != EEXIST) ||
      platform().rename_noreplace(job.path, job.staged) != 0) {
    const int err = last_os_error();
    platform().remove_dir(staging);
    log_message(1, LOG_ERROR, "Failed to rename %s to %s", job.path.c_str(), job.staged.c_str());
    log_os_error(err);
    return PacketStep::FAILED;
  }
  return PacketStep::PACK;
}

// Flushes a file, or a directory's names, to disk. 0 with the OS code in last_os_error().
int sync_path(const std::string& path) {
  const int fd = platform().open_file(path, FILE_MODE_READ);
  if (fd < 0) return 0;
  const bool synced = platform().sync_file(fd) == 0;
  const int err = platform().last_error();
  platform().close_file(fd);
  if (!synced) platform().set_last_error(err);
  return synced ? 1 : 0;
}

// Puts a packet that was not packed back under the name it had when closed.
void put_back(PacketJob& job) {
  if (platform().rename_noreplace(job.staged, job.path) != 0) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Failed to rename %s to %s", job.staged.c_str(), job.path.c_str());
    log_os_error(err);
    return;  // the next pass finds it in the staging directory
  }
  platform().remove_dir(job.path + STAGING_SUFFIX);
}

}  // namespace

bool is_closed_packet_name(const char* name, const char* extension, NodeAddr* dest, int* flavour) {
  const std::string_view text = name;
  const std::string_view ext = extension;
  if (text.size() <= ext.size() || !str_ieq(text.substr(text.size() - ext.size()), ext)) return false;
  const std::vector<std::string_view> words = name_words(text.substr(0, text.size() - ext.size()));
  NodeAddr parsed;
  unsigned long number = 0;
  if (words.size() != 6 || !parse_hex8(words[0], number) || !parse_address(words, parsed)) return false;
  // A name with an unknown flavour word is still a closed packet: handling it logs the word and keeps the
  // packet, so it is never left unseen.
  if (dest) *dest = parsed;
  if (flavour) *flavour = flavour_of_word(words[1]);
  return true;
}

int move_packet(const std::string& from, const std::string& to) {
  if (platform().rename_noreplace(from, to) == 0) return 1;
  if (platform().last_error() != EXDEV) return 0;
  const std::string tmp = to + ".tw-tmp";
  if (!file_copy(from, tmp) || platform().rename_noreplace(tmp, to) != 0) {
    const int err = last_os_error();
    platform().remove_file(tmp);
    platform().set_last_error(err);
    return 0;
  }
  platform().remove_file(from);
  return 1;
}

// Whether bundle holds the staged packet whole: the same name, size and CRC-32.
bool holds_whole(const std::string& bundle, const std::string& staged) {
  ZipMember held;
  return zip_find_member(bundle, std::string(path_basename(staged)), held) == 1 && same_contents(staged, held);
}

// The bundle of the node that holds the staged packet whole, left by a run killed after its packer ended and
// before it deleted the packet: one the node's flow file lists, or the node's current bundle, which that run
// may not have listed yet (listed then true). Empty when none does.
std::string bundle_holding(const NodeEntry& node, const std::string& base, const std::string& staged, bool& listed) {
  listed = true;
  const std::string current = node.bundle_name[0] ? path_join(g_cfg.packet_dir, node.bundle_name) : std::string();
  bool current_listed = false;
  if (BufFilePtr flow = bf_open(flow_file_path(base, node.flavour), FILE_MODE_READ)) {
    char line[1024];
    while (bf_gets(*flow, line, sizeof line) > 0) {
      // A bundle the mailer sent already holds the packet as much as one it has still to send.
      const std::string_view text = flow_line_file(line);
      if (!is_bundle_name(path_basename(text))) continue;
      const std::string bundle(text);
      current_listed = current_listed || path_basename(bundle) == std::string_view(node.bundle_name);
      if (holds_whole(bundle, staged)) return bundle;
    }
  }
  listed = false;
  if (!current.empty() && !current_listed && holds_whole(current, staged)) return current;
  return "";
}

void recover_interrupted_packing(const std::string& dir) {
  List<DirEntry> entries;
  if (!dir_list(dir, nullptr, entries)) return;  // the pass reports a directory it cannot read
  const std::string_view suffix = STAGING_SUFFIX;
  for (const DirEntry& e : entries) {
    const std::string_view name = e.name;
    if (!e.is_dir || name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) continue;
    const std::string closed(name.substr(0, name.size() - suffix.size()));
    NodeAddr dest;
    if (!is_closed_packet_name(closed.c_str(), ".newpkt", &dest) &&
        !is_closed_packet_name(closed.c_str(), ".pkttmp", &dest))
      continue;
    const std::string staging = path_join(dir, name);
    // The packer of a killed run may still be packing it: it waits while that packer keeps the node busy.
    std::string base;
    BusyFile busy;
    if (!node_base_path(dest, base)) continue;  // logged
    if (!busy.take(base)) {
      log_message(1, LOG_TRAFFIC, "Cannot retry packet of an interrupted packing in %s, node is busy...",
                  staging.c_str());
      continue;
    }
    const std::string staged = path_join(staging, closed.substr(0, 8) + ".pkt");
    DirInfo info;
    if (platform().stat_path(staged, info, false) == 0) {
      // Packed again into another bundle, its mail would reach the node twice.
      const NodeEntry* node = config_find_node(g_cfg, dest);
      bool listed = true;
      const std::string holder = node && node->packer ? bundle_holding(*node, base, staged, listed) : "";
      const std::string bundle_dir = g_cfg.packet_dir[0] ? g_cfg.packet_dir : ".";
      if (!holder.empty() && sync_path(holder) && sync_path(bundle_dir) &&
          (listed || add_to_flow(holder, base, node->flavour, FLOW_TRUNCATE))) {
        log_message(1, LOG_GENERAL, "Packet \"%s\" of an interrupted packing is in bundle %s already", staged.c_str(),
                    holder.c_str());
        if (platform().remove_file(staged) == 0) platform().remove_dir(staging);
        continue;
      }
      log_message(1, LOG_GENERAL, "Found packet \"%s\" of an interrupted packing, retrying...", staged.c_str());
      if (platform().rename_noreplace(staged, path_join(dir, closed)) != 0) {
        const int err = last_os_error();
        log_message(1, LOG_ERROR, "Failed to rename %s to %s", staged.c_str(), path_join(dir, closed).c_str());
        log_os_error(err);
        continue;
      }
    }
    platform().remove_dir(staging);
  }
}

PacketStep begin_packet(PacketJob& job) {
  const std::string_view file_name = path_basename(job.path);
  const std::vector<std::string_view> words = name_words(file_name);
  const std::string flavour_word(words.size() > 1 ? words[1] : std::string_view());
  const int flavour = flavour_of_word(flavour_word);
  if (flavour < 0) {
    log_message(1, LOG_PROBLEM, "Unknown flavour \"%s\" for  \"%s\"", flavour_word.c_str(), job.path.c_str());
    return PacketStep::FAILED;
  }
  if (!parse_address(words, job.dest)) {
    log_message(1, LOG_PROBLEM, "Invalid node in \"%s\"", job.path.c_str());
    return PacketStep::FAILED;
  }
  if (!node_base_path(job.dest, job.base)) return PacketStep::FAILED;
  if (!job.busy.take(job.base)) {
    log_message(1, LOG_TRAFFIC, "Cannot add \"%s\" to outbound, node is busy...", job.path.c_str());
    return PacketStep::BUSY;
  }
  if (flavour != FLAVOUR_ECHOMAIL) return send_netmail(job, flavour);
  job.node = config_find_node(g_cfg, job.dest);
  if (job.node && job.node->packer && job.node->packer->pack_command[0]) return prepare_packing(job, file_name);
  return send_unpacked(job, file_name);
}

int finish_packet(PacketJob& job, int status) {
  // A packer may replace a packet of the same name without the bundle growing (zip does, for a packet put back
  // after a failed run): any change to the bundle counts.
  DirInfo info;
  const bool written = platform().stat_path(job.bundle, info, true) == 0 &&
                       (job.bundle_size < 0 || static_cast<std::int64_t>(info.size) != job.bundle_size ||
                        info.inode != job.bundle_before.inode || info.change_ns != job.bundle_before.change_ns);
  if (status != 0 || !written) {
    if (status != 0)
      log_message(1, LOG_ERROR, "Packer failed: %lu", static_cast<unsigned long>(status));
    else
      log_message(1, LOG_ERROR, "Packer left bundle %s as it was", job.bundle.c_str());
    put_back(job);
    job.busy.release();
    return 0;
  }
  note_bundle(std::string(path_basename(job.bundle)).c_str(), info.mtime, info.size);
  // Where its inbound may be gone, the packet goes only once the bundle holding it is on disk; kept when that
  // fails, it is packed again.
  const std::string bundle_dir = g_cfg.packet_dir[0] ? g_cfg.packet_dir : ".";
  if (job.sync_bundle && (!sync_path(job.bundle) || !sync_path(bundle_dir))) {
    const int err = last_os_error();
    set_io_error(err);
    log_message(1, LOG_ERROR, "Failed to sync bundle %s", job.bundle.c_str());
    log_os_error(err);
    put_back(job);
    job.busy.release();
    return 0;
  }
  // The bundle is listed before its packet goes: a run killed in between packs the packet again on its next
  // run, where the other order would leave a bundle that nothing lists and no packet.
  const int flavour = job.node->flavour;
  if (!add_to_flow(job.bundle, job.base, flavour, FLOW_TRUNCATE))
    keep_for_next_run(job.bundle, job.dest, flavour, FLOW_TRUNCATE);
  if (platform().remove_file(job.staged) != 0) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Failed to delete \"%s\"", job.staged.c_str());
    log_os_error(err);
  } else {
    platform().remove_dir(job.path + STAGING_SUFFIX);
  }
  job.busy.release();
  return 1;
}

}  // namespace tw
