// Packet bytes written out by hand for the tests, so that no test shares the codec's idea of the layout.
#pragma once

#include <cstddef>
#include <string>

namespace tw {

// Header bytes set by offset, so the test does not share the decoder's idea of the layout.
struct RawHeader {
  unsigned char b[58] = {};
  RawHeader& word(int offset, unsigned v) {
    b[offset] = static_cast<unsigned char>(v & 0xFF);
    b[offset + 1] = static_cast<unsigned char>(v >> 8 & 0xFF);
    return *this;
  }
  RawHeader& bytes(int offset, const std::string& s) {
    for (std::size_t i = 0; i < s.size() && offset + i < sizeof b; ++i)
      b[offset + i] = static_cast<unsigned char>(s[i]);
    return *this;
  }
  std::string str() const { return std::string(reinterpret_cast<const char*>(b), sizeof b); }
};

// A Type-2+ header from 2:5020/1 to 2:5020/2, made on 5 Mar 2026 at 13:05:09.
inline RawHeader type2plus() {
  RawHeader h;
  h.word(0, 1).word(2, 2).word(4, 2026).word(6, 2).word(8, 5).word(10, 13).word(12, 5).word(14, 9);
  h.word(18, 2).word(20, 5020).word(22, 5020);  // type, orig net, dest net
  h.word(34, 2).word(36, 2);                    // zones, first copy
  h.word(40, 0x0100).word(44, 1);               // capability word and its byte-swapped copy
  h.word(46, 2).word(48, 2);                    // zones
  return h;
}

// The same header without a valid capability word: a plain Type-2 header.
inline RawHeader plain() { return type2plus().word(40, 0x0001).word(44, 0); }

inline std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; }

struct Packed {
  unsigned orig_node = 1, dest_node = 2, orig_net = 5020, dest_net = 5020, attributes = 0, cost = 0;
  std::string date = "05 Mar 26  13:05:09", to = "All", from = "Sysop", subject = "Hello";
  std::string text = "AREA:ECHO\rHello\r";
  std::string str() const {
    return le16(2) + le16(orig_node) + le16(dest_node) + le16(orig_net) + le16(dest_net) + le16(attributes) +
           le16(cost) + date + '\0' + to + '\0' + from + '\0' + subject + '\0' + text + '\0';
  }
};

}  // namespace tw
