// The command line: a fixed table of keywords, matched ignoring case.
#pragma once

#include <cstdint>

namespace tw {

constexpr std::int16_t ARG_END = 0;
constexpr std::int16_t ARG_STRING = 1;
constexpr std::int16_t ARG_SWITCH = 2;
constexpr std::uint16_t ARG_KEYWORD_OPTIONAL = 1;
constexpr std::uint16_t ARG_MANDATORY = 2;
// The value may be left out: given as the last word or followed by another keyword, the entry gets
// ARG_ANY_VALUE instead, and that next word is read as the keyword it is.
constexpr std::uint16_t ARG_VALUE_OPTIONAL = 4;
constexpr const char* ARG_ANY_VALUE = "*";

struct ArgSpec {
  std::int16_t type;
  const char* keyword;  // may be null: then only a positional word fills it
  std::uint16_t flags;
  const char* value;  // the word after the keyword, "1" for a switch; null until given
};

// Indexes into the program's table.
enum ArgIndex {
  ARG_SCAN,
  ARG_TOSS,
  ARG_TOSSFILE,
  ARG_TOSSDIR,
  ARG_SCANAREA,
  ARG_SCANLIST,
  ARG_RESCAN,
  ARG_RESCANNODE,
  ARG_RESCANMAX,
  ARG_SENDQUERY,
  ARG_SENDLIST,
  ARG_SENDUNLINKED,
  ARG_SENDHELP,
  ARG_SENDINFO,
  ARG_REMOVE,
  ARG_PURGE,
  ARG_SETTINGS,
  ARG_VERSION,
  ARG_LOCK,
  ARG_UNLOCK,
  ARG_NOSECURITY,
  ARG_COUNT
};

// The table in help order, ended by an ARG_END entry; values are cleared by reset_arg_table.
ArgSpec* arg_table();
void reset_arg_table();

// 1 when the words were accepted, else 0 after printing the reason.
int parse_command_line(ArgSpec* table, int count, char** words);
void print_command_help(const ArgSpec* table);
// The --help text: a usage line, the keyword table and where the manual pages are.
void print_usage();

}  // namespace tw
