#include "proxy/subscription.h"

#include <memory>
#include <set>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/core/app_error.h"
#include "proxy/internal.h"

namespace mb::proxy {
namespace {

[[noreturn]] void refuse(const char* message) { throw AppError(message); }

UChar32 firstScalar(std::string_view text) {
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  return c;
}

// The text as extended grapheme clusters, each as its UTF-8 bytes.
std::vector<std::string> graphemes(std::string_view utf8) {
  std::vector<std::string> out;
  if (utf8.empty()) return out;
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) refuse("Subscription text could not be read.");
  it->setText(text);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    std::string piece;
    text.tempSubStringBetween(start, end).toUTF8String(piece);
    out.push_back(std::move(piece));
  }
  return out;
}

// Reads flow values (mappings, sequences, quoted and plain scalars) over
// grapheme clusters.
class FlowReader {
 public:
  explicit FlowReader(std::string_view text) : chars_(graphemes(text)) {}

  Json value(int depth) {
    if (depth > kMaxFlowDepth) refuse("Subscription nesting is too deep.");
    skipWhitespace();
    if (atEnd()) return "";
    const std::string& c = peek();
    if (c == "{") return mapping(depth);
    if (c == "[") return sequence(depth);
    if (c == "'" || c == "\"") return quoted();
    return plain();
  }

  void skipWhitespace() {
    while (!atEnd()) {
      const UChar32 c = firstScalar(peek());
      if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
      ++pos_;
    }
  }
  bool atEnd() const { return pos_ >= chars_.size(); }
  const std::string& peek() const { return chars_[pos_]; }

 private:
  Json mapping(int depth) {
    ++pos_;  // "{"
    Json result = Json::object();
    skipWhitespace();
    if (atEnd()) refuse("Unterminated node mapping.");
    if (peek() == "}") {
      ++pos_;
      return result;
    }
    for (;;) {
      skipWhitespace();
      if (atEnd()) refuse("Unterminated node mapping.");
      std::string key;
      if (peek() == "\"" || peek() == "'") {
        key = quoted();
      } else {
        std::string raw;
        while (!atEnd() && peek() != ":") raw += chars_[pos_++];
        key = trimSpacesAndTabs(raw);
      }
      skipWhitespace();
      if (key.empty() || result.contains(key) || atEnd() || peek() != ":") refuse("Invalid node flow mapping.");
      ++pos_;
      result[key] = value(depth + 1);
      skipWhitespace();
      if (atEnd()) refuse("Incomplete node mapping.");
      if (peek() == "}") {
        ++pos_;
        return result;
      }
      if (peek() != ",") refuse("Invalid node separator.");
      ++pos_;
      if (atEnd()) refuse("Unterminated node mapping.");
    }
  }

  Json sequence(int depth) {
    ++pos_;  // "["
    Json result = Json::array();
    skipWhitespace();
    if (atEnd()) refuse("Unterminated sequence.");
    for (;;) {
      if (peek() == "]") break;
      result.push_back(value(depth + 1));
      skipWhitespace();
      if (atEnd()) refuse("Unterminated sequence.");
      if (peek() != ",") break;
      ++pos_;
      skipWhitespace();
      if (atEnd()) refuse("Unterminated sequence.");
    }
    if (peek() != "]") refuse("Unterminated sequence.");
    ++pos_;
    return result;
  }

  Json plain() {
    std::string raw;
    while (!atEnd() && peek() != "," && peek() != "}" && peek() != "]") raw += chars_[pos_++];
    const std::string text = trimSpacesAndTabs(raw);
    if (!text.empty() && (text[0] == '!' || text[0] == '&' || text[0] == '*')) {
      refuse("YAML tags and aliases are not accepted.");
    }
    if (text == "true") return true;
    if (text == "false") return false;
    // The pattern ^[0-9]{1,10}$ of the format, checked directly.
    if (!text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos) {
      return std::stoll(text);
    }
    return text;
  }

