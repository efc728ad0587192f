/*
 * Checks pattern matching, white-space trimming, UTF-8 validation and grapheme counting against
 * fixed inputs and against the break test table installed with the system's Unicode data.
 * parseBreakTestLine turns a table row into a UTF-8 string and the cluster count that the row's
 * marks imply; the table test filters the string through isValidUtf8 and compares graphemeCount
 * with that count. The tests share no state, so they can run in any order, but the table test
 * fails on a machine without the data file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/core/regex.h"
#include "base/core/unicode.h"

namespace mb {
namespace {

TEST(Matches, FirstMatchMustSpanTheWholeText) {
  struct Case {
    const char* text;
    const char* pattern;
    bool expected;
  } cases[] = {
      {"1234", "^[0-9]{1,10}$", true},
      {"12a", "^[0-9]{1,10}$", false},
      {"1234\n", "^[0-9]{1,10}$", false},  // $ before a final line break does not count
      {"ab", "a|ab", false},               // the first alternative matches only a prefix
      {"ab", "ab|a", true},
      {"", "^$", true},
      {"abc", "(", false},                 // does not compile
      {"1.2.3-beta+4", "^[A-Za-z0-9][A-Za-z0-9._+\\-]{0,63}$", true},
      {"-1", "^[A-Za-z0-9][A-Za-z0-9._+\\-]{0,63}$", false},
      {"Ab", "^ab$", false},               // case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.text, c.pattern), c.expected) << c.text << " ~ " << c.pattern;
}

TEST(Unicode, TrimsWhiteSpaceAndLineBreaks) {
  EXPECT_EQ(trimWhitespace(" \t\nhttps://x/ \r\n"), "https://x/");
  // The literal is split because a hex escape takes in as many hex digits as follow it: unsplit,
  // the a of the text would join \x80.
  EXPECT_EQ(trimWhitespace("\xe3\x80\x80" "a b" "\xc2\xa0"), "a b");  // ideographic space, NBSP
  EXPECT_EQ(trimWhitespace(""), "");
  EXPECT_TRUE(isAllWhitespace(" \n"));
  EXPECT_FALSE(isAllWhitespace(" x "));
}

TEST(Unicode, ValidatesUtf8) {
  EXPECT_TRUE(isValidUtf8("caf\xc3\xa9"));
  EXPECT_FALSE(isValidUtf8("caf\xc3"));          // cut multi-byte character
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));     // surrogate
  EXPECT_FALSE(isValidUtf8("\xc0\xaf"));         // overlong
}

// Parses one line of GraphemeBreakTest.txt: "÷ 0020 × 0308 ÷ # comment".
bool parseBreakTestLine(const std::string& line, std::string& utf8, std::size_t& clusters) {
  // Without a # the position is npos and substr keeps the whole line.
  const auto hash = line.find('#');
  std::istringstream in(line.substr(0, hash));
  std::string token;
  utf8.clear();
  clusters = 0;
  bool any = false;
  while (in >> token) {
    if (token == "\xc3\xb7") {  // ÷
      // The mark that opens a row comes before any code point and is not counted, so ÷ 0020 × 0308
      // ÷ gives one cluster.
      if (any) ++clusters;
    } else if (token == "\xc3\x97") {  // ×
    } else {
      // stoul throws on a token that does not start with a hexadecimal number, which ends the test
      // instead of skipping the row.
      char32_t cp = static_cast<char32_t>(std::stoul(token, nullptr, 16));
      any = true;
      if (cp < 0x80) {
        utf8 += static_cast<char>(cp);
      } else if (cp < 0x800) {
        // Two bytes: U+0308 gives 0xC0 | 0x0C = 0xCC and 0x80 | 0x08 = 0x88.
        utf8 += static_cast<char>(0xC0 | (cp >> 6));
        utf8 += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        // Surrogates take this branch too: U+D800 becomes ED A0 80, which the caller drops through
        // isValidUtf8.
        utf8 += static_cast<char>(0xE0 | (cp >> 12));
        utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        utf8 += static_cast<char>(0xF0 | (cp >> 18));
        utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
  }
  // False for blank lines and for lines that hold nothing but a comment.
  return any;
}

TEST(Unicode, CountsGraphemesLikeTheUnicodeBreakTests) {
  std::ifstream in("/usr/share/unicode/auxiliary/GraphemeBreakTest.txt");
  ASSERT_TRUE(in) << "unicode-data is not installed";
  std::string line, utf8;
  std::size_t clusters = 0, checked = 0;
  while (std::getline(in, line)) {
    if (!parseBreakTestLine(line, utf8, clusters)) continue;
    // Lone surrogates cannot be written as UTF-8; skip those rows.
    if (!isValidUtf8(utf8)) continue;
    EXPECT_EQ(graphemeCount(utf8), clusters) << line;
    ++checked;
  }
  // Without a lower bound, a table that yields no usable rows would pass unnoticed.
  EXPECT_GT(checked, 500u);
}

TEST(Unicode, CountsCommonClusters) {
  EXPECT_EQ(graphemeCount("e\xcc\x81"), 1u);                                  // e + combining acute
  EXPECT_EQ(graphemeCount("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9"), 1u);  // ZWJ sequence
  EXPECT_EQ(graphemeCount("\xf0\x9f\x87\xa8\xf0\x9f\x87\xb3"), 1u);            // a flag
  EXPECT_EQ(graphemeCount("\r\n"), 1u);
  EXPECT_EQ(graphemeCount("\xe4\xbd\xa0\xe5\xa5\xbd"), 2u);                    // 你好
}

}  // namespace
}  // namespace mb
