#include "config/config_check.h"

#include "base/text.h"

namespace tw {

int config_check(Config& config, std::string&) {
  if (!config.temp_dir[0]) copy_bounded(config.temp_dir, config.inbound);
  if (!config.create_pkt_dir[0]) copy_bounded(config.create_pkt_dir, config.outbound);
  if (!config.packet_dir[0]) copy_bounded(config.packet_dir, config.outbound);
  return 1;
}

}  // namespace tw
