#include "proxy/text.h"

namespace mb::proxy {

bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool isVisibleAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

}  // namespace mb::proxy
