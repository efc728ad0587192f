// Stand-in until the desktop shell lands: the app mode is not available.
#include <cstdio>

#include "app/ui/desktop_app.h"

namespace mb {

int runDesktopApp(const std::vector<std::string>&, const std::filesystem::path&) {
  std::fputs("The desktop window is not available in this build.\n", stderr);
  return 1;
}

}  // namespace mb
