// A `zell` request address resolved against a small resources folder: it
// must resolve inside the folder or fail with one of the scheme's sentences.
#include <stdlib.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/core/app_error.h"
#include "app/web/scheme_resolver.h"

namespace {

// The served root is `ui`; `outside` lies next to it and is reachable through the symlink
// `ui/out`, so an input can try to leave the root by link as well as by dots.
std::filesystem::path makeRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zell-fuzz-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::filesystem::path base = ::mkdtemp(pattern.data());
  std::filesystem::create_directories(base / "ui/assets");
  std::filesystem::create_directories(base / "outside");
  std::ofstream(base / "ui/index.html") << "x";
  std::ofstream(base / "ui/assets/app.js") << "x";
  std::ofstream(base / "outside/secret") << "x";
  std::filesystem::create_symlink(base / "outside", base / "ui/out");
  // Static, because a handler given to atexit cannot capture; it removes the parent folder, not
  // just `ui`.
  static const std::filesystem::path made = base;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  return std::filesystem::canonical(base / "ui");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path root = makeRoot();
  const std::string url(reinterpret_cast<const char*>(data), size);
  try {
    mb::web::Resource resource = mb::web::resolveResource(root, url);
    const std::string file = resource.file.string();
    // The slash is part of the comparison: with root `/t/ui`, a file under `/t/ui2` fails, and so
    // does the root itself.
    if (file.compare(0, root.string().size() + 1, root.string() + "/") != 0) __builtin_trap();
    if (!mb::web::isInterfaceUrl(url)) __builtin_trap();
  } catch (const mb::AppError& e) {
    if (e.message() != "Invalid local resource." && e.message() != "Local resource not found.") __builtin_trap();
  }
  (void)mb::web::percentDecode(url);
  return 0;
}
