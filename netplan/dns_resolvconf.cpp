/*
 * Treats the resolver file as the only store: a read parses it afresh, and a change goes through
 * readFile, rewriteResolvConf and replaceFile, then a new read that confirmDns compares with the
 * request. No content is kept between calls, so an edit by another program shows up at the next
 * read. The text functions touch no files. The file methods open path_ with kSafeOpen and accept
 * only a regular file, so they fail if the path has become a symbolic link.
 */
#include "netplan/dns_resolvconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/core/app_error.h"
#include "base/core/fd_io.h"
#include "base/core/uuid.h"
#include "base/core/unique_fd.h"
#include "netplan/internal.h"
#include "netplan/route_model.h"
#include "netplan/tool_runner.h"

namespace mb::netplan {
namespace {

constexpr const char* kNscd = "/usr/sbin/nscd";

// The resolver's own rule: the keyword at the start of the line, then a blank.
bool isNameserverLine(std::string_view line) {
  constexpr std::string_view keyword = "nameserver";
  // The size test must precede the indexing, which would otherwise run past a bare "nameserver";
  // such a line counts as ordinary text.
  return line.starts_with(keyword) && line.size() > keyword.size() &&
         (line[keyword.size()] == ' ' || line[keyword.size()] == '\t');
}

std::string nameserverToken(std::string_view line) {
  std::string_view rest = line.substr(std::string_view("nameserver").size());
  std::size_t begin = rest.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  std::size_t end = rest.find_first_of(" \t\r", begin);
  return std::string(rest.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

// Exact inverse of split at '\n': no newline is added at the end, which is how untouched lines
// come back byte for byte.
std::string join(const std::vector<std::string>& pieces) {
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) text.push_back('\n');
    text += pieces[i];
  }
  return text;
}

[[noreturn]] void cannotRead() { throw AppError("Cannot read the DNS configuration file."); }
[[noreturn]] void cannotWrite() { throw AppError("Cannot write the DNS configuration file."); }

}  // namespace

std::vector<std::string> parseResolvConf(std::string_view text) {
  std::vector<std::string> servers;
  for (const std::string& line : split(text, '\n')) {
    if (!isNameserverLine(line)) continue;
    std::string server = nameserverToken(line);
    // The count is tested before the push, so 32 servers pass and the 33rd throws.
    if (!family(server) || servers.size() == kMaxDnsServers) throw AppError("Unexpected DNS configuration.");
    servers.push_back(std::move(server));
  }
  return servers;
}

std::string rewriteResolvConf(std::string_view text, const std::vector<std::string>& servers) {
  std::vector<std::string> replacement;
  for (const std::string& server : servers) replacement.push_back("nameserver " + server);
  std::vector<std::string> lines = split(text, '\n');
  std::vector<std::string> result;
  bool placed = false;
  for (std::string& line : lines) {
    if (!isNameserverLine(line)) {
      result.push_back(std::move(line));
    } else if (!placed) {
      result.insert(result.end(), replacement.begin(), replacement.end());
      placed = true;
    }
  }
  if (!placed && !replacement.empty()) {
    // Before the empty piece after a final newline, so the file still ends with one.
    auto at = !result.empty() && result.back().empty() ? result.end() - 1 : result.end();
    result.insert(at, replacement.begin(), replacement.end());
  }
  return join(result);
}

std::vector<std::string> ResolvConfDns::serviceNames(bool) { return {kResolvConfService}; }

bool ResolvConfDns::serviceActive(const std::string& name) { return name == kResolvConfService; }

std::vector<std::string> ResolvConfDns::dns(const std::string& name) {
  if (name != kResolvConfService) throw AppError("Unexpected DNS configuration.");
  return parseResolvConf(readFile());
}

void ResolvConfDns::setDNS(const std::vector<std::string>& servers, const std::string& name) {
  if (name != kResolvConfService) throw AppError("Unexpected DNS configuration.");
  replaceFile(rewriteResolvConf(readFile(), servers));
  // Reads the file again instead of relying on the write having succeeded. A mismatch throws with
  // the new content already in place.
  confirmDns(dns(name), servers);
}

void ResolvConfDns::flush() {
  if (::access(kNscd, X_OK) == 0) execute(kNscd, {"-i", "hosts"});
}

std::string ResolvConfDns::readFile() const {
  UniqueFd file(::open(path_.c_str(), O_RDONLY | kSafeOpen));
  struct stat st {};
  // The type is checked on the open descriptor, so the file that was checked is the one that is
  // read.
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) cannotRead();
  std::string text;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) cannotRead();
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
    // Checked after each chunk, so the text never exceeds the limit by more than one chunk;
    // exactly 65536 bytes still pass.
    if (text.size() > kMaxResolvConfBytes) throw AppError("Unexpected DNS configuration.");
  }
}

void ResolvConfDns::replaceFile(std::string_view bytes) const {
  UniqueFd original(::open(path_.c_str(), O_RDONLY | kSafeOpen));
  struct stat st {};
  if (!original || ::fstat(original.get(), &st) != 0 || !S_ISREG(st.st_mode)) cannotWrite();
  original.reset();

  // A sibling temporary file with the original's owner and mode (the helper
  // runs with umask 077, and every user must still be able to read the file),
  // renamed over it.
  std::size_t slash = path_.rfind('/');
  std::string directory = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  std::string temporary = directory + "." + base + "." + randomUuid() + ".tmp";
  // O_EXCL refuses a name that already exists, and 0600 keeps the file private until the
  // original's owner and mode are applied.
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | kSafeOpen, 0600));
  if (!file) cannotWrite();
  // fchown comes before fchmod because changing the owner can clear set-ID bits. fsync comes
  // before the rename so that the new name does not point at content that has yet to reach the
  // disk.
  bool written = ::fchown(file.get(), st.st_uid, st.st_gid) == 0 && ::fchmod(file.get(), st.st_mode & 07777) == 0 &&
                 writeAll(file.get(), bytes) && ::fsync(file.get()) == 0;
  file.reset();
  if (written && ::rename(temporary.c_str(), path_.c_str()) == 0) return;
  // Saved at once, because unlink may overwrite errno and the fallback below depends on it.
  int renameError = errno;
  ::unlink(temporary.c_str());
  if (!written || renameError != EBUSY) cannotWrite();

  // A bind-mounted file (network namespaces, containers) cannot be renamed
  // over: rewrite it in place.
  UniqueFd target(::open(path_.c_str(), O_WRONLY | kSafeOpen));
  // The open leaves out O_TRUNC so that nothing is emptied until the descriptor has proved to be a
  // regular file.
  if (!target || ::fstat(target.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(target.get(), 0) != 0 ||
      !writeAll(target.get(), bytes) || ::fsync(target.get()) != 0) {
    cannotWrite();
  }
}

}  // namespace mb::netplan
