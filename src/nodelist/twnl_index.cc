/*
 * Loads the compiled nodelist index into a sorted table and answers lookups from it by binary
 * search. Opening reads the groups into a list of entries, sorts it without disturbing equal keys
 * and keeps the first of each; the existence, hub and region questions then share one search. The
 * table, the open flag and the last code live in state taken from run_state(), so a lookup without
 * a successful open fails with the open error, and each lookup replaces the code of the one
 * before. The check for warnings reads the index anew and leaves that state alone.
 */
#include "nodelist/twnl_index.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/buf_file.h"
#include "base/le_bytes.h"
#include "base/process_state.h"
#include "base/run_state.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/platform.h"

namespace tw {
namespace {

// The line offset is dropped on loading, since lookups answer only with region and hub.
struct Entry {
  std::uint64_t key;
  std::uint16_t region;
  std::uint16_t hub;
};

struct IndexState {
  bool open = false;
  std::vector<Entry> entries;            // sorted by key, one per address: the first record in file order
  int end_code = NLINDEX_ERR_NOT_FOUND;  // what a scan reports for an address the index does not hold
  int code = NLINDEX_OK;
};
IndexState& index_state() { return run_state().part<IndexState>(); }

// Packs the address so that numeric order is the order of zone, net, node and point, and different
// addresses never share a key: 2:280/5.1 becomes 0x0002011800050001. The fields are widened before
// the shift, because shifting a plain int by 32 or 48 bits is undefined.
std::uint64_t key_of(const NodeAddr& a) {
  return std::uint64_t{a.zone} << 48 | std::uint64_t{a.net} << 32 | std::uint64_t{a.node} << 16 | a.point;
}

const char* code_text(int code) {
  switch (code) {
    case NLINDEX_ERR_OPEN:
      return "Failed to open nodelist index";
    case NLINDEX_ERR_FORMAT:
      return "Unknown format of nodelist index";
    case NLINDEX_ERR_EOF:
      return "Unexpected end of file";
    case NLINDEX_ERR_NOT_FOUND:
      return "Node not found";
    case NLINDEX_ERR_NODELIST:
      return "Failed to open nodelist";
    default:
      return "";
  }
}

// Walks the groups as a lookup scan would, from offset 4 to the end of the file, and records where the walk
// ends: a group name cut short means the index is exhausted (code 4), a record cut short is an unexpected end
// (code 3). Nothing beyond size bytes is read, so a file that grows or lies about its length cannot run on.
// names, when given, gets each group's file name.
void load_groups(BufFile& file, std::int64_t size, std::vector<Entry>& entries, int& end_code,
                 std::vector<std::string>* names = nullptr) {
  // The caller has already read the magic, so this count and the file's own position start out
  // equal.
  std::int64_t pos = static_cast<std::int64_t>(NLINDEX_MAGIC_SIZE);
  for (;;) {
    unsigned char name[NLINDEX_NAME_SIZE];
    // The remaining size is tested first, so a tail of fewer than 100 bytes is not read and simply
    // ends the walk.
    if (size - pos < static_cast<std::int64_t>(sizeof name) || bf_read(file, name, sizeof name) != sizeof name) {
      end_code = NLINDEX_ERR_NOT_FOUND;
      return;
    }
    pos += sizeof name;
    // The length is bounded because a damaged name may fill all 100 bytes without a zero.
    if (names)
      names->emplace_back(reinterpret_cast<const char*>(name),
                          strnlen(reinterpret_cast<const char*>(name), sizeof name));
    for (;;) {
      unsigned char raw[NLINDEX_RECORD_SIZE];
      // The records read before the cut stay in the table and can still be found; only a miss then
      // reports code 3 instead of 4.
      if (size - pos < static_cast<std::int64_t>(sizeof raw) || bf_read(file, raw, sizeof raw) != sizeof raw) {
        end_code = NLINDEX_ERR_EOF;
        return;
      }
      pos += sizeof raw;
      NlIndexRecord record;
      nlindex_record_decode(raw, record);
      // The end record is compared like any other before it ends the group.
      entries.push_back(Entry{key_of(record.address), record.region, record.hub});
      if (record.offset == NLINDEX_END_OFFSET) break;
    }
  }
}

// Returns 0 so that a caller can pass the failure straight on. With size 0 the error buffer is not
// touched.
int fail_open(int code, char* error, std::size_t size) {
  index_state().code = code;
  if (size > 0) copy_bounded(error, code_text(code), size);
  return 0;
}

// Sets the code on every path. The pointer leads into the table and is valid only until the next
// open or close.
const Entry* find(const NodeAddr& address) {
  if (!index_state().open) {
    index_state().code = NLINDEX_ERR_OPEN;
    return nullptr;
  }
  const std::uint64_t key = key_of(address);
  const auto it = std::lower_bound(index_state().entries.begin(), index_state().entries.end(), key,
                                   [](const Entry& e, std::uint64_t k) { return e.key < k; });
  // The search gives the first entry whose key is not smaller, which may be another address or the
  // end, so both are checked, the end first.
  if (it == index_state().entries.end() || it->key != key) {
    index_state().code = index_state().end_code;
    return nullptr;
  }
  index_state().code = NLINDEX_OK;
  return &*it;
}

}  // namespace

// Reads each field from its fixed position, so neither the host's byte order nor structure padding
// matters. The encoder below must use the same positions.
void nlindex_record_decode(const unsigned char* p, NlIndexRecord& record) {
  record.address.zone = get_le16(p + 0);
  record.address.net = get_le16(p + 2);
  record.address.node = get_le16(p + 4);
  record.address.point = get_le16(p + 6);
  record.region = get_le16(p + 8);
  record.hub = get_le16(p + 10);
  record.offset = get_le32(p + 12);
}

void nlindex_record_encode(const NlIndexRecord& record, unsigned char* p) {
  put_le16(p + 0, record.address.zone);
  put_le16(p + 2, record.address.net);
  put_le16(p + 4, record.address.node);
  put_le16(p + 6, record.address.point);
  put_le16(p + 8, record.region);
  put_le16(p + 10, record.hub);
  put_le32(p + 12, record.offset);
}

int twnl_open(char* error, std::size_t size) {
  // The old index goes first, so a failed open leaves no table behind rather than an outdated one.
  twnl_close();
  const std::string path = path_join(g_cfg.nodelist_path, NLINDEX_FILE_NAME);
  BufFilePtr file = bf_open(path, FILE_MODE_READ);
  if (!file) return fail_open(NLINDEX_ERR_OPEN, error, size);
  const std::int64_t file_size = bf_size(*file);
  if (file_size < 0) return fail_open(NLINDEX_ERR_OPEN, error, size);
  unsigned char magic[NLINDEX_MAGIC_SIZE];
  if (bf_read(*file, magic, sizeof magic) != sizeof magic || std::memcmp(magic, NLINDEX_MAGIC, sizeof magic) != 0)
    return fail_open(NLINDEX_ERR_FORMAT, error, size);
  try {
    // The table is built in a local vector and moved into the state only when complete.
    std::vector<Entry> entries;
    int end_code = NLINDEX_ERR_NOT_FOUND;
    load_groups(*file, file_size, entries, end_code);
    // Equal keys keep their file order, so the first record of an address is the one kept.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // Sorting has put equal keys side by side, and of each run only the first entry stays.
    entries.erase(
        std::unique(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key == b.key; }),
        entries.end());
    entries.shrink_to_fit();
    index_state().entries = std::move(entries);
    index_state().end_code = end_code;
  } catch (const std::bad_alloc&) {
    // The code is the same as for a file that cannot be opened; this flag tells the two apart.
    g_flags.out_of_memory = 1;
    index_state().entries = std::vector<Entry>{};
    return fail_open(NLINDEX_ERR_OPEN, error, size);
  }
  index_state().open = true;
  index_state().code = NLINDEX_OK;
  return 1;
}

