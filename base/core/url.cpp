// RFC 3986 parsing and reference resolution. The grammar names in comments
// are those of the RFC's appendix A.
#include "base/core/url.h"

#include <cstddef>

#include "base/core/ascii.h"

namespace mb {
namespace {

// Ports are 16-bit numbers.
constexpr int kMaxPort = 65535;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return asciiHexValue(c) >= 0; }

// unreserved = ALPHA / DIGIT / "-" / "." / "_" / "~"
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// sub-delims = "!" / "$" / "&" / "'" / "(" / ")" / "*" / "+" / "," / ";" / "="
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// True when every character is `allowed` or part of a pct-encoded triple.
template <typename Allowed>
bool allOf(std::string_view text, Allowed allowed) {
  // The caller's predicate never sees '%': a percent sign passes only as the head of a full
  // triple.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both hex digits must lie inside the text: "%41" passes with i + 2 = 2 and size 3, while
      // "%4" is refused before any read past the end.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
    } else if (!allowed(text[i])) {
      return false;
    }
  }
  return true;
}

// pchar = unreserved / pct-encoded / sub-delims / ":" / "@"
bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }
bool validPath(std::string_view path) { return allOf(path, [](char c) { return isPchar(c) || c == '/'; }); }
// query = fragment = *( pchar / "/" / "?" )
bool validQuery(std::string_view query) {
  return allOf(query, [](char c) { return isPchar(c) || c == '/' || c == '?'; });
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// dec-octet: 0-255 without leading zeros.
bool validDecOctet(std::string_view text) {
  // The three-digit cap also bounds the sum below to 999, so it cannot overflow.
  if (text.empty() || text.size() > 3) return false;
  for (char c : text) {
    if (!isDigit(c)) return false;
  }
  // "0" is accepted, "01" is not.
  if (text.size() > 1 && text[0] == '0') return false;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value <= 255;
}

// IPv4address = dec-octet "." dec-octet "." dec-octet "." dec-octet
bool validIPv4(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = text.find('.');
    // The first three parts need a dot after them and the last must have none: "1.2.3" fails at
    // part 2, "1.2.3.4.5" at part 3.
    if ((part < 3) != (dot != std::string_view::npos)) return false;
    if (!validDecOctet(text.substr(0, dot))) return false;
    text = part < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return true;
}

// Counts the 16-bit pieces of one side of "::" (h16 *( ":" h16 ), the last
// piece may be an IPv4address worth two); -1 when malformed.
int countPieces(std::string_view side, bool mayEndInIPv4) {
  // An empty side is legal next to "::", as in "::1". For a literal without "::" the zero fails
  // the test for eight pieces.
  if (side.empty()) return 0;
  int pieces = 0;
  for (;;) {
    std::size_t colon = side.find(':');
    std::string_view piece = side.substr(0, colon);
    // Only the last piece may be dotted. An IPv4 address with a colon after it falls through to
    // the hex checks and is refused.
    if (colon == std::string_view::npos && mayEndInIPv4 && piece.find('.') != std::string_view::npos) {
      return validIPv4(piece) ? pieces + 2 : -1;
    }
    // A stray single colon leaves an empty piece, so "1:" and ":1" are malformed.
    if (piece.empty() || piece.size() > 4) return -1;
    for (char c : piece) {
      if (!isHex(c)) return -1;
    }
    ++pieces;
    if (colon == std::string_view::npos) return pieces;
    side = side.substr(colon + 1);
  }
}

bool validIPv6(std::string_view text) {
  constexpr int kPieces = 8;
  std::size_t gap = text.find("::");
  // Without "::" all eight pieces must be written out.
  if (gap == std::string_view::npos) return countPieces(text, true) == kPieces;
  std::string_view before = text.substr(0, gap);
  std::string_view after = text.substr(gap + 2);
  // A second gap would make the number of zeros on each side ambiguous.
  if (after.find("::") != std::string_view::npos) return false;
  // An IPv4 tail is allowed only at the end of the whole address, hence not before the gap.
  int head = countPieces(before, false);
  int tail = countPieces(after, true);
  return head >= 0 && tail >= 0 && head + tail <= kPieces - 1;
}

// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool validIPvFuture(std::string_view text) {
  // Four characters is the shortest form, such as "v1.a".
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
  std::size_t dot = text.find('.');
  // A dot at index 1 would mean no hex digit after the "v"; a dot at the end would mean nothing
  // follows it.
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size()) return false;
  for (std::size_t i = 1; i < dot; ++i) {
    if (!isHex(text[i])) return false;
  }
  for (char c : text.substr(dot + 1)) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
  }
  return true;
}

