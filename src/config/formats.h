// The messagebase and nodelist formats are built above the configuration (their tables live in mb/ and
// nodelist/), yet the configuration names them. The modules that hold the tables register their lookups here
// when the program starts; the reader resolves format names through them and the writer prints the names.
#pragma once

namespace tw {

struct MessagebaseFormat;
struct NodelistFormat;

struct FormatLookups {
  const MessagebaseFormat* (*find_messagebase)(const char* name) = nullptr;  // ignoring case; null when unknown
  const char* (*messagebase_name)(const MessagebaseFormat& format) = nullptr;
  const NodelistFormat* (*find_nodelist)(const char* name) = nullptr;  // ignoring case; null when unknown
};

// The lookups of this process, filled by mb/messagebase.cc and nodelist/nodelist.cc.
FormatLookups& format_lookups();

// Through the registered lookups; a lookup that nobody registered finds nothing.
const MessagebaseFormat* find_messagebase_format(const char* name);
const char* messagebase_format_name(const MessagebaseFormat& format);
const NodelistFormat* find_nodelist_format(const char* name);

}  // namespace tw
