// The update archive check on any bytes, read from a memory file as it reads
// a package on disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "base/core/app_error.h"
#include "base/core/fd_io.h"
#include "updater/archive_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0 || !mb::writeAll(fd, std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  try {
    for (const mb::updater::ArchiveEntry& entry : mb::updater::validateArchive(fd)) {
      // What passes lies wholly inside the file.
      if (entry.dataOffset > size || size - entry.dataOffset < entry.compressedSize) std::abort();
    }
  } catch (const mb::AppError&) {
  } catch (const std::system_error&) {
  }
  ::close(fd);
  return 0;
}
