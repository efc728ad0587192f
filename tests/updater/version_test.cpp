// Release versions: the rules as one table, and the order and validity
// compared with npm semver on thousands of generated versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/error_of.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "updater/semantic_version.h"

namespace mb::updater {
namespace {

using test::errorOf;

// Parses both sides on each call, so a malformed version throws instead of giving an answer. It
// uses operator< alone, so two versions count as equal here when neither is below the other.
bool below(const std::string& a, const std::string& b) {
  return SemanticVersion::parse(a) < SemanticVersion::parse(b);
}

TEST(SemanticVersion, ParsesOrRefusesEachForm) {
  struct Case {
    std::string text;
    std::string error;  // "" when it parses
  };
  // The first group must parse, including a number too large for 64 bits. "1.2.3-0a" passes and
  // "1.2.3-01" doesn't, because the ban on leading zeros covers prerelease identifiers made of
  // digits alone. That refusal has its own message, while "01.2.3" gets the general one with the
  // input echoed unchanged.
  const Case cases[] = {
      {"v1.2.3", ""},
      {"1.2.3.4", ""},
      {"1.2.3-0", ""},
      {"1.2.3-0a", ""},
      {"1.2.3-alpha.10", ""},
      {"1.2.3+build.007", ""},
      {"1.2.3-rc.1+x", ""},
      {"99999999999999999999.0.0", ""},
      {"V1.2.3", "Invalid version: V1.2.3"},
      {"vv1.2.3", "Invalid version: vv1.2.3"},
      {"1.2", "Invalid version: 1.2"},
      {"1.2.3.4.5", "Invalid version: 1.2.3.4.5"},
      {"01.2.3", "Invalid version: 01.2.3"},
      {"1.2.3.04", "Invalid version: 1.2.3.04"},
      {"v1.2.3.04", "Invalid version: v1.2.3.04"},
      {"1.2.3-", "Invalid version: 1.2.3-"},
      {"1.2.3-a..b", "Invalid version: 1.2.3-a..b"},
      {" 1.2.3", "Invalid version:  1.2.3"},
      {"1.2.3\n", "Invalid version: 1.2.3\n"},
      {"1.2.3+", "Invalid version: 1.2.3+"},
      {"", "Invalid version: "},
      {"1.2.3-01", "Invalid prerelease number."},
      {"1.2.3-rc.00", "Invalid prerelease number."},
  };
  for (const Case& c : cases) {
    // The whole message is compared, so rewording an error in parse breaks this table.
    EXPECT_EQ(errorOf([&] { (void)SemanticVersion::parse(c.text); }), c.error) << c.text;
  }
  // The prefix "v" and the build part "+b" show up in neither list, and numbers stay text.
  const SemanticVersion four = SemanticVersion::parse("v1.2.3.4-rc.1+b");
  EXPECT_EQ(four.core(), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(four.prerelease(), (std::vector<std::string>{"rc", "1"}));
}

TEST(SemanticVersion, OrdersByPrecedenceWithEquivalents) {
  // Neighbours differ by one rule each: a longer identifier list wins over its own prefix, numbers
  // sort below words, 2 is below 11 by value, and the plain release tops its prereleases.
  const std::vector<std::string> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"};
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    EXPECT_TRUE(below(chain[i], chain[i + 1])) << chain[i];
    // The reverse check catches an operator< that answers true both ways.
    EXPECT_FALSE(below(chain[i + 1], chain[i])) << chain[i];
  }
  struct Pair {
    std::string lower, higher;
  };
  // Each row defeats a shortcut: text order would put "1.2.10" below "1.2.9", and the 19- and
  // 20-digit numbers overflow a signed 64-bit integer. Words go by ASCII, so "B" (66) precedes "a"
  // (97) and "-" (45) precedes "0" (48).
  for (const Pair& p : std::vector<Pair>{{"1.2.9", "1.2.10"},
                                         {"9999999999999999999.0.0", "10000000000000000000.0.0"},
                                         {"1.0.0-Beta", "1.0.0-alpha"},
                                         {"1.0.0-1", "1.0.0-a"},
                                         {"1.0.0-a-", "1.0.0-a0"},
                                         {"1.9.9", "2.0.0-beta.1"},
                                         {"2.0.0-beta.1", "2.0.0"},
                                         {"1.2.3", "1.2.3.1"},
                                         {"1.2.3.9", "1.2.3.10"}}) {
    EXPECT_TRUE(below(p.lower, p.higher)) << p.lower << " < " << p.higher;
    EXPECT_FALSE(below(p.higher, p.lower)) << p.higher << " < " << p.lower;
  }
  struct Same {
    std::string a, b;
  };
  // A missing fourth number counts as 0, and build metadata has no weight in the order.
  for (const Same& s : std::vector<Same>{{"1.2.3", "1.2.3.0"}, {"1.2.3+build.007", "1.2.3"},
                                         {"1.2.3-rc.1+x", "1.2.3-rc.1"}, {"v1.2.3", "1.2.3"}}) {
    EXPECT_FALSE(below(s.a, s.b)) << s.a;
    EXPECT_FALSE(below(s.b, s.a)) << s.b;
  }
}

// Random versions in the grammar both sides share (three numbers, optional
// prerelease and build), and near-misses of it for validity.
class Generator {
 public:
  std::string number() {
    static const char* kNumbers[] = {"0", "1", "2", "9", "10", "11", "123"};
    // The argument must match the array's length, as must the 10 in identifier().
    return kNumbers[pick(7)];
  }
  std::string identifier() {
    static const char* kWords[] = {"alpha", "beta", "rc", "Beta", "a-b", "-", "0a", "x1", "A", "z"};
    return pick(2) == 0 ? number() : kWords[pick(10)];
  }
  std::string version() {
    std::string text = number() + "." + number() + "." + number();
    // Two thirds of the versions get a prerelease, of one to three identifiers.
    if (pick(3) != 0) {
      text += "-" + identifier();
      for (int n = pick(3); n > 0; --n) text += "." + identifier();
    }
    if (pick(4) == 0) text += "+" + identifier() + "." + identifier();
    return text;
  }
  // A version with one character changed, dropped or added.
  std::string nearMiss() {
    std::string text = version();
    static const std::string kChars = "0123456789.-+aZ_ ";
    // The shortest version, such as "0.0.0", has five characters, so pick() never gets 0 here and
    // an erase can't empty the text.
    const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(text.size())));
    switch (pick(3)) {
      // The result may still be valid, or even unchanged, so validity has to come from npm
      // semver's verdict.
      case 0: text[at] = kChars[static_cast<std::size_t>(pick(static_cast<int>(kChars.size())))]; break;
      case 1: text.erase(at, 1); break;
      default: text.insert(at, 1, kChars[static_cast<std::size_t>(pick(static_cast<int>(kChars.size())))]);
    }
    return text;
  }

