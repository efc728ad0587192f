/*
 * Maps an interface URL to a file under the resources root and supplies its bytes, content type
 * and headers. Resolution runs in a fixed order: check the URL's parts, decode the path, refuse
 * parent pieces, then let the file system resolve links and compare the result with the root.
 * Failures leave as AppError, with fixed sentences for resolution and the system's text for
 * reading. Nothing is kept between calls.
 */
#include "app/web/scheme_resolver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/core/app_error.h"
#include "base/core/ascii.h"
#include "base/core/fs.h"
#include "base/core/url.h"

namespace mb::web {
namespace {

constexpr const char* kInvalidResource = "Invalid local resource.";
constexpr const char* kResourceNotFound = "Local resource not found.";
// Bundle files are small; anything larger than this is not ours, and each
// answer is read whole into memory before it is sent.
constexpr std::size_t kMaxResourceBytes = 64u << 20;

[[noreturn]] void throwSystem(int error) { throw AppError(std::strerror(error)); }

}  // namespace

bool isInterfaceUrl(std::string_view url) {
  std::optional<Url> parsed = parseUrl(url);
  return parsed && parsed->scheme == "zell" && parsed->host == "ui";
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
    // passes and gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = asciiHexValue(text[i + 1]);
    int low = asciiHexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    char decoded = static_cast<char>(high * 16 + low);
    // The path later goes to realpath as a C string, which a NUL would cut short.
    if (decoded == '\0') return std::nullopt;
    out += decoded;
    i += 2;
  }
  return out;
}

Resource resolveResource(const std::filesystem::path& root, std::string_view url) {
  std::optional<Url> parsed = parseUrl(url);
  if (!parsed || parsed->scheme != "zell" || parsed->host != "ui" || parsed->user) {
    throw AppError(kInvalidResource);
  }
  // Decoding comes before the piece check, so "%2e%2e" is seen as ".." and "%2F" splits pieces
  // like a plain slash.
  std::optional<std::string> path = percentDecode(parsed->path);
  if (!path) throw AppError(kResourceNotFound);
  // An empty path and "/" both mean the start page; otherwise the leading slash goes, so
  // "/css/a.css" becomes "css/a.css".
  std::string relative = (path->empty() || *path == "/") ? std::string("index.html") : path->substr(1);

  // Compares whole pieces, so "a/../b" is refused at its second piece while "a..b" passes. After
  // the last piece start becomes size + 1, which ends the loop.
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (std::string_view(relative).substr(start, end - start) == "..") {
      throw AppError(kResourceNotFound);
    }
    start = end + 1;
  }

  std::string joined = root.string() + "/" + relative;
  // realpath follows symbolic links and gives null when nothing exists at the path. Its buffer
  // comes from malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(joined.c_str(), nullptr), &std::free);
  if (!real) throw AppError(kResourceNotFound);
  std::string candidate(real.get());
  // The trailing slash matters: with root "/app/ui", a link leading to "/app/ui-old/x" would match
  // the bare root but not "/app/ui/". The root folder itself is refused as well.
  std::string prefix = root.string() + "/";
  if (candidate.compare(0, prefix.size(), prefix) != 0) throw AppError(kResourceNotFound);
  std::filesystem::path file(candidate);
  return Resource{file, contentTypeFor(file)};
}

std::string contentTypeFor(const std::filesystem::path& file) {
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  std::string type = "application/octet-stream";
  if (extension == "html") type = "text/html";
  else if (extension == "css") type = "text/css";
  else if (extension == "js") type = "application/javascript";
  else if (extension == "svg") type = "image/svg+xml";
  else if (extension == "png") type = "image/png";
  // Text types and scripts name their charset, so "app.js" gives "application/javascript;
  // charset=utf-8", while SVG and PNG stay bare. An unlisted extension, including "PNG" in
  // capitals, keeps the octet-stream type.
  if (type.rfind("text/", 0) == 0 || extension == "js") type += "; charset=utf-8";
  return type;
}

std::string readResource(const std::filesystem::path& file) {
  // Only a regular file is read: a FIFO or a device in the bundle fails at
  // once instead of holding the main thread, and a folder fails as its read
  // would. Each failure is the system's sentence for its error.
  std::optional<std::string> bytes;
  try {
    bytes = readFileBounded(file, kMaxResourceBytes);
  } catch (const FileError& error) {
    throwSystem(error.code().value());
  } catch (const AppError&) {  // more than kMaxResourceBytes
    throwSystem(EFBIG);
  }
  // The file can vanish between its resolution and this read, so an empty result is reported as a
  // missing file.
  if (!bytes) throwSystem(ENOENT);
  return std::move(*bytes);
}

std::vector<std::pair<std::string, std::string>> responseHeaders(const std::string& contentType) {
  return {{"Content-Type", contentType},
          {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
          {"X-Content-Type-Options", "nosniff"}};
}

}  // namespace mb::web
