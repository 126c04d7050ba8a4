#include "config/config_reader.h"

#include "base/buf_file.h"
#include "base/text.h"

namespace tw {
namespace {

// Words separated by blanks; a quoted word may hold blanks.
std::string next_word(const std::string& line, std::size_t& pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  std::string word;
  if (pos < line.size() && line[pos] == '"') {
    ++pos;
    while (pos < line.size() && line[pos] != '"') word += line[pos++];
    if (pos < line.size()) ++pos;
    return word;
  }
  while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') word += line[pos++];
  return word;
}

}  // namespace

// A small reader of the settings the driver needs: the log, the log level and the directories.
int config_read(const std::string& path, Config& config, int& code, long& line_no, std::string& message) {
  config.changed = 0;
  copy_bounded(config.config_path, path);
  line_no = 0;
  BufFilePtr file = bf_open(path, FILE_MODE_READ);
  if (!file) {
    code = CONFIG_ERR_OPEN;
    return 0;
  }
  char buf[4000];
  while (bf_gets(*file, buf, sizeof buf) > 0) {
    ++line_no;
    std::string line = buf;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::size_t pos = 0;
    const std::string keyword = next_word(line, pos);
    if (keyword.empty() || keyword[0] == ';') continue;
    const std::string arg = next_word(line, pos);
    struct {
      const char* word;
      char* field;
      std::size_t size;
    } const paths[] = {
        {"LOGFILE", config.log_file, sizeof config.log_file},
        {"INBOUND", config.inbound, sizeof config.inbound},
        {"OUTBOUND", config.outbound, sizeof config.outbound},
        {"TEMPDIR", config.temp_dir, sizeof config.temp_dir},
        {"CREATEPKTDIR", config.create_pkt_dir, sizeof config.create_pkt_dir},
        {"PACKETDIR", config.packet_dir, sizeof config.packet_dir},
        {"STATSFILE", config.stats_file, sizeof config.stats_file},
        {"DUPEFILE", config.dupe_file, sizeof config.dupe_file},
    };
    bool known = false;
    for (const auto& p : paths) {
      if (str_ieq(keyword, p.word)) {
        copy_bounded(p.field, arg, p.size);
        known = true;
      }
    }
    if (str_ieq(keyword, "LOGLEVEL")) {
      unsigned long long level = 0;
      parse_decimal(arg, 1000, level);
      if (level < 1 || level > 6) {
        code = CONFIG_ERR_SYNTAX;
        message = str_printf("Invalid loglevel \"%s\" (1-6 allowed)", arg.c_str());
        return 0;
      }
      config.log_level = static_cast<int>(level);
      known = true;
    }
    if (!known) {
      code = CONFIG_ERR_SYNTAX;
      message = str_printf("Unknown keyword \"%s\"", keyword.c_str());
      return 0;
    }
  }
  return 1;
}

}  // namespace tw
