// Small rules shared by the files of the proxy client core: the text checks
// of the node gate and the subscription reader, and the HTTP response head
// that the WebSocket upgrade and the egress probe both read. Not part of the
// folder's interface.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/ascii.h"
#include "base/core/unicode.h"
#include "proxy/bytes.h"

namespace mb::proxy {

using mb::asciiLower;
using mb::containsWhitespace;
using mb::trimSpacesAndTabs;

// Five hyphen-joined groups of 8, 4, 4, 4 and 12 hexadecimal digits.
bool isUuid(std::string_view text);

// True when every byte is in 33...126 (printable ASCII without the space).
bool isVisibleAscii(std::string_view text);

// Appends a payload of a stream to `out`, extending the last view when the
// payload follows it directly in memory (chunks opened one after another).
inline void appendStreamView(std::vector<ByteView>& out, ByteView view) {
  if (view.empty()) return;
  if (!out.empty() && out.back().data() + out.back().size() == view.data()) {
    out.back() = ByteView(out.back().data(), out.back().size() + view.size());
    return;
  }
  out.push_back(view);
}

// The length of an HTTP response head through its blank line, when the
// bytes hold the whole head.
std::optional<std::size_t> httpHeadLength(const Bytes& bytes);

// The space-separated words of an HTTP status line, empty words dropped:
// "HTTP/1.1 204 No Content" gives "HTTP/1.1", "204", "No", "Content".
std::vector<std::string> statusLineWords(std::string_view line);

}  // namespace mb::proxy
