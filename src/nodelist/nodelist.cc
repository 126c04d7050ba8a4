#include "nodelist/nodelist.h"

#include "base/text.h"

namespace tw {
namespace {

const NodelistFormat FORMATS[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const NodelistFormat* nodelist_formats() { return FORMATS; }

const NodelistFormat* nodelist_find_format(const char* name) {
  for (const NodelistFormat* f = FORMATS; f->name; ++f) {
    if (str_ieq(f->name, name)) return f;
  }
  return nullptr;
}

}  // namespace tw
