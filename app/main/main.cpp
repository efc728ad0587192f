#include <csignal>
#include <string>
#include <vector>

#include "app/program.h"

int main(int argc, char** argv) {
  // A child that exits early must not kill us through a broken pipe; every
  // write checks EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv, argv + argc);
  return mb::Program::main(std::move(arguments));
}
