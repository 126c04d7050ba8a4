/*
 * Links replies in three phases: load() reads the index and headers into memory, link_new() works
 * out the new links there, and write_changes() stores the headers whose links differ. Rows, CRC
 * chains and text caches go by index position, while the link fields hold message numbers: a
 * number is its position plus the base number, and 0 means no link. Matching starts from equal
 * CRCs and, unless quick, is confirmed by the texts. Nothing is written until all linking is done,
 * so running out of memory before that leaves the base as it was.
 */
#include "mb/jam_link.h"

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/files.h"
#include "base/log.h"

namespace tw {
namespace {

// Ends a chain of positions; 0 cannot, being the position of the first message.
constexpr std::uint32_t NONE = 0xFFFFFFFF;
constexpr int MAX_SIBLING_STEPS = 1000;

struct Links {
  std::uint32_t reply_to = 0, first_reply = 0, next_reply = 0;
  bool operator==(const Links&) const = default;
};

struct Row {
  std::uint32_t number = 0;  // the message number its header gave
  std::uint32_t msgid_crc = JAM_NO_CRC;
  std::uint32_t reply_crc = JAM_NO_CRC;
  Links now;   // as linking leaves them
  Links read;  // as found in the file
};

// Positions that share a CRC, in ascending order: a hash map to the first, and a next array along which the
// others follow. Walking it visits exactly the positions that a walk over the whole base would find equal.
class CrcChains {
 public:
  // Runs from the last row to the first and puts each row at the head of its chain, which leaves
  // the chain ascending. With one CRC at positions 2, 5 and 9, 9 is entered first, then next_[5] =
  // 9, then next_[2] = 5, and first() gives 2. Rows without a CRC join no chain.
  void build(const std::vector<Row>& rows, std::uint32_t Row::*crc) {
    next_.assign(rows.size(), NONE);
    first_.reserve(rows.size());
    for (std::size_t j = rows.size(); j-- > 0;) {
      const std::uint32_t key = rows[j].*crc;
      if (key == JAM_NO_CRC) continue;
      auto [it, fresh] = first_.try_emplace(key, static_cast<std::uint32_t>(j));
      if (!fresh) {
        next_[j] = it->second;
        it->second = static_cast<std::uint32_t>(j);
      }
    }
  }
  std::uint32_t first(std::uint32_t crc) const {
    const auto it = first_.find(crc);
    return it == first_.end() ? NONE : it->second;
  }
  std::uint32_t next(std::uint32_t position) const { return next_[position]; }

 private:
  std::unordered_map<std::uint32_t, std::uint32_t> first_;
  std::vector<std::uint32_t> next_;
};

class Linker {
 public:
  Linker(JamBase& base, const char* tag, const char* path, bool quick)
      : base_(base), tag_(tag), path_(path), quick_(quick) {}

  int run(std::uint32_t first_new);

 private:
  int load();
  void link_new(std::uint32_t first_new);
  void link(std::uint32_t child, std::uint32_t parent);
  bool texts_match(std::uint32_t parent, std::uint32_t child);
  const std::optional<std::string>& first_text(std::uint32_t position, std::uint16_t id);
  int write_changes();
  Row* row_of_number(std::uint32_t number) {
    // The lower bound is tested first because the unsigned subtraction would wrap. With base
    // number 100 and 3 rows, 100 to 102 give a row, 99 and 103 give null.
    if (number < base_num_ || number - base_num_ >= rows_.size()) return nullptr;
    return &rows_[number - base_num_];
  }