// The checked parts of an authority, as owned copies. An absent user differs from an empty one:
// "@h" gives a present, empty user.
struct Authority {
  std::optional<std::string> user;
  std::string host;
  std::optional<int> port;
};

// authority = [ userinfo "@" ] host [ ":" port ]
std::optional<Authority> parseAuthority(std::string_view text) {
  Authority out;
  // The first '@' ends the user information. Any further '@' lands in the host, whose character
  // check refuses it.
  std::size_t at = text.find('@');
  if (at != std::string_view::npos) {
    std::string_view user = text.substr(0, at);
    // userinfo = *( unreserved / pct-encoded / sub-delims / ":" )
    if (!allOf(user, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) return std::nullopt;
    out.user = std::string(user);
    text = text.substr(at + 1);
  }
  std::string_view rest;
  if (!text.empty() && text[0] == '[') {
    // IP-literal = "[" ( IPv6address / IPvFuture ) "]"
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view literal = text.substr(1, close - 1);
    if (!validIPv6(literal) && !validIPvFuture(literal)) return std::nullopt;
    // The brackets stay in the host, so writing host and port side by side remains unambiguous.
    out.host = std::string(text.substr(0, close + 1));
    rest = text.substr(close + 1);
    // Only a port may follow the closing bracket; "[::1]x" is refused.
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
  } else {
    // reg-name = *( unreserved / pct-encoded / sub-delims ); IPv4address is
    // a subset of it.
    std::size_t colon = text.find(':');
    std::string_view host = text.substr(0, colon);
    // The host ends at the first colon, so an IPv6 address without brackets is refused: "1::2"
    // leaves ":2" as its port digits.
    if (!allOf(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) return std::nullopt;
    out.host = std::string(host);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  // When not empty, `rest` starts with the colon in both branches.
  if (!rest.empty()) {
    // port = *DIGIT, here 1*DIGIT within 0-65535.
    std::string_view digits = rest.substr(1);
    if (digits.empty()) return std::nullopt;
    int value = 0;
    for (char c : digits) {
      if (!isDigit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
      // Testing after each digit keeps `value` at 65535 or less before the next multiplication, so
      // a long run of digits cannot overflow.
      if (value > kMaxPort) return std::nullopt;
    }
    out.port = value;
  }
  return out;
}

// A reference split into its five parts; absent parts are nullopt.
struct Reference {
  // The parts are views into the text given to splitReference and are valid only as long as that
  // text is.
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// Splits a URI-reference (RFC 3986 section 4.1) and checks the characters of
// the path, query and fragment. The authority is checked by its parser.
std::optional<Reference> splitReference(std::string_view text) {
  Reference out;
  // The order of the cuts matters: a fragment may contain '?', and both fragment and query may
  // contain ':' and '/'. Removing them first leaves only scheme, authority and path to search.
  // "a?b#c?d" gives fragment "c?d" and query "b".
  std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = text.substr(hash + 1);
    if (!validQuery(*out.fragment)) return std::nullopt;
    text = text.substr(0, hash);
  }
  std::size_t question = text.find('?');
  if (question != std::string_view::npos) {
    out.query = text.substr(question + 1);
    if (!validQuery(*out.query)) return std::nullopt;
    text = text.substr(0, question);
  }
  std::size_t colon = text.find(':');
  std::size_t slash = text.find('/');
  // A colon after the first slash belongs to the authority or the path, as in "//h:80" or "/a:b".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    // A colon in the first segment: a scheme, or else not a reference at all
    // (path-noscheme forbids it).
    if (!validScheme(text.substr(0, colon))) return std::nullopt;
    out.scheme = text.substr(0, colon);
    text = text.substr(colon + 1);
  }
  if (text.substr(0, 2) == "//") {
    std::size_t end = text.find('/', 2);
    // The authority runs to the next slash, which stays with the path: "//h/p" has end = 3, giving
    // "h" and "/p". After an authority the path is therefore empty or starts with '/'.
    out.authority = text.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  if (!validPath(text)) return std::nullopt;
  out.path = text;
  return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  // Segments move from `input` to `output` one at a time, and ".." takes the last one back. For
  // "/a/b/../c" the output grows to "/a/b", drops to "/a", then ends as "/a/c".
  std::string output;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      // Removes only "/.", since the second slash begins the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      // A final "/.." turns into "/", so the result keeps a trailing slash: "/a/b/.." becomes
      // "/a/".
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      std::size_t last = output.rfind('/');
      // With no segment left to take back the output stays empty, so ".." cannot climb above the
      // root: "/../x" becomes "/x".
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search skips a leading slash so that a segment moves together with the slash before
      // it. Empty segments survive: "//b" moves as "/" and then "/b".
      std::size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      output.append(input.substr(0, next));
      input = next == std::string_view::npos ? std::string_view() : input.substr(next);
    }
  }
  return output;
}

// Keeps an absent part apart from an empty one, which toString() needs to write a bare "?" or "#"
// back.
std::optional<std::string> toOptional(std::optional<std::string_view> part) {
  if (!part) return std::nullopt;
  return std::string(*part);
}

}  // namespace

std::string Url::toString() const {
  std::string out = scheme + "://";
  // Presence, not content, decides whether a delimiter is written.
  if (user) out += *user + "@";
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

int Url::effectivePort() const {
  if (port) return *port;
  // The scheme is compared exactly, since parsing keeps its case.
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return -1;
}

// User information is left out, unlike in toString().
std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool sameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::optional<Url> parseUrl(std::string_view text) {
  std::optional<Reference> parts = splitReference(text);
  // Refuses relative references and forms such as "mailto:x", which have a scheme but no
  // authority.
  if (!parts || !parts->scheme || !parts->authority) return std::nullopt;
  std::optional<Authority> authority = parseAuthority(*parts->authority);
  if (!authority) return std::nullopt;
  // Copies the views into strings, so the result does not depend on the lifetime of `text`.
  return Url{std::string(*parts->scheme), std::move(authority->user), std::move(authority->host),
             authority->port, std::string(parts->path), toOptional(parts->query),
             toOptional(parts->fragment)};
}

// RFC 3986 section 5.2.2, strict (a scheme in the reference always counts).
std::optional<Url> resolveUrl(const Url& base, std::string_view reference) {
  std::optional<Reference> ref = splitReference(reference);
  if (!ref) return std::nullopt;
  if (ref->scheme) {
    // Nothing is taken from the base here; parsing again enforces the authority and checks it.
    std::optional<Url> target = parseUrl(reference);
    if (target) target->path = removeDotSegments(target->path);
    return target;
  }
  // Starts as the base, and each branch below replaces what the reference overrides. The base's
  // fragment is never inherited.
  Url target = base;
  target.fragment = toOptional(ref->fragment);
  if (ref->authority) {
    std::optional<Authority> authority = parseAuthority(*ref->authority);
    if (!authority) return std::nullopt;
    target.user = std::move(authority->user);
    target.host = std::move(authority->host);
    target.port = authority->port;
    target.path = removeDotSegments(ref->path);
    target.query = toOptional(ref->query);
    return target;
  }
  if (ref->path.empty()) {
    if (ref->query) target.query = toOptional(ref->query);
    return target;
  }
  if (ref->path[0] == '/') {
    target.path = removeDotSegments(ref->path);
  } else {
    // Merge (section 5.2.3): the base always has an authority.
    std::string merged = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
    // The base contributes its path up to the last slash: "/a/b" with "../c" merges to "/a/../c",
    // which reduces to "/c".
    merged.append(ref->path);
    target.path = removeDotSegments(merged);
  }
  // A reference with a path drops the base query even when it has none itself.
  target.query = toOptional(ref->query);
  return target;
}

}  // namespace mb
