/*
 * Walks to a private directory one path component at a time, keeps its descriptor, and reads or
 * replaces a single named file relative to it. The constructor settles the location and checks the
 * directory. read() and write() then work through directory_ without resolving the path again, so
 * renaming a parent folder later does not redirect them. A refusal or system error is thrown as
 * AppError with a fixed sentence.
 */
#include "helper/fair_use_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/core/app_error.h"
#include "base/core/fd_io.h"
#include "base/core/uuid.h"

namespace mb::helper {
namespace {

// The ledger file is read only up to this size (see FairUseLedger::load).
constexpr std::size_t kMaxLedgerFileBytes = 2000000;
// Path components of this many bytes or more are refused.
constexpr std::size_t kMaxComponentBytes = 128;
// Used both to create folders and as the exact mode demanded of the storage directory, so changing
// it makes existing directories fail the check.
constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr int kDirectoryOpen = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// A FIFO or a terminal planted at the ledger's name must neither block the
// helper nor become its terminal before the type check refuses it.
constexpr int kFileOpen = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

constexpr const char* kInaccessible = "The fair-use path contains an inaccessible directory or symbolic link.";

[[noreturn]] void fail(const char* sentence) { throw AppError(sentence); }

// Keeps a name to one step below the directory it is resolved against. A NUL is refused because
// c_str() would end there and the kernel would see a shorter name. 127 bytes pass, 128 do not.
bool safeComponent(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.size() < kMaxComponentBytes &&
         text.find('\0') == std::string_view::npos && text.find('/') == std::string_view::npos;
}

// Empty pieces are dropped: "/var//lib/" gives "var" and "lib", and "/" gives nothing. "." and
// ".." are kept for the caller to refuse.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) out.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

FairUseDirectory::FairUseDirectory(const std::string& parent, const std::string& subdirectory,
                                   const std::string& name, bool requireRoot, const std::string& anchor) {
  if (!parent.starts_with("/") || (!anchor.empty() && !anchor.starts_with("/"))) {
    fail("Invalid fair-use ledger location.");
  }
  if (!safeComponent(subdirectory) || !safeComponent(name) || subdirectory == name) {
    fail("Invalid fair-use ledger location.");
  }
  std::vector<std::string> walk = components(parent);
  const std::vector<std::string> start = components(anchor);
  // Whole components are compared, so "/var/li" is no prefix of "/var/lib". The size test comes
  // first because std::equal would otherwise read past the end of walk.
  if (start.size() > walk.size() || !std::equal(start.begin(), start.end(), walk.begin())) {
    fail("Invalid fair-use ledger location.");
  }
  walk.erase(walk.begin(), walk.begin() + static_cast<std::ptrdiff_t>(start.size()));

  UniqueFd current(::open(anchor.empty() ? "/" : anchor.c_str(), kDirectoryOpen));
  struct stat st {};
  if (!current || ::fstat(current.get(), &st) != 0) fail("Cannot open the fair-use directory.");
  // O_NOFOLLOW covers only the last component of a path, so each folder is opened separately,
  // relative to the one before it.
  for (const std::string& component : walk) {
    if (!safeComponent(component)) fail("Invalid fair-use ledger location.");
    UniqueFd next(::openat(current.get(), component.c_str(), kDirectoryOpen));
    if (!next) {
      // A symbolic link or a file in the path is refused; only a missing
      // folder is created.
      if (errno != ENOENT) fail(kInaccessible);
      if (::mkdirat(current.get(), component.c_str(), kPrivateMode) != 0) fail("Cannot create fair-use storage.");
      next.reset(::openat(current.get(), component.c_str(), kDirectoryOpen));
      if (!next) fail(kInaccessible);
    }
    current = std::move(next);
  }

  // EEXIST is the normal case once the directory has been made; what holds the name is checked
  // after opening it.
  if (::mkdirat(current.get(), subdirectory.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
    fail("Cannot create fair-use storage.");
  }
  if (::fsync(current.get()) != 0) fail("Cannot sync fair-use storage.");
  UniqueFd directory(::openat(current.get(), subdirectory.c_str(), kDirectoryOpen));
  if (!directory) fail("Cannot open fair-use storage.");
  current.reset();
  // The mask includes the setuid, setgid and sticky bits, so 02700 is refused just like 0755. A
  // wrong mode is not repaired.
  if (::fstat(directory.get(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != kPrivateMode ||
      (requireRoot && st.st_uid != 0)) {
    fail("Fair-use storage is not a private directory.");
  }
  directory_ = std::move(directory);
  name_ = name;
}

std::optional<std::string> FairUseDirectory::read() const {
  UniqueFd file(::openat(directory_.get(), name_.c_str(), kFileOpen));
  if (!file) {
    if (errno == ENOENT) return std::nullopt;
    fail("Cannot open the fair-use ledger.");
  }
  struct stat st {};
  // The checks use the open descriptor, so they describe the very file that is read. A link count
  // other than one means the file has another name or none.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) > kMaxLedgerFileBytes) {
    fail("Unsafe fair-use ledger.");
  }
  // An empty file gives an empty string, distinct from the nullopt of a missing one.
  if (st.st_size == 0) return std::string();
  std::optional<std::string> bytes = readExactly(file.get(), static_cast<std::size_t>(st.st_size));
  if (!bytes) fail("Cannot read the fair-use ledger.");
  return bytes;
}

void FairUseDirectory::write(std::string_view data) const {
  const std::string temporary = "." + name_ + "." + randomUuid() + ".tmp";
  // The added dots, UUID and suffix count towards the length limit, so a long name the constructor
  // accepted can still be refused here.
  if (!safeComponent(temporary)) fail("Cannot create a fair-use checkpoint.");
  UniqueFd file(::openat(directory_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
  if (!file) fail("Cannot create a fair-use checkpoint.");
  // Data is synced before the rename so that the final name does not reach unwritten content after
  // a crash; the directory sync then makes the rename durable. If only that last sync fails, the
  // new file is already in place although write() throws.
  const char* failure = nullptr;
  if (!writeAll(file.get(), data)) {
    failure = "Cannot write a fair-use checkpoint.";
  } else if (::fsync(file.get()) != 0 ||
             ::renameat(directory_.get(), temporary.c_str(), directory_.get(), name_.c_str()) != 0 ||
             ::fsync(directory_.get()) != 0) {
    failure = "Cannot commit the fair-use ledger.";
  }
  file.reset();
  if (failure != nullptr) {
    ::unlinkat(directory_.get(), temporary.c_str(), 0);
    fail(failure);
  }
}

}  // namespace mb::helper
