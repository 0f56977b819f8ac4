#include <csignal>

#include "cli/cli.h"

int main(int argc, char** argv) {
  // Past a file-size limit a write must fail like a full disk, so that the command reports it
  // and removes its temporaries, instead of the process being killed half-way.
  std::signal(SIGXFSZ, SIG_IGN);
  return krv_main(argc, argv);
}
