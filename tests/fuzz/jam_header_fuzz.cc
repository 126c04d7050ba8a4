// Feeds arbitrary bytes to the JAM header reader as the .jdx, .jdt and .jhr files of one base, reads every
// message as a scan would and turns it into a MailMessage. Input: flags byte (bit 0: put a valid base header in
// front of the .jhr part; bit 1: read as a netmail area), two bytes of .jdx length, the .jdx, two bytes of .jdt length,
// the .jdt, the rest .jhr.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "mb/jam_convert.h"
#include "mb/jam_files.h"
#include "message/message.h"
#include "platform/platform.h"

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::string take(std::size_t n) {
    if (n > size) n = size;
    std::string out(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return out;
  }
  std::size_t take16() {
    const std::string b = take(2);
    return b.size() < 2 ? 0 : static_cast<unsigned char>(b[0]) | static_cast<unsigned char>(b[1]) << 8;
  }
};

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

const std::string& base_path() {
  static const std::string path = [] {
    std::string dir;
    if (tw::platform().make_temp_dir("/tmp", "jamfuzz-", dir) != 0) std::abort();
    return dir + "/area";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool once = [] {
    tw::config_init(tw::g_cfg);
    tw::g_cfg.log_level = 0;
    tw::log_set_console(false);
    return true;
  }();
  (void)once;
  Input in{data, size};
  const std::string flags = in.take(1);
  const std::string jdx = in.take(in.take16());
  const std::string jdt = in.take(in.take16());
  std::string jhr = in.take(in.size);
  if (!flags.empty() && (flags[0] & 1)) {
    tw::JamBaseHeader header;
    header.base_msg_num = 1;
    std::string raw(tw::JAM_BASE_HEADER_SIZE, '\0');
    tw::jam_encode_base_header(header, reinterpret_cast<unsigned char*>(raw.data()));
    jhr = raw + jhr;
  }
  const std::string& path = base_path();
  write(path + ".jhr", jhr);
  write(path + ".jdx", jdx);
  write(path + ".jdt", jdt);
  write(path + ".jlr", "");

  tw::JamBasePtr base;
  if (tw::jam_open(path, base) != tw::JAM_OK) return 0;
  std::uint32_t count = 0;
  if (tw::jam_message_count(*base, count) != tw::JAM_OK) return 0;
  // The windowed scan of the linking pass must agree with single reads, record by record.
  std::vector<tw::JamIndexRecord> index;
  if (tw::jam_read_index(*base, index) == tw::JAM_OK) {
    tw::JamHeaderScan scan(*base);
    for (const tw::JamIndexRecord& r : index) {
      tw::JamMsgHeader one, many;
      const int rc = tw::jam_read_header_at(*base, r, one, nullptr);
      if (scan.read(r, many) != rc) __builtin_trap();
      if (rc == tw::JAM_OK && (one.message_number != many.message_number || one.reply_crc != many.reply_crc))
        __builtin_trap();
    }
  }
  tw::AreaEntry area;
  tw::copy_bounded(area.tag, "FUZZ");
  area.kind = (flags.size() && (flags[0] & 2)) ? tw::AREA_NETMAIL : tw::AREA_ECHOMAIL;
  for (std::uint32_t pos = 0; pos < count && pos < 64; ++pos) {
    tw::JamMsgHeader header;
    tw::JamSubfields subfields;
    if (tw::jam_read_header(*base, pos, header, &subfields) != tw::JAM_OK) continue;
    // A header read whole accounts for every byte of its subfield area.
    std::uint64_t total = 0;
    for (const tw::JamSubfield& sf : subfields) total += tw::JAM_SUBFIELD_HEAD_SIZE + sf.data.size();
    if (total != header.subfield_len) __builtin_trap();
    std::string text;
    if (tw::jam_read_text(*base, header.text_offset, header.text_length, text) != tw::JAM_OK) continue;
    if (text.size() != header.text_length) __builtin_trap();
    tw::MailMessagePtr m = tw::msg_new();
    std::uint16_t full = 0;
    tw::jam_fill_message(header, subfields, text, area, *m, full);
    // What was read must store again.
    tw::JamMsgHeader again;
    tw::JamSubfields again_subfields;
    std::string again_text;
    if (!tw::jam_build_message(*m, again, again_subfields, again_text)) __builtin_trap();
  }
  return 0;
}
