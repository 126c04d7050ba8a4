// The nodelist that the nodelist and netmail benchmarks compile: zone 2 with 30 regions of 10 nets each, every
// net a host, 4 hubs and 95 ordinary nodes (30,000 nodes with the hosts).
#pragma once

#include <string>

#include "base/text.h"

namespace tw {

constexpr int BENCH_NETS = 300;
constexpr int BENCH_NODES_PER_NET = 99;

inline std::string make_bench_nodelist() {
  std::string text = ";A Benchmark nodelist\r\nZone,2,Zone,Somewhere,ZC,-Unpublished-,300,CM\r\n";
  for (int net = 0; net < BENCH_NETS; ++net) {
    if (net % 10 == 0) text += str_printf("Region,%d,Region,Somewhere,RC,-Unpublished-,300,CM\r\n", 10 + net / 10);
    text += str_printf("Host,%d,Net,Somewhere,Host,-Unpublished-,300,CM\r\n", 100 + net);
    for (int node = 1; node <= BENCH_NODES_PER_NET; ++node) {
      const char* keyword = node % 25 == 1 ? "Hub" : "";
      text += str_printf("%s,%d,Node,Somewhere,Sysop,-Unpublished-,300,CM\r\n", keyword, node);
    }
  }
  return text;
}

}  // namespace tw
