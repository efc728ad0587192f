/*
 * Checks percentEncode and encodeForm against fixed expected strings, and percentEncode also
 * against Python on 300 random texts. The random test builds its UTF-8 by hand, passes the texts
 * hex-encoded to a single Python process and compares the whole output at once. It needs
 * /usr/bin/python3 on the machine.
 */
#include "school/form_encoding.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/child_process.h"

namespace mb::school {
namespace {

TEST(FormEncoding, EncodesTheSignInEdgeCases) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  const Case cases[] = {
      {"a b&c", "a%20b%26c"},
      {"\xC3\xA9", "%C3%A9"},
      {" ", "%20"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"+/?#=%", "%2B%2F%3F%23%3D%25"},
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
      {"line\nbreak\t", "line%0Abreak%09"},
      {"", ""},
      {"bad\xFF", ""},  // not UTF-8: cannot be encoded, counts as empty
  };
  for (const Case& c : cases) EXPECT_EQ(percentEncode(c.text), c.encoded) << c.text;
}

TEST(FormEncoding, SortsKeysByCodePointAndJoinsPairs) {
  // The expected order follows the code points: Z is 0x5A, _ is 0x5F, a is 0x61, p is 0x70 and é
  // is 0xE9. A sort that ignores case would put account before Zeta. An empty value still keeps
  // its key and equals sign.
  Form form{{"pw", "x y"}, {"Zeta", "1"}, {"account", "s\xC3\xA9"}, {"\xC3\xA9t\xC3\xA9", ""}, {"_", "~"}};
  EXPECT_EQ(encodeForm(form), "Zeta=1&_=~&account=s%C3%A9&pw=x%20y&%C3%A9t%C3%A9=");
  EXPECT_EQ(encodeForm({}), "");
}

// Python's urllib.parse.quote with safe="-._~" is an independent encoder of
// the same rule; random Unicode text must come out byte for byte the same.
TEST(FormEncoding, AgreesWithPythonOnRandomUnicode) {
  // The fixed seed repeats the same texts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<int> plane(0, 3);
  std::vector<std::string> texts;
  // For example U+00E9 takes the two-byte branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six
  // bits 0x29 give 0xA9.
  auto appendUtf8 = [](std::string& s, char32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  for (int i = 0; i < 300; ++i) {
    std::string text;
    // A drawn length of 0 leaves the text empty; Python then prints a bare newline, as the
    // expected string has.
    for (int n = length(random); n > 0; --n) {
      char32_t cp;
      switch (plane(random)) {
        case 0: cp = std::uniform_int_distribution<char32_t>(0x20, 0x7E)(random); break;
        case 1: cp = std::uniform_int_distribution<char32_t>(0xA0, 0x7FF)(random); break;
        // Starting at 0xE000 stays clear of the surrogates 0xD800 to 0xDFFF, which have no valid
        // UTF-8 form.
        case 2: cp = std::uniform_int_distribution<char32_t>(0xE000, 0xFFFD)(random); break;
        default: cp = std::uniform_int_distribution<char32_t>(0x10000, 0x10FFFF)(random); break;
      }
      appendUtf8(text, cp);
    }
    texts.push_back(text);
  }
  std::string script =
      "import sys, urllib.parse\n"
      "for line in sys.argv[1:]:\n"
      "    print(urllib.parse.quote(bytes.fromhex(line), safe='-._~'))\n";
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
  for (const auto& t : texts) {
    // Hex keeps the arguments plain ASCII, so Python's decoding of sys.argv cannot alter the
    // bytes. The loop variable is unsigned because a negative char would index outside the digits.
    std::string hex;
    for (unsigned char c : t) {
      static const char* digits = "0123456789abcdef";
      hex.push_back(digits[c >> 4]);
      hex.push_back(digits[c & 15]);
    }
    argv.push_back(hex);
  }
  test::ProcessResult python = test::runProcess(argv);
  ASSERT_EQ(python.status, 0) << python.err;
  std::string expected;
  for (const auto& t : texts) expected += percentEncode(t) + "\n";
  EXPECT_EQ(python.out, expected);
}

}  // namespace
}  // namespace mb::school
