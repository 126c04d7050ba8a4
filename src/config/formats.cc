/*
 * Keeps one process-wide set of lookup function pointers, created on first use, and sends each
 * name query through it; an unset pointer yields null, or an empty string for a format's name.
 */
#include "config/formats.h"

namespace tw {

FormatLookups& format_lookups() {
  static FormatLookups lookups;
  return lookups;
}

const MessagebaseFormat* find_messagebase_format(const char* name) {
  const FormatLookups& l = format_lookups();
  return l.find_messagebase ? l.find_messagebase(name) : nullptr;
}

const char* messagebase_format_name(const MessagebaseFormat& format) {
  const FormatLookups& l = format_lookups();
  return l.messagebase_name ? l.messagebase_name(format) : "";
}

const NodelistFormat* find_nodelist_format(const char* name) {
  const FormatLookups& l = format_lookups();
  return l.find_nodelist ? l.find_nodelist(name) : nullptr;
}

}  // namespace tw