  JamBase& base_;
  const char* tag_;
  const char* path_;
  bool quick_;
  std::uint32_t base_num_ = 0;
  std::vector<JamIndexRecord> index_;
  std::vector<Row> rows_;
  CrcChains by_msgid_, by_reply_;
  // First MSGID and REPLYID texts, read only for positions whose CRCs matched.
  std::unordered_map<std::uint32_t, std::optional<std::string>> msgid_texts_, replyid_texts_;
};

int Linker::load() {
  JamBaseHeader header;
  if (jam_read_base_header(base_, header) != JAM_OK) {
    log_message(1, LOG_PROBLEM, "Failed to read header of JAM area \"%s\"", path_);
    return 0;
  }
  base_num_ = header.base_msg_num;
  const int rc = jam_read_index(base_, index_);
  if (rc == JAM_ERR_MEMORY) {
    log_message(1, LOG_ERROR, "Out of memory, cannot link JAM area %s", tag_);
    return 0;
  }
  if (rc != JAM_OK) {
    log_message(1, LOG_PROBLEM, "Failed to get size of JAM area \"%s\"", path_);
    return 0;
  }
  try {
    // Every index position gets a row, even one whose header cannot be read; otherwise position
    // and number would drift apart.
    rows_.resize(index_.size());
    JamHeaderScan scan(base_);
    for (std::size_t i = 0; i < index_.size(); ++i) {
      JamMsgHeader h;
      // A header that cannot be read takes no part: no CRCs, no links.
      if (scan.read(index_[i], h) != JAM_OK) continue;
      Row& row = rows_[i];
      row.number = h.message_number;
      row.msgid_crc = h.msgid_crc;
      row.reply_crc = h.reply_crc;
      // Both copies start equal, so a row that linking leaves alone is not written.
      row.read = row.now = Links{h.reply_to, h.first_reply, h.next_reply};
    }
    by_msgid_.build(rows_, &Row::msgid_crc);
    by_reply_.build(rows_, &Row::reply_crc);
  } catch (const std::bad_alloc&) {
    log_message(1, LOG_ERROR, "Out of memory, cannot link JAM area %s", tag_);
    return 0;
  }
  return 1;
}

const std::optional<std::string>& Linker::first_text(std::uint32_t position, std::uint16_t id) {
  auto& cache = id == JAM_SF_MSGID ? msgid_texts_ : replyid_texts_;
  // The empty entry goes in before the read, so a failed read or a missing subfield is remembered
  // too and not tried again.
  auto [it, fresh] = cache.try_emplace(position);
  if (!fresh) return it->second;
  JamMsgHeader h;
  JamSubfields subfields;
  if (jam_read_header_at(base_, index_[position], h, &subfields) != JAM_OK) return it->second;
  for (JamSubfield& sf : subfields) {
    if (sf.id == id) {
      it->second = std::move(sf.data);
      break;
    }
  }
  return it->second;
}

bool Linker::texts_match(std::uint32_t parent, std::uint32_t child) {
  if (quick_) return true;
  const std::optional<std::string>& msgid = first_text(parent, JAM_SF_MSGID);
  if (!msgid) return false;
  const std::optional<std::string>& reply = first_text(child, JAM_SF_REPLYID);
  return reply && *reply == *msgid;
}

// The first parent found wins: a child that already has a reply-to, from the file or from this
// run, is left alone. If message 1 has first reply 2 and 2 has no next reply, linking 3 to 1 sets
// the next reply of 2 to 3.
void Linker::link(std::uint32_t child, std::uint32_t parent) {
  Row& c = rows_[child];
  if (c.now.reply_to != 0) return;
  const std::uint32_t child_num = child + base_num_;
  const std::uint32_t parent_num = parent + base_num_;
  c.now.reply_to = parent_num;
  Row& p = rows_[parent];
  if (p.now.first_reply == 0) {
    p.now.first_reply = child_num;
    return;
  }
  std::uint32_t sibling = p.now.first_reply;
  for (int steps = 0;; ++steps) {
    // The file may already list the child under this parent. Going on could make it its own next
    // sibling.
    if (sibling == child_num) return;
    // Ends the walk on a circular chain. The child keeps its reply-to but joins no sibling chain.
    if (steps >= MAX_SIBLING_STEPS) {
      std::printf("Warning: >1000 replies to message %ld or circular reply links\n", static_cast<long>(parent_num));
      return;
    }
    Row* s = row_of_number(sibling);
    if (!s) return;  // a chain that leaves the base cannot be extended
    if (s->now.next_reply == 0) {
      s->now.next_reply = child_num;
      return;
    }
    sibling = s->now.next_reply;
  }
}

// Each new message is tried first as a reply, then as the parent of others. Chains ascend, so
// among several matching parents the lowest position wins. A first_new at or past the end links
// nothing.
void Linker::link_new(std::uint32_t first_new) {
  const std::uint32_t count = static_cast<std::uint32_t>(rows_.size());
  for (std::uint32_t i = first_new; i < count; ++i) {
    // Copies: link() changes rows, never their CRCs, but keep the reads plain.
    const std::uint32_t reply_crc = rows_[i].reply_crc;
    const std::uint32_t msgid_crc = rows_[i].msgid_crc;
    if (reply_crc != JAM_NO_CRC) {
      for (std::uint32_t j = by_msgid_.first(reply_crc); j != NONE; j = by_msgid_.next(j)) {
        if (j != i && texts_match(j, i)) link(i, j);  // a message is never its own reply
      }
    }
    if (msgid_crc != JAM_NO_CRC) {
      // Finds older replies stored before their parent. A pair of new messages can turn up here
      // again; the reply-to check in link() makes that harmless.
      for (std::uint32_t j = by_reply_.first(msgid_crc); j != NONE; j = by_reply_.next(j)) {
        if (j != i && texts_match(i, j)) link(j, i);
      }
    }
  }
}

// Takes the lock anew for each changed row. A lock timeout ends the run at once, with rows already
// written staying so; other failures are logged, the remaining rows are still tried, and the
// result is 0.
int Linker::write_changes() {
  int ok = 1;
  for (std::uint32_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    if (row.now == row.read) continue;
    JamLockGuard lock(base_, 10);
    if (lock.result() == JAM_ERR_LOCKED) {
      log_message(1, LOG_ERROR, "Timeout when trying to lock JAM messagebase \"%s\"", path_);
      return 0;
    }
    JamMsgHeader h;
    int rc = lock.result();
    // Read afresh under the lock, so that the rewrite replaces the three links and keeps the other
    // fields as they now stand in the file.
    if (rc == JAM_OK) rc = jam_read_header(base_, i, h, nullptr);
    // Another program that packed or renumbered the base since it was read has put another message here.
    if (rc == JAM_OK && (h.message_number != row.number || h.msgid_crc != row.msgid_crc)) {
      log_message(1, LOG_PROBLEM,
                  "Message #%lu in JAM messagebase \"%s\" changed while it was linked, links left as they are",
                  static_cast<unsigned long>(row.number), path_);
      // A skipped message does not count as a failure; the result stays 1.
      continue;
    }
    if (rc == JAM_OK) {
      h.reply_to = row.now.reply_to;
      h.first_reply = row.now.first_reply;
      h.next_reply = row.now.next_reply;
      rc = jam_rewrite_header(base_, i, h);
    }
    if (rc != JAM_OK) {
      log_message(1, LOG_ERROR, "Failed to write message to JAM messagebase \"%s\"", path_);
      log_message(1, LOG_ERROR, "Error: %s", os_error_text(base_.error));
      ok = 0;
    }
  }
  return ok;
}

int Linker::run(std::uint32_t first_new) {
  if (!load()) return 0;
  if (rows_.empty()) return 1;
  try {
    link_new(first_new);
  } catch (const std::bad_alloc&) {
    log_message(1, LOG_ERROR, "Out of memory, cannot link JAM area %s", tag_);
    return 0;
  }
  return write_changes();
}

}  // namespace

int jam_link_area(JamBase& base, const char* tag, const char* path, std::uint32_t first_new, bool quick) {
  std::printf("Linking JAM area %s                       \n", tag);
  // Shows the line before the work starts, since buffered output might appear only afterwards.
  std::fflush(stdout);
  Linker linker(base, tag, path, quick);
  return linker.run(first_new);
}

}  // namespace tw
