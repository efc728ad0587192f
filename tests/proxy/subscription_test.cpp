/*
 * Checks how the text of a subscription becomes a list of proxy nodes and which subscription
 * addresses are accepted, down to the exact error sentences. Table rows go through runTable, where
 * the node list or the AppError message is folded into one string, so accepted and refused texts
 * can share a table. Limits on size and node count have tests of their own that build their input.
 * Another test compares the YAML reader with documents from a Python script, and the last covers
 * the address check alone.
 */
#include "proxy/subscription.h"

#include <gtest/gtest.h>

#include <string>

#include "base/core/app_error.h"
#include "test_util.h"

namespace mb::proxy {
namespace {

// One table row. An expected text that starts with '[' asks for nodes; otherwise the row asks for
// an error.
struct Case {
  const char* label;
  std::string text;
  const char* expected;  // JSON array of node dictionaries, or the error message
};

// Folds both results of a parse into one string. Only AppError is caught, so another exception
// type fails the test instead of being compared.
std::string outcome(const std::string& text) {
  try {
    return Json(subscriptionNodes(text)).dump();
  } catch (const AppError& e) {
    return e.message();
  }
}

// Parses and dumps the expected JSON again, so the spacing and the spelling of escapes in a row do
// not affect the comparison.
std::string expectedOutcome(const char* expected) {
  // The first character decides, so no expected message may begin with '['.
  if (expected[0] != '[') return expected;
  return parseJson(expected).dump();
}

// Shared by the rows that spell this node in JSON, block YAML and flow YAML. The id equals the
// name, and a key such as extra in the first JSON row does not appear.
const char* kSsNode = R"([{"id":"a","name":"a","type":"ss","server":"s.example","port":8388,"cipher":"aes-128-gcm","password":"pw"}])";

// Mismatches are recorded with EXPECT_EQ, so the remaining rows still run, and the label in the
// trace tells which row broke.
void runTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome(c.text), expectedOutcome(c.expected));
  }
}

// An empty proxies list has its own message, while a list of strings or a top-level array ends
// with the same message as YAML text without a proxies section.
TEST(SubscriptionJson, ReadsProxiesAndFallsThroughSilently) {
  // The port must be a whole number: 443.0 becomes 443, while 443.5 is refused, as are 0 and 65536
  // just outside the range. The boolean true counts as 1, but the string "443" is refused. A null
  // tls is copied, yet a plugin key set to null still counts as a plugin and fails the import. A
  // lone surrogate in a name becomes U+FFFD in both id and name.
  runTable({
      {"json node", R"({"proxies":[{"name":"a","type":"ss","server":"s.example","port":8388,"cipher":"aes-128-gcm","password":"pw","extra":1}]})", kSsNode},
      {"empty proxies", R"({"proxies":[]})", "Subscription returned no nodes."},
      {"proxies of strings", R"({"proxies":["a"]})", "Subscription must contain a proxies node list."},
      {"top-level array", R"([{"proxies":[]}])", "Subscription must contain a proxies node list."},
      {"float port", R"({"proxies":[{"name":"a","type":"ss","server":"s","port":443.0}]})",
       R"([{"id":"a","name":"a","type":"ss","server":"s","port":443}])"},
      {"half port", R"({"proxies":[{"name":"a","type":"ss","server":"s","port":443.5}]})", "A subscription node is incomplete or invalid."},
      {"port 0", R"({"proxies":[{"name":"a","type":"ss","server":"s","port":0}]})", "A subscription node is incomplete or invalid."},
      {"port 65536", R"({"proxies":[{"name":"a","type":"ss","server":"s","port":65536}]})", "A subscription node is incomplete or invalid."},
      {"string port", R"({"proxies":[{"name":"a","type":"ss","server":"s","port":"443"}]})", "A subscription node is incomplete or invalid."},
      {"boolean port", R"({"proxies":[{"name":"a","type":"ss","server":"s","port":true}]})",
       R"([{"id":"a","name":"a","type":"ss","server":"s","port":1}])"},
      {"null values copied", R"({"proxies":[{"name":"a","type":"ss","server":"s","port":1,"tls":null}]})",
       R"([{"id":"a","name":"a","type":"ss","server":"s","port":1,"tls":null}])"},
      {"null plugin", R"({"proxies":[{"name":"a","type":"ss","server":"s","port":1,"plugin":null}]})",
       "This subscription requires a plugin that has not been implemented."},
      {"a name cut inside a character", R"({"proxies":[{"name":"HK \ud83c","type":"ss","server":"s","port":1}]})",
       "[{\"id\":\"HK \uFFFD\",\"name\":\"HK \uFFFD\",\"type\":\"ss\",\"server\":\"s\",\"port\":1}]"},
  });
}

