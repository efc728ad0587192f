// The portal's sign-in form as an application/x-www-form-urlencoded body.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace mb::school {

// A form: field name to value. std::map keeps the names in byte order, which
// for UTF-8 text is code-point order.
using Form = std::map<std::string, std::string>;

// Percent-encodes every byte except the RFC 3986 unreserved characters
// (A-Z a-z 0-9 - . _ ~) as "%XX" with upper-case hex digits; a blank becomes
// "%20", never "+". Text that is not valid UTF-8 cannot be encoded and counts
// as empty.
std::string percentEncode(std::string_view text);

// "key=value" pairs in ascending key order, joined with "&".
std::string encodeForm(const Form& form);

}  // namespace mb::school
