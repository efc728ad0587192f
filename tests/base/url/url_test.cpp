// The strict URL parser and resolver, as tables of cases.
#include "base/core/url.h"

#include <gtest/gtest.h>

#include <string>

namespace mb {
namespace {

struct Parsed {
  const char* text;
  const char* scheme;
  const char* user;  // nullptr: absent
  const char* host;
  int port;          // -1: absent
  const char* path;
  const char* query;     // nullptr: absent
  const char* fragment;  // nullptr: absent
};

std::optional<std::string> optional(const char* text) {
  if (text == nullptr) return std::nullopt;
  return text;
}

TEST(UrlParse, KeepsEveryComponentAsWritten) {
  const Parsed cases[] = {
      {"https://example.com", "https", nullptr, "example.com", -1, "", nullptr, nullptr},
      {"HTTPS://Example.COM:8443/A/b?x=1#Frag", "HTTPS", nullptr, "Example.COM", 8443, "/A/b", "x=1", "Frag"},
      {"https://@host/", "https", "", "host", -1, "/", nullptr, nullptr},
      {"https://user:pa%20ss@host/", "https", "user:pa%20ss", "host", -1, "/", nullptr, nullptr},
      {"https://[::1]:443/", "https", nullptr, "[::1]", 443, "/", nullptr, nullptr},
      {"https://[2001:db8::7]/x", "https", nullptr, "[2001:db8::7]", -1, "/x", nullptr, nullptr},
      {"https://[::ffff:192.0.2.1]/", "https", nullptr, "[::ffff:192.0.2.1]", -1, "/", nullptr, nullptr},
      {"https://[1:2:3:4:5:6:7:8]/", "https", nullptr, "[1:2:3:4:5:6:7:8]", -1, "/", nullptr, nullptr},
      {"https://[v7.fe80::a+en1]/", "https", nullptr, "[v7.fe80::a+en1]", -1, "/", nullptr, nullptr},
      {"https://host:0/", "https", nullptr, "host", 0, "/", nullptr, nullptr},
      {"https://host:65535", "https", nullptr, "host", 65535, "", nullptr, nullptr},
      {"https://host:00443", "https", nullptr, "host", 443, "", nullptr, nullptr},
      {"https:///path", "https", nullptr, "", -1, "/path", nullptr, nullptr},
      {"https://h/p?q?/#f/?", "https", nullptr, "h", -1, "/p", "q?/", "f/?"},
      {"https://h?", "https", nullptr, "h", -1, "", "", nullptr},
      {"https://h#", "https", nullptr, "h", -1, "", nullptr, ""},
      {"https://h//a/./b/../c", "https", nullptr, "h", -1, "//a/./b/../c", nullptr, nullptr},
      {"zell://ui/index.html", "zell", nullptr, "ui", -1, "/index.html", nullptr, nullptr},
      {"a+b-c.d://h/", "a+b-c.d", nullptr, "h", -1, "/", nullptr, nullptr},
      {"https://h/!$&'()*+,;=:@-._~%2F", "https", nullptr, "h", -1, "/!$&'()*+,;=:@-._~%2F", nullptr, nullptr},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Url> url = parseUrl(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->user, optional(c.user));
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port.value_or(-1), c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, optional(c.query));
    EXPECT_EQ(url->fragment, optional(c.fragment));
    // Rebuilding gives a text that parses to the same URL.
    EXPECT_EQ(parseUrl(url->toString()), url);
  }
}

TEST(UrlParse, RefusesWhatTheGrammarDoesNotAllowInsteadOfRepairingIt) {
  const char* cases[] = {
      "",
      "https://exa mple.com/",  // a blank in the host
      "https://host/a b",
      "https://host/a\tb",
      "https://host/\x01",
      "https://h\xc3\xb4st/",  // non-ASCII
      "https://host/<x>",
      "https://ho\\st/",
      "https://host/{}",
      "https://host/a^b",
      "https://host/%zz",
      "https://host/%4",
      "https://host/%",
      "https://host:65536/",
      "https://host:99999999999999999999/",
      "https://host:/",
      "https://host:8a/",
      "https://host:-1/",
      "https://host:80:80/",
      "https://[::1/",
      "https://[::1]x/",
      "https://[1::2::3]/",
      "https://[fe80::1%25eth0]/",
      "https://[12345::]/",
      "https://[1:2:3:4:5:6:7:8:9]/",
      "https://[1:2:3:4:5:6:7]/",
      "https://[::1.2.3.256]/",
      "https://[::1.2.3.04]/",
      "https://[1.2.3.4::]/",
      "https://[v.x]/",
      "https://[vz.x]/",
      "https://[]/",
      "https://a@b@c/",
      "https://h/a#b#c",
      "https://h/[x]",
      "//host/path",
      "1https://h/",
      "ht tps://h/",
      "https:/host",
      "https:host",
      "mailto:a@b",
      "/relative",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parseUrl(text).has_value()) << text;
  }
}

