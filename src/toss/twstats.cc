// twstats: shows the statistics file that Tarnwick keeps (STATSFILE) as a table, or as JSON with --json. Exit
// codes: 0 the file was shown, 1 it could not be read or is not a sound statistics file, 2 a usage error.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/files.h"
#include "base/version.h"
#include "toss/stats.h"
#include "toss/stats_report.h"

namespace tw {
namespace {

void print_usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: twstats [--json] <statistics file>\n"
               "\n"
               "Shows the statistics file of Tarnwick (its STATSFILE): for every area the\n"
               "messages, duplicates, the messages of each of the last eight days and the\n"
               "average per day; for every node the netmail and echomail received and sent,\n"
               "in messages and bytes, and the duplicates received. The busiest come first.\n"
               "\n"
               "  --json          the same as JSON\n"
               "  -h, --help      this text\n"
               "  -V, --version   the version\n"
               "\n"
               "Exit code 0 when the file was shown, 1 when it could not be read or is\n"
               "damaged or not a statistics file, 2 for a usage error.\n");
}

// Message and usage go to stderr, leaving stdout free of anything a consumer of the report might
// parse. The result is the exit code.
int usage_error(const char* text) {
  std::fprintf(stderr, "twstats: %s\n", text);
  print_usage(stderr);
  return 2;
}

// Arguments are handled from left to right and the first decisive one wins: "a --help" prints the
// help, but "a b --help" is a usage error because b is met first.
int show(int argc, char** argv) {
  bool json = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      print_usage(stdout);
      return 0;
    }
    if (std::strcmp(arg, "-V") == 0 || std::strcmp(arg, "--version") == 0) {
      std::printf("twstats (%s) %s\n", PROGRAM_NAME, PROGRAM_VERSION);
      return 0;
    }
    if (std::strcmp(arg, "--json") == 0) {
      json = true;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      return usage_error((std::string("unknown option ") + arg).c_str());
    } else if (path) {
      return usage_error("only one statistics file can be shown");
    } else {
      // A lone "-" ends up here too and is used as a path.
      path = arg;
    }
  }
  if (!path) return usage_error("no statistics file given");

  StatsFile file;
  const int result = stats_read(path, file);
  if (result == STATS_READ_NO_FILE) {
    // The OS error is fetched right after the read, before another call can replace it.
    std::fprintf(stderr, "twstats: cannot open %s: %s\n", path, os_error_text(last_os_error()));
    return 1;
  }
  if (result == STATS_READ_FOREIGN) {
    std::fprintf(stderr, "twstats: %s is not a Tarnwick statistics file\n", path);
    return 1;
  }
  // A result that passed both tests above is not enough, since a failed or truncated read is
  // reported only through these fields. The I/O error goes first, as its cause says more than the
  // damage text.
  if (file.io_error) {
    std::fprintf(stderr, "twstats: reading %s failed: %s\n", path, os_error_text(file.io_error));
    return 1;
  }
  // Nothing is shown of a damaged file, even if some records were read whole.
  if (!file.damage.empty()) {
    std::fprintf(stderr, "twstats: %s is damaged: %s\n", path, file.damage.c_str());
    return 1;
  }
  const std::string report = json ? stats_report_json(file) : stats_report_text(file);
  std::fwrite(report.data(), 1, report.size(), stdout);
  // Flushing here lets an output error, such as a full disk, reach the exit code instead of
  // passing unnoticed when the process ends.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
  // Reading the file and building the report both allocate, so running out of memory in either
  // ends with a message and exit code 1.
  try {
    return tw::show(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "twstats: out of memory\n");
    return 1;
  }
}
