// The built-in nodelist format TWNL: the index "twnodelist.index" that twnlcomp writes into the nodelist
// directory, and the reader that answers whether a node is listed and which region and hub it belongs to.
//
// Layout, little-endian: the magic "TNL1", then one group per nodelist file up to the end of the file. A
// group is the file's name (100 bytes, zero-terminated, relative to the nodelist directory) and 16-byte node
// records; the group's last record carries the offset 0xFFFFFFFF and ends it.
//
// The index is read once when it is opened into a sorted table that keeps, for every address, the first
// record in file order, so each question costs a binary search and gives the answer a scan of the file from
// its start would give. The end records of groups take part in that comparison like any other record. Only
// the bytes within the file's size at open are read: a truncated or damaged index answers "not found" for
// what lies behind the damage and never reads beyond the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/node_addr.h"

namespace tw {

constexpr const char* NLINDEX_FILE_NAME = "twnodelist.index";
constexpr const char NLINDEX_MAGIC[4] = {'T', 'N', 'L', '1'};
constexpr std::size_t NLINDEX_MAGIC_SIZE = 4;
constexpr std::size_t NLINDEX_NAME_SIZE = 100;  // the group's file name with its terminator
constexpr std::size_t NLINDEX_RECORD_SIZE = 16;
constexpr std::uint32_t NLINDEX_END_OFFSET = 0xFFFFFFFF;  // the offset of a group's end record

// Error codes of the last open or lookup.
constexpr int NLINDEX_OK = 0;
constexpr int NLINDEX_ERR_OPEN = 1;       // "Failed to open nodelist index"
constexpr int NLINDEX_ERR_FORMAT = 2;     // "Unknown format of nodelist index"
constexpr int NLINDEX_ERR_EOF = 3;        // "Unexpected end of file"
constexpr int NLINDEX_ERR_NOT_FOUND = 4;  // "Node not found"
constexpr int NLINDEX_ERR_NODELIST = 5;   // "Failed to open nodelist"

struct NlIndexRecord {
  NodeAddr address;
  std::uint16_t region = 0;
  std::uint16_t hub = 0;     // node number of the hub
  std::uint32_t offset = 0;  // byte offset of the node's line in the group's nodelist file
};

void nlindex_record_decode(const unsigned char* p, NlIndexRecord& record);  // NLINDEX_RECORD_SIZE bytes
void nlindex_record_encode(const NlIndexRecord& record, unsigned char* p);

// Opens "twnodelist.index" in g_cfg.nodelist_path and loads it. 1 on success; on failure copies the text of
// the error code (1 or 2; 1 also when memory runs out, which sets the out-of-memory flag) into error, cut to
// size-1 characters, and returns 0.
[[nodiscard]] int twnl_open(char* error, std::size_t size);
// Drops the loaded index; lookups then answer "not found" with code 1.
void twnl_close();
// Exact matches of zone, net, node and point: a zone of 0 is an ordinary value here.
int twnl_node_exists(const NodeAddr& address);
long twnl_hub_of(const NodeAddr& address);     // -1 when not listed
long twnl_region_of(const NodeAddr& address);  // -1 when not listed

// What a sysop should hear about the index in dir before a run: that it is missing or damaged, or older than
// a nodelist file it was compiled from.
std::vector<std::string> twnl_index_warnings(const std::string& dir);

int nlindex_error_code();
// The text of the last error code; empty for 0.
const char* nlindex_error_text();

}  // namespace tw