// A list item's dash stands at two spaces and its properties at four; three or six spaces after a
// scalar property give a nesting error. Reading stops at an unindented line after the list, so the
// broken 'rules: [' behind it causes no error.
TEST(SubscriptionYaml, ReadsTheStrictSubset) {
  const std::string block = "proxies:\n  - name: a\n    type: ss\n    server: s.example\n    port: 8388\n"
                            "    cipher: aes-128-gcm\n    password: pw\n";
  const std::string flow = "proxies:\n  - {name: a, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: pw}\n";
  std::string crlf = block;
  // The step of two matters: after a replacement the line feed sits at i + 1, and a search from
  // there would find it again and grow the text without end.
  for (std::size_t i = 0; (i = crlf.find('\n', i)) != std::string::npos; i += 2) crlf.replace(i, 1, "\r\n");
  std::string cr = block;
  for (char& ch : cr) ch = ch == '\n' ? '\r' : ch;
  // Host wins though it comes after host, and sni wins though it comes before servername. Escapes
  // take a fixed number of characters, sign included: \U+0000041 reads the eight in '+0000041' and
  // gives 0x41, 'A'. Digits are limited too, so port 00443 passes and the eleven digits of
  // 00000000443 do not. A plain key runs to its colon, which makes 'a, b' one key. A quote or
  // brace followed by U+0301 forms one character with it and no longer acts as syntax.
  runTable({
      {"block node", block, kSsNode},
      {"flow node", flow, kSsNode},
      {"CR LF", crlf, kSsNode},
      {"CR", cr, kSsNode},
      {"U+2028 line ends", "proxies:\u2028  - {name: a, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: pw}", kSsNode},
      {"indented proxies under another key", "x:\n  proxies:\n  - {name: a, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: pw}", kSsNode},
      {"proxies with an inline list", "proxies: []\n", "Subscription must contain a proxies node list."},
      {"proxies with a comment", "proxies: # none\n", "Subscription must contain a proxies node list."},
      {"no proxies", "rules:\n  - x\n", "Subscription must contain a proxies node list."},
      {"unindented section after proxies", "proxies:\nproxy-groups:\n  - {name: a, type: ss, server: s, port: 1}\n", "Subscription returned no nodes."},
      {"text after the list is ignored", "proxies:\n  - {name: a, type: ss, server: s, port: 1}\nrules: [\n", R"([{"id":"a","name":"a","type":"ss","server":"s","port":1}])"},
      {"nesting at three spaces", "proxies:\n  - name: a\n    type: ss\n   server: s\n", "Invalid subscription nesting."},
      {"nesting at six spaces", "proxies:\n  - name: a\n    type: ss\n      server: s\n", "Invalid subscription nesting."},
      {"property without colon", "proxies:\n  - name: a\n    type\n", "Invalid node property."},
      {"duplicate property", "proxies:\n  - name: a\n    name: b\n", "Duplicate or empty node property."},
      {"empty key", "proxies:\n  - name: a\n    : b\n", "Duplicate or empty node property."},
      {"ws-opts block", "proxies:\n  - name: a\n    type: vless\n    server: s\n    port: 1\n    ws-opts:\n      path: /x\n      headers:\n        Host: h\n",
       R"([{"id":"a","name":"a","type":"vless","server":"s","port":1,"wsPath":"/x","wsHost":"h"}])"},
      {"ws-opts flow", "proxies:\n  - {name: a, type: vless, server: s, port: 1, ws-opts: {path: /x, headers: {Host: h}}}\n",
       R"([{"id":"a","name":"a","type":"vless","server":"s","port":1,"wsPath":"/x","wsHost":"h"}])"},
      {"lower-case host header", "proxies:\n  - {name: a, type: vless, server: s, port: 1, ws-opts: {headers: {host: l}}}\n",
       R"([{"id":"a","name":"a","type":"vless","server":"s","port":1,"wsHost":"l"}])"},
      {"Host wins over host", "proxies:\n  - {name: a, type: vless, server: s, port: 1, ws-opts: {headers: {host: l, Host: H}}}\n",
       R"([{"id":"a","name":"a","type":"vless","server":"s","port":1,"wsHost":"H"}])"},
      {"sni overrides servername", "proxies:\n  - {name: a, type: trojan, server: s, port: 1, sni: n2, servername: n1, skip-cert-verify: true, udp: false}\n",
       R"([{"id":"a","name":"a","type":"trojan","server":"s","port":1,"serverName":"n2","skipCertVerify":true,"udp":false}])"},
      {"servername alone", "proxies:\n  - {name: a, type: trojan, server: s, port: 1, servername: n1}\n",
       R"([{"id":"a","name":"a","type":"trojan","server":"s","port":1,"serverName":"n1"}])"},
      {"quotes and escapes", "proxies:\n  - {name: 'it''s', type: \"ss\", server: s, port: 1, password: \"a\\u0041\\t\\/\"}\n",
       R"([{"id":"it's","name":"it's","type":"ss","server":"s","port":1,"password":"aA\t/"}])"},
      {"backslash in single quotes", "proxies:\n  - {name: 'a\\n', type: ss, server: s, port: 1}\n",
       R"([{"id":"a\\n","name":"a\\n","type":"ss","server":"s","port":1}])"},
      {"plus-signed escape", "proxies:\n  - {name: \"\\U+0000041\", type: ss, server: s, port: 1}\n",
       R"([{"id":"A","name":"A","type":"ss","server":"s","port":1}])"},
      {"unsupported escape", "proxies:\n  - {name: \"a\\x41\", type: ss, server: s, port: 1}\n", "Unsupported string escape."},
      {"surrogate escape", "proxies:\n  - {name: \"\\uD800\", type: ss, server: s, port: 1}\n", "Invalid Unicode escape."},
      {"short escape", "proxies:\n  - {name: \"\\u41\"}\n", "Invalid Unicode escape."},
      {"negative nonzero escape", "proxies:\n  - {name: \"\\u-041\"}\n", "Invalid Unicode escape."},
      {"unterminated string", "proxies:\n  - {name: 'abc}\n", "Unterminated subscription string."},
      {"string ending in backslash", "proxies:\n  - name: \"ab\\\n", "Unterminated subscription string."},
      {"leading zeros", "proxies:\n  - {name: a, type: ss, server: s, port: 00443}\n",
       R"([{"id":"a","name":"a","type":"ss","server":"s","port":443}])"},
      {"eleven digits", "proxies:\n  - {name: a, type: ss, server: s, port: 00000000443}\n", "A subscription node is incomplete or invalid."},
      {"boolean port in YAML", "proxies:\n  - {name: a, type: ss, server: s, port: true}\n",
       R"([{"id":"a","name":"a","type":"ss","server":"s","port":1}])"},
      {"plain scalar keeps #", "proxies:\n  - name: a\n    type: ss\n    server: s\n    port: 1\n    password: abc # note\n",
       R"([{"id":"a","name":"a","type":"ss","server":"s","port":1,"password":"abc # note"}])"},
      {"comment after quoted", "proxies:\n  - name: a\n    type: ss\n    server: s\n    port: 1\n    password: 'abc' # note\n",
       R"([{"id":"a","name":"a","type":"ss","server":"s","port":1,"password":"abc"}])"},
      {"trailing data", "proxies:\n  - name: a\n    password: 'abc' x\n", "Trailing subscription data."},
      {"trailing data after flow node", "proxies:\n  - {name: a} x\n", "Trailing subscription data."},
      {"plain words stay text", "proxies:\n  - {name: a, type: ss, server: s, port: 1, cipher: True, password: null, uuid: -1, flow: 0x10, network: ~}\n",
       R"([{"id":"a","name":"a","type":"ss","server":"s","port":1,"cipher":"True","password":"null","uuid":"-1","flow":"0x10","network":"~"}])"},
      {"plain key runs over commas", "proxies:\n  - {a, b: 1, name: a, type: ss, server: s, port: 1}\n",
       R"([{"id":"a","name":"a","type":"ss","server":"s","port":1}])"},
      {"trailing comma in mapping", "proxies:\n  - {name: a, }\n", "Invalid node flow mapping."},
      {"trailing comma in sequence", "proxies:\n  - {name: a, type: ss, server: s, port: 1, alterId: [a, ]}\n",
       R"([{"id":"a","name":"a","type":"ss","server":"s","port":1,"alterId":["a"]}])"},
      {"unterminated sequence", "proxies:\n  - {name: [a, b}\n", "Unterminated sequence."},
      {"unterminated mapping", "proxies:\n  - {name: a,\n", "Unterminated node mapping."},
      {"open brace alone", "proxies:\n  - {\n", "Unterminated node mapping."},
      {"mapping ends after a value", "proxies:\n  - {name: a\n", "Incomplete node mapping."},
      {"bad separator", "proxies:\n  - {name: 'a' 'b'}\n", "Invalid node separator."},
      {"duplicate flow key", "proxies:\n  - {name: a, name: b}\n", "Invalid node flow mapping."},
      {"tag", "proxies:\n  - {name: !str a}\n", "YAML tags and aliases are not accepted."},
      {"alias", "proxies:\n  - name: *anchor\n", "YAML tags and aliases are not accepted."},
      {"seven levels", "proxies:\n  - name: a\n    type: ss\n    server: s\n    port: 1\n    flow: [[[[[[[1]]]]]]]\n",
       R"([{"id":"a","name":"a","type":"ss","server":"s","port":1,"flow":[[[[[[[1]]]]]]]}])"},
      {"eight levels", "proxies:\n  - name: a\n    flow: [[[[[[[[1]]]]]]]]\n", "Subscription nesting is too deep."},
      {"tab inside a quoted value", "proxies:\n  - name: 'a\tb'\n", "Tabs are not supported in subscription indentation."},
      {"tab on a comment line", "proxies:\n  - {name: a, type: ss, server: s, port: 1}\n  #\tnote\n\t\n",
       R"([{"id":"a","name":"a","type":"ss","server":"s","port":1}])"},
      {"line starting with a tab ends the list", "proxies:\n  - {name: a, type: ss, server: s, port: 1}\n\tx: [\n",
       R"([{"id":"a","name":"a","type":"ss","server":"s","port":1}])"},
      {"names differ in case", "proxies:\n  - {name: a, type: ss, server: s, port: 1}\n  - {name: A, type: ss, server: s, port: 1}\n",
       R"([{"id":"a","name":"a","type":"ss","server":"s","port":1},{"id":"A","name":"A","type":"ss","server":"s","port":1}])"},
      {"repeated names", "proxies:\n  - {name: a, type: ss, server: s, port: 1}\n  - {name: a, type: http, server: s, port: 1}\n",
       "Subscription node names must be unique."},
      {"groups and typeless entries skipped", "proxies:\n  - {type: select}\n  - {name: x}\n  - {type: URL-Test, name: g}\n  - {name: a, type: socks5, server: s, port: 1}\n",
       R"([{"id":"a","name":"a","type":"socks5","server":"s","port":1}])"},
      {"plugin fails the import", "proxies:\n  - {name: a, type: ss, server: s, port: 1}\n  - {name: b, type: ss, server: s, port: 1, plugin: obfs}\n",
       "This subscription requires a plugin that has not been implemented."},
      {"server with a blank", "proxies:\n  - {name: a, type: ss, server: 's x', port: 1}\n", "A subscription node is incomplete or invalid."},
      {"sequence as a node", "proxies:\n  - {name: a}\n  - [a]\n", "Invalid node property."},
      {"opening quote with a combining mark is plain text", "proxies:\n  - {name: '\u0301a', type: ss, server: s, port: 1}\n",
       "[{\"id\":\"'\u0301a'\",\"name\":\"'\u0301a'\",\"type\":\"ss\",\"server\":\"s\",\"port\":1}]"},
      {"opening brace with a combining mark is no mapping", "proxies:\n  - {\u0301name: a, type: ss}\n",
       "Invalid subscription node."},
      {"closing quote with a combining mark does not close", "proxies:\n  - {name: 'a'\u0301}\n",
       "Unterminated subscription string."},
  });
}

// The form of the last node decides at the limit: 2048 nodes pass when the last is a block node
// that ends with the text, and fail when it is a flow node. With flow nodes alone, 2047 is the
// most that passes.
TEST(SubscriptionYaml, NodeLimitCountsAllButTheLastBlockNode) {
  // The names n0, n1 and so on must differ, because repeated names are refused with another
  // message.
  auto nodes = [](int count, bool lastAsBlock) {
    std::string text = "proxies:\n";
    for (int i = 0; i < count; ++i) {
      const std::string name = "n" + std::to_string(i);
      if (i == count - 1 && lastAsBlock) {
        text += "  - name: " + name + "\n    type: ss\n    server: s\n    port: 1\n";
      } else {
        text += "  - {name: " + name + ", type: ss, server: s, port: 1}\n";
      }
    }
    return text;
  };
  EXPECT_EQ(subscriptionNodes(nodes(2047, false)).size(), 2047u);
  EXPECT_EQ(subscriptionNodes(nodes(2048, true)).size(), 2048u);
  EXPECT_EQ(outcome(nodes(2048, false)), "Too many subscription nodes.");
}

TEST(SubscriptionLimits, TextSizeIsCountedInBytes) {
  std::string text = "proxies:\n  - {name: a, type: ss, server: s, port: 1}\n";
  // The padding follows the node's line break, so it forms one comment line and leaves the node
  // count at one. The single '#' added later changes only the size, which makes size the reason
  // for the refusal.
  text.resize(kMaxSubscriptionBytes, '#');
  EXPECT_EQ(subscriptionNodes(text).size(), 1u);
  text.push_back('#');
  EXPECT_EQ(outcome(text), "Subscription exceeds 2 MB.");
}

// Random documents of the subset, read by PyYAML as the reference.
TEST(SubscriptionYaml, AgreesWithPyYamlOnItsSubset) {
  // The script prints one JSON object per line, with the document under text and the reference
  // result under nodes. The helper returns standard output without an exit status, so a failed
  // script shows only as missing lines.
  const std::string corpus =
      test::shell("python3 " MB_SOURCE_DIR "/tests/proxy/yaml_corpus.py 7 300");
  std::size_t cases = 0;
  for (std::size_t start = 0; start < corpus.size();) {
    const std::size_t end = corpus.find('\n', start);
    // When the last line has no line break, end is npos and the length is huge; substr cuts it to
    // what is left.
    const Json line = parseJson(corpus.substr(start, end - start));
    // In that case start jumps to the end of the corpus, because npos + 1 would wrap to 0 and read
    // it all again.
    start = end == std::string::npos ? corpus.size() : end + 1;
    const std::string text = line["text"].get<std::string>();
    // A refusal is a failure here, since the documents belong to the subset. It is recorded with
    // its text and the loop goes on.
    try {
      EXPECT_EQ(Json(subscriptionNodes(text)), line["nodes"]) << text;
    } catch (const AppError& e) {
      ADD_FAILURE() << e.message() << "\n" << text;
    }
    ++cases;
  }
  // Without this count an empty corpus would pass, since the loop would have compared nothing.
  EXPECT_EQ(cases, 300u);
}

TEST(SubscriptionUrl, AcceptsOnlyCompleteHttpsAddresses) {
  // The prefix keeps an accepted address apart from an error sentence and adds four characters to
  // the size compared below.
  auto check = [](const std::string& text) {
    try {
      return "ok: " + validateClashSubscriptionURL(text);
    } catch (const AppError& e) {
      return e.message();
    }
  };
  // Surrounding white space is cut, but the case of the host and the escape %20 come back as
  // given.
  EXPECT_EQ(check("  https://Sub.Example/path?token=a%20b  \n"), "ok: https://Sub.Example/path?token=a%20b");
  EXPECT_EQ(check("https://sub.example"), "ok: https://sub.example");
  EXPECT_EQ(check("HTTPS://sub.example/x"), "ok: HTTPS://sub.example/x");
  EXPECT_EQ(check(" \t\n"), "Enter a Clash subscription URL.");
  // The fixed part has 20 characters, so 2028 more reach the longest accepted address, 2048, and
  // the prefix makes it 2052. One more letter gives 2049 and fails.
  EXPECT_EQ(check("https://sub.example/" + std::string(2028, 'a')).size(), 2052u);
  EXPECT_EQ(check("https://sub.example/" + std::string(2029, 'a')), "The subscription URL is too long.");
  // The length counts user-perceived characters: e and a combining accent
  // are one (the strict parser then refuses the raw non-ASCII text).
  std::string accents;
  // Each pair takes three bytes, 6084 in all, yet the address still counts as exactly 2048
  // characters.
  for (int i = 0; i < 2028; ++i) accents += "e\u0301";
  EXPECT_EQ(check("https://sub.example/" + accents), "Subscription URLs must use https://.");
  // This text is also non-ASCII, so the length message shows that the length is checked before the
  // form.
  EXPECT_EQ(check("https://sub.example/" + accents + "e"), "The subscription URL is too long.");
  EXPECT_EQ(check("http://sub.example/"), "Subscription URLs must use https://.");
  EXPECT_EQ(check("sub.example/list"), "Subscription URLs must use https://.");
  EXPECT_EQ(check("https://sub example/"), "Subscription URLs must use https://.");
  EXPECT_EQ(check("https://user@sub.example/"), "Subscription URLs must not embed usernames or passwords.");
  EXPECT_EQ(check("https://user:pw@sub.example/"), "Subscription URLs must not embed usernames or passwords.");
  // The scheme is right but the host is empty, which has a message of its own.
  EXPECT_EQ(check("https:///list"), "Enter a complete https:// subscription URL.");
}

}  // namespace
}  // namespace mb::proxy
