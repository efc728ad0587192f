/*
 * Seals a bundle by signing a list of its files, and later checks that a bundle still matches its
 * list. Sealing walks the tree, writes each path with its digest and executable bit as JSON, and
 * stores the public key and signature in a second file. Verifying checks the signature over the
 * raw JSON, parses it, walks the tree again and compares the two maps. Both directions share one
 * walker, which leaves out the two seal files because they cannot list themselves.
 */
#include "updater/code_seal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "base/core/identity.h"
#include "base/core/json_util.h"
#include "base/core/unicode.h"
#include "base/core/unique_fd.h"
#include "updater/crypto.h"

namespace mb::updater {
namespace {

// The only two modes a seal records. JSON has no octal, so 0755 appears there as 493 and 0644 as
// 420.
constexpr int kSealedExecutableMode = 0755;
constexpr int kSealedPlainMode = 0644;
// The raw key comes first, then the signature: 32 + 64 = 96 bytes.
constexpr std::size_t kSignatureFileBytes = kEd25519KeyBytes + kEd25519SignatureBytes;

// This text reaches callers of listBundle and writeSeal; verifySeal replaces it with kSealInvalid.
[[noreturn]] void refuse(const std::string& path, const char* why) {
  throw AppError("The bundle cannot be sealed: " + path + " " + why + ".");
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Device and inode together identify a file; an inode number alone can recur on another device.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Collects the files of one tree. Each item is opened relative to its parent's descriptor, so
// renaming a parent folder during the walk does not redirect the lookups below it.
class Walk {
 public:
  Walk(std::string root, BundlePlace place) : root_(std::move(root)), place_(place) {}

  std::map<std::string, SealedFile> files;
  // At BundlePlace::rootOnly, the refusal of the first item that another
  // user could change.
  std::optional<std::string> unprotected;

  // Records the first item at `path` (relative to the bundle) that is not
  // root's alone.
  void protection(const std::string& path, const struct stat& st) {
    // Only the first finding is kept and the walk continues, so a structural refusal later in the
    // tree still takes precedence.
    if (place_ != BundlePlace::rootOnly || unprotected) return;
    const std::string where = path.empty() ? root_ : root_ + "/" + path;
    // The write bits are tested before the owner: a 0664 item owned by user 501 is reported as
    // writable.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      unprotected = "The copied update is writable by other users at " + where + ".";
    } else if (st.st_uid != 0) {
      unprotected = "The copied update is not owned by root at " + where + ".";
    }
  }

  void folder(int fd, const std::string& prefix, int depth) {
    // The bundle itself is depth 0, so a folder at exactly kMaxSealDepth is still read.
    if (depth > kMaxSealDepth) refuse(prefix, "is nested too deeply");
    // The directory stream takes over the descriptor it is given and closes it. The copy keeps
    // `fd` open for the lookups below and leaves its ownership with the caller.
    const int copy = ::dup(fd);
    if (copy < 0) throw std::system_error(errno, std::generic_category(), prefix);
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    if (!dir) {
      ::close(copy);
      throw std::system_error(errno, std::generic_category(), prefix);
    }
    for (;;) {
      // A null result means either the end or an error, and only errno tells them apart, so it is
      // cleared before each call.
      errno = 0;
      const dirent* item = ::readdir(dir.get());
      if (item == nullptr) {
        if (errno != 0) throw std::system_error(errno, std::generic_category(), prefix);
        return;
      }
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = prefix + name;
      if (!isValidUtf8(name)) refuse(path, "has a name that is not UTF-8");
      struct stat st {};
      // A symbolic link is examined as itself, so it ends in the last refusal below.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::system_error(errno, std::generic_category(), path);
      }
      if ((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) refuse(path, "has a set-id or sticky bit");
      // Comes before the type is considered, so folders and the two seal files are checked as
      // well, although they are not listed.
      protection(path, st);
      if (S_ISDIR(st.st_mode)) {
        UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        // Confirms that the opened folder is the one just examined, not a replacement.
        if (!child || ::fstat(child.get(), &opened) != 0 || !sameFile(st, opened)) refuse(path, "changed while read");
        folder(child.get(), path + "/", depth + 1);
      } else if (S_ISREG(st.st_mode)) {
        // Matches these two exact paths only; another file beside them is listed like the rest.
        if (path == kCodeResourcesPath || path == kCodeSignaturePath) continue;
        if (files.size() == kMaxSealedFiles) refuse(path, "is one file too many");
        UniqueFd file(::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!file || ::fstat(file.get(), &opened) != 0 || !sameFile(st, opened)) refuse(path, "changed while read");
        // One execute bit of the three is enough: 0700 counts as executable, 0640 does not. The
        // mode comes from the opened descriptor, the same one that is hashed.
        files[path] = SealedFile{hashDescriptor(file.get()).sha256, (opened.st_mode & 0111) != 0};
      } else {
        refuse(path, "is neither a folder nor a regular file");
      }
    }
  }

 private:
  std::string root_;  // the bundle's path, for naming an item in a refusal
  BundlePlace place_;
};

// Every file of the bundle (see listBundle), and at BundlePlace::rootOnly
// the first item another user could change.
Walk walkBundle(const std::filesystem::path& bundle, BundlePlace place) {
  UniqueFd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) throw std::system_error(errno, std::generic_category(), bundle.string());
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), bundle.string());
  if ((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) refuse(bundle.string(), "has a set-id or sticky bit");
  Walk walk(bundle.string(), place);
  // The walk below sees only the children, so the bundle folder is checked here.
  walk.protection("", st);
  walk.folder(root.get(), "", 0);
  return walk;
}