  std::string quoted() {
    const std::string quote = chars_[pos_++];
    if (atEnd()) refuse("Unterminated subscription string.");
    std::string out;
    for (;;) {
      if (atEnd()) refuse("Unterminated subscription string.");
      const std::string c = chars_[pos_++];
      if (c == quote) {
        if (quote == "'" && !atEnd() && peek() == "'") {
          out += "'";
          ++pos_;
          continue;
        }
        return out;
      }
      if (quote == "\"" && c == "\\") {
        if (atEnd()) refuse("Unterminated subscription string.");
        const std::string e = chars_[pos_++];
        if (e == "n") out += '\n';
        else if (e == "r") out += '\r';
        else if (e == "t") out += '\t';
        else if (e == "\\" || e == "\"" || e == "/") out += e;
        else if (e == "u" || e == "U") out += unicodeEscape(e == "u" ? 4 : 8);
        else refuse("Unsupported string escape.");
        continue;
      }
      out += c;
    }
  }

  // The scalar of the next `count` characters read as a hexadecimal
  // unsigned 32-bit number (a leading "+", or "-" before zero, allowed).
  std::string unicodeEscape(std::size_t count) {
    if (chars_.size() - pos_ < count) refuse("Invalid Unicode escape.");
    std::string digits;
    for (std::size_t i = 0; i < count; ++i) digits += chars_[pos_++];
    bool negative = false;
    std::string_view body = digits;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body.empty() || body.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
      refuse("Invalid Unicode escape.");
    }
    std::uint64_t value = 0;
    for (char d : body) {
      value = value * 16 + static_cast<std::uint64_t>(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
    }
    if ((negative && value != 0) || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      refuse("Invalid Unicode escape.");
    }
    std::string out;
    icu::UnicodeString(static_cast<UChar32>(value)).toUTF8String(out);
    return out;
  }

  std::vector<std::string> chars_;
  std::size_t pos_ = 0;
};

struct Line {
  long indent;
  std::string text;
};

Json parseBlock(const std::vector<Line>& lines, std::size_t& index, long indent) {
  Json mapping = Json::object();
  while (index < lines.size()) {
    const Line& line = lines[index];
    if (line.indent < indent) return mapping;
    if (line.indent > indent) refuse("Invalid subscription nesting.");
    const std::size_t colon = line.text.find(':');
    if (colon == std::string::npos) refuse("Invalid node property.");
    const std::string key = trimSpacesAndTabs(std::string_view(line.text).substr(0, colon));
    const std::string valueText = trimSpacesAndTabs(std::string_view(line.text).substr(colon + 1));
    if (key.empty() || mapping.contains(key)) refuse("Duplicate or empty node property.");
    ++index;
    if (valueText.empty() && index < lines.size() && lines[index].indent > indent) {
      mapping[key] = parseBlock(lines, index, lines[index].indent);
      continue;
    }
    FlowReader reader(valueText);
    Json value = reader.value(0);
    reader.skipWhitespace();
    if (!reader.atEnd() && reader.peek() != "#") refuse("Trailing subscription data.");
    mapping[key] = std::move(value);
  }
  return mapping;
}

