/*
 * Turns property-list bytes into a Json tree in two stages: libxml2 builds a document in memory,
 * then a recursive walk converts the one element under the root by its tag name. The walk borrows
 * nodes and names from that document, so the document must outlive it, while the Json result holds
 * copies. Refusals share one helper that throws a single AppError, so a caller gets either a whole
 * tree or an exception.
 */
#include "base/core/plist.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "base/core/app_error.h"
#include "base/core/fs.h"

namespace mb {
namespace {

constexpr const char* kInvalid = "The property list is not valid.";

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

[[noreturn]] void invalid() { throw AppError(kInvalid); }

// The view points into the document's own memory and dies with it.
std::string_view name(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// Indentation and comments between elements are harmless. Other node kinds, such as an entity
// reference left unexpanded, count as content, which makes elements() refuse them.
bool isBlank(const xmlNode* node) {
  if (node->type == XML_COMMENT_NODE) return true;
  if (node->type != XML_TEXT_NODE) return false;
  for (const xmlChar* c = node->content; c && *c; ++c) {
    if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') return false;
  }
  return true;
}

// The element children, refusing any non-blank text between them.
std::vector<const xmlNode*> elements(const xmlNode* parent) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* c = parent->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      out.push_back(c);
    } else if (!isBlank(c)) {
      invalid();
    }
  }
  return out;
}

// The text content of a leaf element; elements inside it are refused.
std::string text(const xmlNode* node) {
  std::string out;
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      out += reinterpret_cast<const char*>(c->content);
    } else if (c->type != XML_COMMENT_NODE) {
      invalid();
    }
  }
  return out;
}

// `depth` counts the containers already open around this node: the outermost value has 0, so a
// dict at 511 is read and one at 512 is refused before its children are visited.
Json value(const xmlNode* node, std::size_t depth) {
  const std::string_view n = name(node);
  if (n == "dict" || n == "array") {
    if (depth >= kJsonMaxDepth) invalid();
    const auto children = elements(node);
    if (n == "array") {
      Json array = Json::array();
      for (const xmlNode* c : children) array.push_back(value(c, depth + 1));
      return array;
    }
    // Keys and values alternate, so three children mean a key without a value. The even count also
    // keeps `children[i + 1]` in range below.
    if (children.size() % 2 != 0) invalid();
    Json object = Json::object();
    for (std::size_t i = 0; i < children.size(); i += 2) {
      if (name(children[i]) != "key") invalid();
      std::string key = text(children[i]);
      // Tested before the assignment, which would silently overwrite the earlier value.
      if (object.contains(key)) invalid();
      object[key] = value(children[i + 1], depth + 1);
    }
    return object;
  }
  if (n == "string" || n == "date") return text(node);
  if (n == "data") {
    std::string compact;
    // Base64 is usually wrapped and indented, so "AB\n  CD" becomes "ABCD". It is neither decoded
    // nor checked.
    for (char c : text(node)) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact += c;
    }
    return compact;
  }
  if (n == "true" || n == "false") {
    // Even a blank or a comment inside the element is refused.
    if (node->children) invalid();
    return n == "true";
  }
  if (n == "integer") {
    const std::string t = text(node);
    if (t.empty()) invalid();
    char* end = nullptr;
    // strtoll sets errno only on failure, so a stale value would look like an overflow. With it
    // cleared, 9223372036854775808 is refused for its range, and "12x" because parsing stops at
    // the "x".
    errno = 0;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') invalid();
    return v;
  }
  if (n == "real") {
    const std::string t = text(node);
    if (t.empty()) invalid();
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (*end != '\0') invalid();
    return v;
  }
  invalid();
}

}  // namespace

Json parsePlist(std::string_view bytes) {
  // Checked first, which also guarantees that the size fits the int that xmlReadMemory takes.
  if (bytes.size() > kMaxPlistBytes) invalid();
  // No network, no DTD loading, no entity substitution; warnings are quiet.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "Info.plist", nullptr, options));
  if (!doc) invalid();
  // A DOCTYPE line is normal; declarations inside it are not.
  if (doc->intSubset && doc->intSubset->children) invalid();
  if (doc->extSubset) invalid();
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || name(root) != "plist") invalid();
  const auto children = elements(root);
  if (children.size() != 1) invalid();
  return value(children[0], 0);
}

Json readPlistFile(const std::filesystem::path& file) {
  auto bytes = readFileBounded(file, kMaxPlistBytes);
  // A missing result gets the same sentence as malformed XML.
  if (!bytes) throw AppError(kInvalid);
  return parsePlist(*bytes);
}

}  // namespace mb
