#include "app/program.h"

namespace mb {

ProcessMode selectMode(const std::vector<std::string>&) { return AppMode{}; }

int Program::main(std::vector<std::string>) { return 0; }

}  // namespace mb