// Splits at U+000A...U+000D, U+0085, U+2028 and U+2029.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t breakLength = 0;
    if (b >= 0x0A && b <= 0x0D) {
      breakLength = 1;
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      breakLength = 2;
    } else if (b == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      breakLength = 3;
    }
    if (breakLength == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += breakLength;
    start = i;
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::vector<Json> readYaml(std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  std::size_t i = 0;
  while (i < lines.size() && trimSpacesAndTabs(lines[i]) != "proxies:") ++i;
  if (i == lines.size()) refuse("Subscription must contain a proxies node list.");
  std::vector<Json> nodes;
  std::vector<Line> pending;
  auto finish = [&] {
    if (pending.empty()) return;
    std::size_t index = 0;
    Json mapping = parseBlock(pending, index, pending[0].indent);
    if (index < pending.size()) refuse("Invalid subscription nesting.");
    nodes.push_back(std::move(mapping));
    pending.clear();
  };
  for (++i; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string trimmed = trimSpacesAndTabs(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const long indent = static_cast<long>(line.find_first_not_of(' ') == std::string_view::npos
                                              ? line.size()
                                              : line.find_first_not_of(' '));
    if (indent == 0) break;
    if (line.find('\t') != std::string_view::npos) refuse("Tabs are not supported in subscription indentation.");
    if (trimmed.rfind("- ", 0) == 0) {
      finish();
      const std::string rest = trimmed.substr(2);
      if (rest.rfind('{', 0) == 0) {
        FlowReader reader(rest);
        Json value = reader.value(0);
        if (!value.is_object()) refuse("Invalid subscription node.");
        reader.skipWhitespace();
        if (!reader.atEnd() && reader.peek() != "#") refuse("Trailing subscription data.");
        nodes.push_back(std::move(value));
      } else {
        pending.push_back({indent + 2, rest});
      }
    } else {
      pending.push_back({indent, trimmed});
    }
    if (nodes.size() >= kMaxSubscriptionNodes) refuse("Too many subscription nodes.");
  }
  finish();
  return nodes;
}

bool wholePort(const Json& value, long& port) {
  if (value.is_boolean()) {
    port = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_integer()) {
    if (value.is_number_unsigned() ? value.get<std::uint64_t>() > 65535 : value.get<std::int64_t>() > 65535) {
      return false;
    }
    port = static_cast<long>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!(d >= 1 && d <= 65535) || d != static_cast<double>(static_cast<long>(d))) return false;
    port = static_cast<long>(d);
  } else {
    return false;
  }
  return port >= 1 && port <= 65535;
}

std::vector<Json> normalize(const std::vector<Json>& mappings) {
  static const std::set<std::string> kGroupTypes = {"select", "url-test", "fallback", "load-balance", "relay"};
  static const std::pair<const char*, const char*> kPropertyMap[] = {
      {"cipher", "cipher"},     {"password", "password"},         {"uuid", "uuid"},
      {"alterId", "alterId"},   {"tls", "tls"},                   {"servername", "serverName"},
      {"sni", "serverName"},    {"skip-cert-verify", "skipCertVerify"}, {"network", "network"},
      {"udp", "udp"},           {"flow", "flow"},
  };
  std::vector<Json> out;
  std::set<std::string> names;
  for (const Json& m : mappings) {
    if (!m.is_object() || m.empty()) continue;
    const Json* type = member(m, "type");
    if (type == nullptr || !type->is_string()) continue;
    if (kGroupTypes.contains(asciiLower(type->get<std::string>()))) continue;
    const std::string* name = stringMember(m, "name");
    const std::string* server = stringMember(m, "server");
    const Json* portValue = member(m, "port");
    long port = 0;
    if (name == nullptr || name->empty() || name->size() > kMaxNodeNameBytes || server == nullptr ||
        server->empty() || server->size() > kMaxServerBytes || containsWhitespace(*server) ||
        portValue == nullptr || !wholePort(*portValue, port)) {
      refuse("A subscription node is incomplete or invalid.");
    }
    if (!names.insert(*name).second) refuse("Subscription node names must be unique.");
    Json node = Json::object();
    node["id"] = *name;
    node["name"] = *name;
    node["type"] = *type;
    node["server"] = *server;
    node["port"] = port;
    for (const auto& [property, key] : kPropertyMap) {
      if (const Json* value = member(m, property)) node[key] = *value;
    }
    if (const Json* options = member(m, "ws-opts"); options != nullptr && options->is_object()) {
      if (const Json* path = member(*options, "path")) node["wsPath"] = *path;
      if (const Json* headers = member(*options, "headers"); headers != nullptr && headers->is_object()) {
        if (const Json* host = member(*headers, "Host")) {
          node["wsHost"] = *host;
        } else if (const Json* lower = member(*headers, "host")) {
          node["wsHost"] = *lower;
        }
      }
    }
    if (m.contains("plugin")) refuse("This subscription requires a plugin that has not been implemented.");
    out.push_back(std::move(node));
  }
  if (out.empty()) refuse("Subscription returned no nodes.");
  return out;
}

}  // namespace

std::vector<Json> subscriptionNodes(std::string_view text) {
  if (text.size() > kMaxSubscriptionBytes) refuse("Subscription exceeds 2 MB.");
  std::optional<std::vector<Json>> fromJson;
  try {
    // A node name cut inside a character reads with U+FFFD for the lone
    // half.
    Json root = parseJson(text, LoneSurrogates::kReplace);
    const Json* proxies = member(root, "proxies");
    if (root.is_object() && proxies != nullptr && proxies->is_array()) {
      bool allObjects = true;
      for (const Json& entry : *proxies) allObjects = allObjects && entry.is_object();
      if (allObjects) fromJson = std::vector<Json>(proxies->begin(), proxies->end());
    }
  } catch (const std::exception&) {
    // Not JSON: read as YAML.
  }
  if (fromJson) return normalize(*fromJson);
  return normalize(readYaml(text));
}

}  // namespace mb::proxy
