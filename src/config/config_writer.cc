#include "config/config_writer.h"

namespace tw {

// Nothing changes the configuration at run time yet.
int config_write(Config& config, std::string&) {
  config.changed = 0;
  return 1;
}

}  // namespace tw
