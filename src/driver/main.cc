/*
 * Runs the driver; an escaped std::bad_alloc leaves through program_exit with code 10.
 */
#include <cstdio>
#include <new>

#include "base/process_state.h"
#include "driver/driver.h"

int main(int argc, char** argv) {
  try {
    tw::tarnwick_main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::printf("Out of memory\n");
    tw::program_exit(10);
  }
}
