// Stand-in for the app's mode switch while the worker is not wired into it.
#include <csignal>
#include <string>

#include "assistant/worker.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::string(argv[1]) == "--llm-worker") mb::assistant::runWorker(argv[2]);
  return 0;
}