TEST(UrlOrigin, ComparesSchemeHostAndOptionalPortAsWritten) {
  auto url = [](const char* text) { return *parseUrl(text); };
  EXPECT_TRUE(sameOrigin(url("https://h/a"), url("https://h/b?c")));
  EXPECT_FALSE(sameOrigin(url("https://h/"), url("https://h:443/")));  // explicit 443 differs from none
  EXPECT_FALSE(sameOrigin(url("https://h/"), url("http://h/")));
  EXPECT_FALSE(sameOrigin(url("https://h/"), url("HTTPS://h/")));
  EXPECT_FALSE(sameOrigin(url("https://h/"), url("https://H/")));
  EXPECT_EQ(url("https://h:8443/x?y").origin(), "https://h:8443");
  EXPECT_EQ(url("https://h/x").effectivePort(), 443);
  EXPECT_EQ(url("http://h/x").effectivePort(), 80);
  EXPECT_EQ(url("wss://h/x").effectivePort(), 443);
  EXPECT_EQ(url("zell://ui/").effectivePort(), -1);
  EXPECT_EQ(url("https://h:1/").effectivePort(), 1);
}

struct Resolved {
  const char* reference;
  const char* expected;  // nullptr: refused
};

// RFC 3986 section 5.4, with the strict reading of "http:g" and the RFC's
// "g:h" refused since this URL type always has an authority.
TEST(UrlResolve, FollowsTheReferenceResolutionExamples) {
  const Url base = *parseUrl("http://a/b/c/d;p?q");
  const Resolved cases[] = {
      {"g:h", nullptr},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", nullptr},
      // Absolute references and authorities are taken as written, dot
      // segments removed.
      {"HTTPS://Other:8443/x/../y", "HTTPS://Other:8443/y"},
      {"//u@h:1/p/./q", "http://u@h:1/p/q"},
      // Invalid references are refused, never repaired.
      {"a b", nullptr},
      {"1a:b", nullptr},
      {"g:h/x", nullptr},
      {"%zz", nullptr},
      {"//exa mple.com/", nullptr},
      {"//h:99999/", nullptr},
      {"g#a#b", nullptr},
      {"\\\\evil", nullptr},
  };
  for (const Resolved& c : cases) {
    SCOPED_TRACE(c.reference);
    std::optional<Url> url = resolveUrl(base, c.reference);
    if (c.expected == nullptr) {
      EXPECT_FALSE(url.has_value());
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->toString(), c.expected);
    }
  }
}

TEST(UrlResolve, MergesWithAnEmptyBasePathAsRoot) {
  const Url base = *parseUrl("https://h");
  EXPECT_EQ(resolveUrl(base, "x")->toString(), "https://h/x");
  EXPECT_EQ(resolveUrl(base, "?q")->toString(), "https://h?q");
  EXPECT_EQ(resolveUrl(base, "/.//x")->toString(), "https://h//x");
}

}  // namespace
}  // namespace mb
