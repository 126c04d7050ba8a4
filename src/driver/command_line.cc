/*
 * Matches the program's words against a keyword table and stores the results in that same table,
 * where callers read them through arg_table(). Stored values are pointers to the caller's words or
 * to fixed literals, not copies, so the words must outlive their use. Parsing does not clear
 * earlier values; reset_arg_table has to run before a second parse of the same table.
 */
#include "driver/command_line.h"

#include <cstdio>

#include "base/text.h"

namespace tw {
namespace {

// The order must match ArgIndex, because callers index the table with it: ARG_PURGE is 15, the
// sixteenth entry here. The ARG_END entry stops the loops over the table and has to stay last.
ArgSpec g_table[] = {
    {ARG_SWITCH, "SCAN", 0, nullptr},       {ARG_SWITCH, "TOSS", 0, nullptr},
    {ARG_STRING, "TOSSFILE", 0, nullptr},   {ARG_STRING, "TOSSDIR", 0, nullptr},
    {ARG_STRING, "SCANAREA", 0, nullptr},   {ARG_STRING, "SCANLIST", 0, nullptr},
    {ARG_STRING, "RESCAN", 0, nullptr},     {ARG_STRING, "RESCANNODE", 0, nullptr},
    {ARG_STRING, "RESCANMAX", 0, nullptr},  {ARG_STRING, "SENDQUERY", 0, nullptr},
    {ARG_STRING, "SENDLIST", 0, nullptr},   {ARG_STRING, "SENDUNLINKED", 0, nullptr},
    {ARG_STRING, "SENDHELP", 0, nullptr},   {ARG_STRING, "SENDINFO", 0, nullptr},
    {ARG_STRING, "REMOVE", 0, nullptr},     {ARG_STRING, "PURGE", ARG_VALUE_OPTIONAL, nullptr},
    {ARG_STRING, "SETTINGS", 0, nullptr},   {ARG_SWITCH, "VERSION", 0, nullptr},
    {ARG_SWITCH, "LOCK", 0, nullptr},       {ARG_SWITCH, "UNLOCK", 0, nullptr},
    {ARG_SWITCH, "NOSECURITY", 0, nullptr}, {ARG_END, nullptr, 0, nullptr},
};

ArgSpec* find_keyword(ArgSpec* table, const char* word) {
  for (ArgSpec* a = table; a->type != ARG_END; ++a) {
    if (a->keyword && str_ieq(a->keyword, word)) return a;
  }
  return nullptr;
}

}  // namespace

ArgSpec* arg_table() { return g_table; }

void reset_arg_table() {
  for (ArgSpec* a = g_table; a->type != ARG_END; ++a) a->value = nullptr;
}

int parse_command_line(ArgSpec* table, int count, char** words) {
  // Starts at 1 because words[0] is the program's name.
  for (int i = 1; i < count; ++i) {
    const char* word = words[i];
    ArgSpec* entry = find_keyword(table, word);
    if (!entry) {
      // A word that is no keyword goes to the first entry that takes positional words and is still
      // empty, so several such words fill entries in table order. When none is left, the word is
      // refused.
      for (ArgSpec* a = table; a->type != ARG_END; ++a) {
        if ((!a->keyword || (a->flags & ARG_KEYWORD_OPTIONAL)) && !a->value) {
          a->value = word;
          entry = a;
          break;
        }
      }
      if (!entry) {
        std::printf("Unknown keyword %s\n", word);
        return 0;
      }
      continue;
    }
    if (entry->type == ARG_STRING) {
      // The count test comes first and keeps words[i + 1] within range. For PURGE SCAN the value
      // becomes "*" and i stays put, so the next round reads SCAN as a keyword.
      if ((entry->flags & ARG_VALUE_OPTIONAL) && (i + 1 >= count || find_keyword(table, words[i + 1]))) {
        entry->value = ARG_ANY_VALUE;
        continue;
      }
      if (i + 1 >= count) {
        std::printf("No argument for %s\n", entry->keyword);
        return 0;
      }
      // Stepping i past the value keeps it from being matched as a keyword: TOSSFILE SCAN stores
      // "SCAN" and leaves the SCAN switch unset.
      entry->value = words[++i];
    } else {
      entry->value = "1";
    }
  }
  // Checked only after the last word, since a later word may still fill a mandatory entry.
  for (ArgSpec* a = table; a->type != ARG_END; ++a) {
    if ((a->flags & ARG_MANDATORY) && !a->value) {
      std::printf("Mandatory argument %s not specified\n", a->keyword ? a->keyword : "");
      return 0;
    }
  }
  return 1;
}

void print_command_help(const ArgSpec* table) {
  std::printf("\nAvailable arguments:\n\n");
  for (const ArgSpec* a = table; a->type != ARG_END; ++a) {
    if (!a->keyword) continue;
    if (a->type == ARG_STRING) {
      const std::string kw =
          (a->flags & ARG_KEYWORD_OPTIONAL) ? str_printf("(%s)", a->keyword) : std::string(a->keyword);
      std::printf("%s %s%s\n", kw.c_str(), (a->flags & ARG_VALUE_OPTIONAL) ? "[<string>]" : "<string>",
                  (a->flags & ARG_MANDATORY) ? " [Mandatory]" : "");
    } else {
      std::printf("%s\n", a->keyword);
    }
  }
  std::printf("\n");
  std::printf("[Mandatory] means that the argument has to be specified. Parentheses around\n");
  std::printf("the keyword mean that the keyword itself does not have to be specified.\n\n");
}

void print_usage() {
  std::printf("Usage: tarnwick [KEYWORD [VALUE]]...\n");
  std::printf("       tarnwick --help | -h | --version | -V\n");
  std::printf("\nRuns the jobs the keywords ask for (TOSS SCAN, for example) on the configuration\n");
  std::printf("file named by SETTINGS, else by TWCONFIGFILE, else TARNWICK.CFG; without a job it\n");
  std::printf("reads and checks the configuration and warns of settings that cannot work.\n");
  print_command_help(g_table);
  std::printf("See tarnwick(1) and tarnwick.cfg(5).\n");
}

}  // namespace tw
