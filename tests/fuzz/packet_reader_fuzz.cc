// Feeds arbitrary bytes to read_packet as an inbound packet: whatever the file holds, the reader must neither
// crash, read or write out of bounds, nor hang, and the file must end up read or set aside.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "message/message.h"
#include "toss/packet_reader.h"

namespace {

struct Setup {
  std::string dir;
  std::string packet;
  std::string bad;
  Setup() {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    dir = std::string(base) + "/tw-fuzz-XXXXXX";
    if (!mkdtemp(dir.data())) std::abort();
    std::filesystem::create_directory(dir + "/in");
    packet = dir + "/0000abcd.pkt";
    bad = dir + "/in/0000abcd.pkt.bad";
    tw::config_init(tw::g_cfg);
    tw::g_cfg.log_level = 0;  // nothing reaches the console or a file
    tw::copy_bounded(tw::g_cfg.inbound, dir + "/in");
    tw::AkaEntry& aka = tw::g_cfg.akas.append();
    aka.address = {2, 5020, 2, 0};
    tw::NodeEntry& node = tw::g_cfg.nodes.append();
    node.address = {2, 5020, 1, 0};
    tw::copy_bounded(node.packet_password, "Secret");
    tw::log_set_console(false);
  }
  ~Setup() { std::filesystem::remove_all(dir); }
};

}  // namespace

volatile std::size_t fuzz_sink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  {
    std::ofstream out(setup.packet, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tw::reset_process_flags();
  tw::DirEntry entry;
  tw::copy_bounded(entry.name, "0000abcd.pkt");
  entry.size = size;
  std::size_t seen = 0;
  static_cast<void>(tw::read_packet(setup.packet, entry, 0, [&seen](tw::MailMessage& m) {
    // Look at everything the reader filled, as the dispatcher would.
    seen += tw::msg_text_size(m) + tw::seenby_format(m.seenby).size() + tw::path_format(m.path).size();
    seen += std::char_traits<char>::length(m.area) + std::char_traits<char>::length(m.subject);
    return 1;
  }));
  std::remove(setup.packet.c_str());
  std::remove(setup.bad.c_str());
  fuzz_sink = seen;  // keeps the work above from being optimised away
  return 0;
}