void twnl_close() {
  index_state().open = false;
  // Assigns a new vector because clear() would keep the memory. The last code is left as it is and
  // can still be read after closing.
  index_state().entries = std::vector<Entry>{};
  index_state().end_code = NLINDEX_ERR_NOT_FOUND;
}

int twnl_node_exists(const NodeAddr& address) { return find(address) ? 1 : 0; }

long twnl_hub_of(const NodeAddr& address) {
  const Entry* e = find(address);
  // A hub of 0 is a valid answer, so a miss needs -1, which no 16-bit value can equal.
  return e ? static_cast<long>(e->hub) : -1;
}

long twnl_region_of(const NodeAddr& address) {
  const Entry* e = find(address);
  return e ? static_cast<long>(e->region) : -1;
}

std::vector<std::string> twnl_index_warnings(const std::string& dir) {
  const std::string path = path_join(dir, NLINDEX_FILE_NAME);
  DirInfo index;
  if (platform().stat_path(path, index, true) != 0)
    return {str_printf("Nodelist index \"%s\" does not exist: run twnlcomp", path.c_str())};
  BufFilePtr file = bf_open(path, FILE_MODE_READ);
  // A file that did not open counts as size -1, which ends the condition below before the null
  // pointer is used.
  const std::int64_t file_size = file ? bf_size(*file) : -1;
  unsigned char magic[NLINDEX_MAGIC_SIZE];
  if (file_size < 0 || bf_read(*file, magic, sizeof magic) != sizeof magic ||
      std::memcmp(magic, NLINDEX_MAGIC, sizeof magic) != 0)
    return {str_printf("Nodelist index \"%s\" cannot be read or is not one twnlcomp wrote", path.c_str())};
  std::vector<Entry> entries;
  std::vector<std::string> names;
  int end_code = NLINDEX_ERR_NOT_FOUND;
  load_groups(*file, file_size, entries, end_code, &names);
  std::vector<std::string> out;
  for (const std::string& name : names) {
    DirInfo source;
    const std::string source_path = path_join(dir, name);
    // A source file that no longer exists gives no warning, and neither does one with the same
    // time as the index.
    if (platform().stat_path(source_path, source, true) == 0 && source.mtime > index.mtime)
      out.push_back(
          str_printf("Nodelist index \"%s\" is older than \"%s\": run twnlcomp", path.c_str(), source_path.c_str()));
  }
  return out;
}

int nlindex_error_code() { return index_state().code; }

const char* nlindex_error_text() { return code_text(index_state().code); }

}  // namespace tw
