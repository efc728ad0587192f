// One cookie of an HTTPS session's jar, as libcurl keeps it. A header of its
// own so that interfaces can hand cookies out without including libcurl.
#pragma once

#include <cstdint>
#include <string>

namespace mb {

struct HttpCookie {
  std::string domain;  // as stored: a leading dot when it covers subdomains
  bool includeSubdomains = false;
  std::string path;
  bool secure = false;
  bool httpOnly = false;
  std::int64_t expires = 0;  // Unix time in seconds, 0 for a session cookie
  std::string name;
  std::string value;
};

}  // namespace mb