 private:
  // Gives 0 to n - 1; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  // The fixed seed makes a failure repeatable with the same build; another standard library may
  // map the same seed to other versions.
  std::mt19937 random_{20240501};
};

TEST(SemanticVersion, AgreesWithNpmSemver) {
  const std::string script = MB_SOURCE_DIR "/tests/updater/semver/compare.js";
  test::TempDir dir;
  Generator generate;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> candidates;
  std::ostringstream input;
  for (int i = 0; i < 20000; ++i) {
    pairs.emplace_back(generate.version(), generate.version());
    input << "compare " << pairs.back().first << " " << pairs.back().second << "\n";
  }
  for (int i = 0; i < 5000; ++i) {
    std::string text = generate.nearMiss();
    // npm semver trims blanks and takes "v" and "=" prefixes, and has no
    // fourth number; those rules are not shared.
    const std::string core = text.substr(0, text.find_first_of("-+"));
    if (text.empty() || text.find(' ') != std::string::npos || text[0] == 'v' || text[0] == '=' ||
        std::count(core.begin(), core.end(), '.') == 3) {
      continue;
    }
    candidates.push_back(text);
    input << "valid " << text << "\n";
  }
  test::writeFile(dir / "input", input.str());
  // All cases go through one node process. The paths travel as $0 and $1, so the shell doesn't
  // parse their characters.
  const test::ProcessResult result =
      test::runProcess({"/bin/sh", "-c", "exec node \"$0\" < \"$1\"", script, (dir / "input").string()});
  ASSERT_EQ(result.status, 0) << result.err;
  std::istringstream verdicts(result.out);
  // Verdicts carry no labels and are matched by position: all pairs first, then the candidates, in
  // the order they were written.
  for (const auto& [a, b] : pairs) {
    int expected = 0;
    verdicts >> expected;
    // Two calls to below() build the three-way result; 0 means neither side is lower.
    const int ours = below(a, b) ? -1 : below(b, a) ? 1 : 0;
    // Stops at the first disagreement, since later ones would probably repeat the same cause
    // thousands of times.
    ASSERT_EQ(ours, expected) << a << " vs " << b;
  }
  for (const std::string& text : candidates) {
    int expected = 0;
    verdicts >> expected;
    const bool ours = errorOf([&] { (void)SemanticVersion::parse(text); }).empty();
    ASSERT_EQ(ours, expected == 1) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace mb::updater