// Reads a regular file of the bundle without following a link.
std::optional<std::string> readSealFile(const std::filesystem::path& file, std::size_t maximum) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The size is bounded before the buffer is allocated. A missing file, a link and an oversized
  // file all give nullopt.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > maximum) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank after the size was taken ends early and counts as unreadable, not as a
    // shorter file.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The files CodeResources lists, or nullopt when it is not a seal of ours.
std::optional<std::map<std::string, SealedFile>> sealedFiles(const Json& resources) {
  const Json* format = member(resources, "format");
  const Json* files = member(resources, "files");
  if (!format || !format->is_number_integer() || format->get<std::int64_t>() != 1 || !files || !files->is_object()) {
    return std::nullopt;
  }
  std::map<std::string, SealedFile> out;
  for (const auto& [path, entry] : files->items()) {
    const std::string* digest = stringMember(entry, "sha256");
    const Json* mode = member(entry, "mode");
    if (!digest || !mode || !mode->is_number_integer()) return std::nullopt;
    const auto bits = mode->get<std::int64_t>();
    // One entry with another mode rejects the whole list.
    if (bits != kSealedExecutableMode && bits != kSealedPlainMode) return std::nullopt;
    out[path] = SealedFile{*digest, bits == kSealedExecutableMode};
  }
  return out;
}

}  // namespace

std::map<std::string, SealedFile> listBundle(const std::filesystem::path& bundle) {
  return walkBundle(bundle, BundlePlace::anywhere).files;
}

std::string sealKeyFingerprint(std::string_view publicKey) { return sha256Hex(publicKey); }

void writeSeal(const std::filesystem::path& bundle, std::string_view privateKey) {
  Json files = Json::object();
  // The listing is complete before a seal file is written, and an existing seal is left out of it,
  // so a bundle can be sealed again.
  for (const auto& [path, file] : listBundle(bundle)) {
    files[path] = Json{{"sha256", file.sha256}, {"mode", file.executable ? kSealedExecutableMode : kSealedPlainMode}};
  }
  const std::string resources =
      writeJson(Json{{"format", 1}, {"identifier", AppIdentity::kBundleIdentifier}, {"files", std::move(files)}});
  // The signature covers these exact bytes, so the same string must be written below; serializing
  // again could change them.
  const std::string signature = ed25519PublicKey(privateKey) + ed25519Sign(privateKey, resources);
  // Holds the path of the CodeResources file; its parent is the folder that is created.
  const std::filesystem::path folder = bundle / kCodeResourcesPath;
  std::filesystem::create_directories(folder.parent_path());
  atomicWrite(bundle / kCodeResourcesPath, resources);
  atomicWrite(bundle / kCodeSignaturePath, signature);
  // Seals are published with the bundle: readable by everyone.
  std::filesystem::permissions(bundle / kCodeResourcesPath, std::filesystem::perms(kSealedPlainMode));
  std::filesystem::permissions(bundle / kCodeSignaturePath, std::filesystem::perms(kSealedPlainMode));
  std::filesystem::permissions(folder.parent_path(), std::filesystem::perms(kSealedExecutableMode));
}

// Throws kSealInvalid when the seal or the files do not fit together, and kSealNotRelease when
// they do but the identifier or key is not the expected one.
void verifySeal(const std::filesystem::path& bundle, std::string_view fingerprint, BundlePlace place) {
  const std::optional<std::string> signature = readSealFile(bundle / kCodeSignaturePath, kSignatureFileBytes);
  const std::optional<std::string> resources = readSealFile(bundle / kCodeResourcesPath, kMaxCodeResourcesBytes);
  if (!signature || signature->size() != kSignatureFileBytes || !resources) throw AppError(kSealInvalid);
  const std::string_view publicKey = std::string_view(*signature).substr(0, kEd25519KeyBytes);
  // The key comes from the bundle itself, so success shows only that list and signature belong
  // together. The fingerprint comparison at the end ties the key to the caller's expectation.
  if (!ed25519Verify(publicKey, *resources, std::string_view(*signature).substr(kEd25519KeyBytes))) {
    throw AppError(kSealInvalid);
  }
  Json parsed;
  try {
    parsed = jsonObject(*resources, kMaxCodeResourcesBytes);
  } catch (const AppError&) {
    throw AppError(kSealInvalid);
  }
  const std::optional<std::map<std::string, SealedFile>> sealed = sealedFiles(parsed);
  if (!sealed) throw AppError(kSealInvalid);
  std::optional<Walk> present;
  try {
    present.emplace(walkBundle(bundle, place));
  } catch (const std::exception&) {
    // File-system errors during the walk are reported as an invalid seal too.
    throw AppError(kSealInvalid);
  }
  // Reported ahead of a file mismatch, with the sentence that names the item.
  if (present->unprotected) throw AppError(*present->unprotected);
  // Every file sealed, every sealed file present, each with its digest and
  // executable bit.
  if (present->files != *sealed) throw AppError(kSealInvalid);

  const std::string* identifier = stringMember(parsed, "identifier");
  // An empty fingerprint matches no key, so a caller without one has every bundle refused.
  if (!identifier || *identifier != AppIdentity::kBundleIdentifier || fingerprint.empty() ||
      sealKeyFingerprint(publicKey) != fingerprint) {
    throw AppError(kSealNotRelease);
  }
}

}  // namespace mb::updater
