// The command line of uac-emu: what the headset is (Shape), where its
// sound goes and comes from (AudioConfig), and how the program runs.
#pragma once

#include <string>

#include "audio_io.hpp"
#include "descriptors.hpp"

namespace uacemu {

struct Options {
  Shape shape;
  AudioConfig audio;
  double clock_ppm = 0;       // the packet clock runs this much faster (+) or slower (-) than CLOCK_MONOTONIC
  std::string clock_file;     // on SIGHUP, the ppm this file holds becomes the clock's; empty: none
  double report_clock_s = 0;  // print the packet clock every so many seconds; 0: never
  int rt_priority = 50;       // SCHED_FIFO priority; 0: normal scheduling
  std::string vhci_dir = "/sys/devices/platform/vhci_hcd.0";
  int port = -1;              // vhci port; -1: the first free one
  bool help = false;
};

// Fills `o` from argv.  Returns an error message, empty on success.
std::string parse_options(int argc, char** argv, Options& o);
std::string usage();

}  // namespace uacemu
