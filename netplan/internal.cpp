/*
 * Cuts and trims text for the parsers, returning copies, so results stay valid after the input is
 * gone.
 */
#include "netplan/internal.h"

#include <unistd.h>


namespace mb::netplan {
namespace {

std::string trimSet(std::string_view text, std::string_view set) {
  std::size_t begin = text.find_first_not_of(set);
  // Text made up only of characters in the set ends here; past this point find_last_not_of must
  // succeed.
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(set);
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    // The remainder is added even when empty, so "a\n" gives "a" and "". rewriteResolvConf relies
    // on that to keep a final newline.
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string trimHorizontal(std::string_view text) { return trimSet(text, " \t"); }

std::string trimSpace(std::string_view text) { return trimSet(text, " \t\r\n\v\f"); }

}  // namespace mb::netplan
