// twnlcomp: compiles nodelist and pointlist files into the "twnodelist.index" that Tarnwick reads from its
// nodelist directory. Exit codes: 0 the index was written (bad lines are reported and skipped), 1 a file could
// not be read or the index not written (the old index stays), 2 a usage error.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/node_addr.h"
#include "base/text.h"
#include "nodelist/nodelist_compiler.h"
#include "nodelist/twnl_index.h"

namespace tw {
namespace {

void print_usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: twnlcomp [-o <nodelist dir>] [-z <zone>] <nodelist file> [more files...]\n"
               "\n"
               "Compiles nodelist and pointlist files into %s in the nodelist directory\n"
               "(default: the current directory), one group per file, in the order given.\n"
               "The files must lie inside the nodelist directory; the index names them\n"
               "relative to it.\n"
               "\n"
               "  -o <dir>   the nodelist directory, as in the NODELIST line of tarnwick.cfg\n"
               "  -z <zone>  the zone of files that start without a Zone line (nodelist segments)\n"
               "  -h         this text\n"
               "\n"
               "Exit code 0 when the index was written; bad lines are reported and skipped.\n",
               NLINDEX_FILE_NAME);
}

int usage_error(const char* text) {
  std::fprintf(stderr, "twnlcomp: %s\n", text);
  print_usage(stderr);
  return 2;
}

// The arguments are all read before any work starts, then the files are compiled in memory, and
// the index is written once at the end. That is why an early return leaves the old index as it
// was.
int compile(int argc, char** argv) {
  if (argc < 2) {
    print_usage(stderr);
    return 2;
  }
  std::string dir = ".";
  // 0 stands for no -z given; the option itself refuses 0, so the two cannot be confused.
  std::uint16_t zone = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      print_usage(stdout);
      return 0;
    }
    if (std::strcmp(arg, "-o") == 0 || std::strcmp(arg, "-z") == 0) {
      if (i + 1 >= argc) return usage_error(str_printf("%s needs a value", arg).c_str());
      // Takes the next argument whatever it looks like: after -o, a following -z is the directory.
      // A repeated option replaces the earlier value, and a -o behind the file names still applies
      // to them.
      const char* value = argv[++i];
      if (arg[1] == 'o') {
        dir = value;
        if (dir.empty()) return usage_error("the nodelist directory must not be empty");
        continue;
      }
      unsigned long long z = 0;
      // The number must span the whole value, so 2x is refused, and it must lie in 1 to 65535,
      // which the cast below keeps intact.
      if (parse_decimal(value, 0xFFFF + 1ULL, z) != std::strlen(value) || z == 0 || z > 0xFFFF)
        return usage_error(str_printf("bad zone \"%s\"", value).c_str());
      zone = static_cast<std::uint16_t>(z);
      continue;
    }
    // A lone "-" counts as a file name. A file whose name starts with a dash has to be given as
    // ./-name.
    if (arg[0] == '-' && arg[1] != '\0') return usage_error(str_printf("unknown option %s", arg).c_str());
    files.push_back(arg);
  }
  if (files.empty()) return usage_error("no nodelist file given");

  NodelistCompiler compiler(zone);
  // The order matters for lookups: the index is searched group by group and the first match wins,
  // so an address in two files is answered from the file named first.
  for (const std::string& file : files) {
    std::string name;
    if (!nodelist_group_name(dir, file, name)) {
      std::fprintf(stderr, "twnlcomp: %s is not inside the nodelist directory %s\n", file.c_str(), dir.c_str());
      return 1;
    }
    std::string text, error;
    if (!nodelist_read_file(file, text, error)) {
      std::fprintf(stderr, "twnlcomp: %s\n", error.c_str());
      return 1;
    }
    if (!compiler.add_file(name, text)) {
      std::fprintf(stderr, "twnlcomp: the name %s is longer than the index's %zu characters\n", name.c_str(),
                   NLINDEX_NAME_SIZE - 1);
      return 1;
    }
  }
  // Printed before the write, so that bad lines are shown even when the write fails; they do not
  // change the exit code.
  for (const NodelistProblem& p : compiler.problems())
    std::fprintf(stderr, "%s:%lu: %s; line skipped\n", p.file.c_str(), p.line, p.text.c_str());

  const std::string index = path_join(dir, NLINDEX_FILE_NAME);
  if (!nlindex_write(index, compiler.groups())) {
    // The system error has to be read at once, before another call can replace it.
    std::fprintf(stderr, "twnlcomp: failed to write %s: %s\n", index.c_str(), os_error_text(last_os_error()));
    return 1;
  }
  const auto plural = [](std::size_t n) { return n == 1 ? "" : "s"; };
  std::printf("%s: %zu node%s and %zu point%s from %zu file%s", index.c_str(), compiler.node_count(),
              plural(compiler.node_count()), compiler.point_count(), plural(compiler.point_count()), files.size(),
              plural(files.size()));
  const std::size_t bad = compiler.problems().size();
  if (bad != 0) std::printf(", %zu bad line%s skipped", bad, plural(bad));
  std::printf("\n");
  return 0;
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
  try {
    // Uncaught, bad_alloc would end the program through std::terminate instead of with exit code
    // 1.
    return tw::compile(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "twnlcomp: out of memory\n");
    return 1;
  }
}
