/*
 * Exercises the proxy node model and its error type through GoogleTest: which nodes pass
 * validation and with which message the others fail, how nodes survive a trip through JSON, and
 * how equality relates to hashing. Small helpers build a bare node and derive variants by copy, so
 * tests share no mutable state and can run in any order. A thread running through them is that an
 * optional field which is absent is not the same as one holding an empty string. Failures surface
 * as ProxyError, whose description text is compared word for word, so rewording a message means
 * editing the expectations here.
 */
#include "proxy/node.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "proxy/error.h"

namespace mb::proxy {
namespace {

// Hyphenated lower-case form; the VLESS rows below vary its case and punctuation to show which
// spellings are accepted.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Fills just the five mandatory fields and leaves the optional ones absent. The result need not be
// valid: a bare "vmess" node fails for lack of a UUID.
ProxyNode base(const std::string& type) {
  ProxyNode node;
  node.id = node.name = "n";
  node.type = type;
  node.server = "proxy.example";
  node.port = 443;
  return node;
}

struct ValidationCase {
  const char* label;
  ProxyNode node;
  const char* error;  // nullptr when the node passes
};

// Takes the node by value, so the caller's fixture stays untouched and can seed many rows. The
// plain function pointer accepts only lambdas without captures; kUuid still works inside them
// because it has static storage.
ProxyNode with(ProxyNode node, void (*change)(ProxyNode&)) {
  change(node);
  return node;
}

TEST(ProxyNodeValidation, AppliesTheRulesInOrderWithTheirMessages) {
  // This and the next two nodes pass validation as they stand, so a row that changes one field
  // ties its result to that field.
  const ProxyNode ss = with(base("ss"), [](ProxyNode& n) {
    n.cipher = "aes-128-gcm";
    n.password = "pw";
  });
  const ProxyNode vmess = with(base("vmess"), [](ProxyNode& n) { n.uuid = kUuid; });
  const ProxyNode vless = with(base("vless"), [](ProxyNode& n) { n.uuid = kUuid; });
  const ProxyNode trojan = with(base("trojan"), [](ProxyNode& n) { n.password = "pw"; });
  // Shared by several rows, because a missing password and an unsupported cipher produce the same
  // message.
  const char* ssCipher = "Shadowsocks requires a password and one of aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305";
  const char* vmessSecurity = "This VMess implementation supports auto, aes-128-gcm and chacha20-poly1305";
  // Near-identical rows mark the boundaries: alterId 65535 passes and 65536 fails. A cipher may
  // carry a leading tab and a trailing no-break space, but a trailing line break is refused, and a
  // blank before the type is refused as well. Letter case is ignored in type, cipher and network.
  const std::vector<ValidationCase> cases = {
      {"plain host, port 1", with(ss, [](ProxyNode& n) { n.port = 1; }), nullptr},
      {"trailing blank in server", with(ss, [](ProxyNode& n) { n.server = "a.example "; }), "Missing server address or port"},
      {"tab in server", with(ss, [](ProxyNode& n) { n.server = "a\tb"; }), "Missing server address or port"},
      {"line separator in server", with(ss, [](ProxyNode& n) { n.server = "a\u2028b"; }), "Missing server address or port"},
      {"empty server", with(ss, [](ProxyNode& n) { n.server = ""; }), "Missing server address or port"},
      {"port 0", with(ss, [](ProxyNode& n) { n.port = 0; }), "Missing server address or port"},
      {"SS in capitals", with(ss, [](ProxyNode& n) { n.type = "SS"; }), nullptr},
      {"ShadowSocks", with(ss, [](ProxyNode& n) { n.type = "ShadowSocks"; }), nullptr},
      {"VMESS", with(vmess, [](ProxyNode& n) { n.type = "VMESS"; }), nullptr},
      {"leading blank in type", with(ss, [](ProxyNode& n) { n.type = " ss"; }), "Unsupported proxy protocol"},
      {"http type", base("http"), "Unsupported proxy protocol"},
      {"AES-256-GCM, empty password", with(ss, [](ProxyNode& n) {
         // Two changes in one row: the upper-case cipher is accepted, and an empty password counts
         // as present for Shadowsocks. Only the reset() row below fails there, whereas Trojan
         // refuses the empty string too.
         n.cipher = "AES-256-GCM";
         n.password = "";
       }), nullptr},
      {"chacha20-poly1305 alias trimmed", with(ss, [](ProxyNode& n) { n.cipher = "\tCHACHA20-POLY1305\u00a0"; }), nullptr},
      {"cipher with a line break", with(ss, [](ProxyNode& n) { n.cipher = "aes-128-gcm\n"; }), ssCipher},
      {"AES-192", with(ss, [](ProxyNode& n) { n.cipher = "aes-192-gcm"; }), ssCipher},
      {"no password", with(ss, [](ProxyNode& n) { n.password.reset(); }), ssCipher},
      {"SS over grpc", with(ss, [](ProxyNode& n) { n.network = "grpc"; }), "Shadowsocks requires TCP or WebSocket transport"},
      {"VMess alterId 65535", with(vmess, [](ProxyNode& n) { n.alterId = 65535; }), nullptr},
      {"VMess alterId 65536", with(vmess, [](ProxyNode& n) { n.alterId = 65536; }), "VMess alterId must be in 0...65535"},
      {"VMess alterId -1", with(vmess, [](ProxyNode& n) { n.alterId = -1; }), "VMess alterId must be in 0...65535"},
      {"VMess without uuid", base("vmess"), "VMess requires a valid UUID"},
      {"VMess cipher empty", with(vmess, [](ProxyNode& n) { n.cipher = ""; }), nullptr},
      {"VMess cipher AUTO", with(vmess, [](ProxyNode& n) { n.cipher = "AUTO"; }), nullptr},
      {"VMess cipher none", with(vmess, [](ProxyNode& n) { n.cipher = "none"; }), vmessSecurity},
      {"VMess over h2", with(vmess, [](ProxyNode& n) { n.network = "h2"; }), "VMess requires TCP or WebSocket transport"},
      {"VLESS cipher NONE", with(vless, [](ProxyNode& n) { n.cipher = "NONE"; }), nullptr},
      {"VLESS cipher with leading blank", with(vless, [](ProxyNode& n) { n.cipher = " none"; }),
       "VLESS encryption must be none; use TLS for transport security"},
      {"VLESS flow", with(vless, [](ProxyNode& n) { n.flow = "xtls-rprx-vision"; }),
       "VLESS flow control (e.g. xtls-rprx-vision) is not supported"},
      {"VLESS empty flow", with(vless, [](ProxyNode& n) { n.flow = ""; }), nullptr},
      {"VLESS upper-case UUID", with(vless, [](ProxyNode& n) { n.uuid = "B831381D-6324-4D53-AD4F-8CDA48B30811"; }), nullptr},
      {"VLESS UUID without hyphens", with(vless, [](ProxyNode& n) { n.uuid = "b831381d63244d53ad4f8cda48b30811"; }),
       "VLESS requires a valid UUID"},
      {"VLESS UUID in braces", with(vless, [](ProxyNode& n) { n.uuid = "{b831381d-6324-4d53-ad4f-8cda48b3081}"; }),
       "VLESS requires a valid UUID"},
      {"VLESS over quic", with(vless, [](ProxyNode& n) { n.network = "quic"; }), "VLESS requires TCP or WebSocket transport"},
      {"Trojan empty password", with(trojan, [](ProxyNode& n) { n.password = ""; }), "Trojan requires a non-empty password"},
      {"Trojan network WS", with(trojan, [](ProxyNode& n) { n.network = "WS"; }), nullptr},
      {"Trojan over grpc", with(trojan, [](ProxyNode& n) { n.network = "grpc"; }), "Trojan requires TCP or WebSocket transport"},
      {"unusable TLS name still validates", with(trojan, [](ProxyNode& n) { n.serverName = "bad name"; }), nullptr},
  };
  for (const auto& c : cases) {
    // Adds the row's label to any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.label);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(c.node.validate());
      continue;
    }
    // A try block rather than EXPECT_THROW, because the message has to be compared as well as the
    // exception type.
    try {
      c.node.validate();
      // Reached only if validate() returned normally. The failure is non-fatal, so the remaining
      // rows still run.
      ADD_FAILURE() << "passed";
    } catch (const ProxyError& e) {
      EXPECT_EQ(e.description(), c.error);
    }
  }
}

TEST(ProxyNodeJson, WritesOnlyPresentKeysAndReadsStrictly) {
  // Has neither cipher nor password, so validate() would reject it; the round trip shows that
  // encoding and decoding do not depend on validity.
  const ProxyNode minimal = base("ss");
  const Json written = toJson(minimal);
  // The five are id, name, type, server and port; absent optionals must not appear as nulls or
  // defaults.
  EXPECT_EQ(written.size(), 5u);
  EXPECT_EQ(nodeFromJson(written), minimal);

  ProxyNode full = base("vmess");
  full.cipher = "auto";
  full.password = "p";
  full.uuid = kUuid;
  full.alterId = 4;
  full.tls = true;
  full.serverName = "s";
  // An explicit false, like the empty flow below, must come back as a present value and not
  // collapse into absent.
  full.skipCertVerify = false;
  full.network = "ws";
  full.wsPath = "/p";
  full.wsHost = "h";
  full.udp = true;
  full.flow = "";
  // Goes through actual text, so the writer and parser are covered along with the field mapping.
  EXPECT_EQ(nodeFromJson(parseJson(writeJson(toJson(full)))), full);

  // Decodes of text as another encoder writes it: other key order, nulls.
  const ProxyNode decoded = nodeFromJson(parseJson(
      R"({"port": 8388, "server": "s", "type": "ss", "name": "a", "id": "a", "tls": null, "x": [1]})"));
  // A null optional reads as absent, and the unknown key "x" is ignored whatever its value.
  EXPECT_FALSE(decoded.tls.has_value());
  EXPECT_EQ(decoded.port, 8388);

  // Strictness covers range and JSON type alike: 70000 exceeds the port range, 443.0 is refused
  // although it is a whole number, and the string "443" is not converted. Unlike the null tls
  // above, a null server is refused just as a missing one is.
  const char* refused[] = {
      R"({"id":"a","name":"a","type":"ss","server":"s","port":70000})",
      R"({"id":"a","name":"a","type":"ss","server":"s","port":-1})",
      R"({"id":"a","name":"a","type":"ss","server":"s","port":443.0})",
      R"({"id":"a","name":"a","type":"ss","server":"s","port":"443"})",
      R"({"id":"a","name":"a","type":"ss","server":"s","port":1,"tls":"true"})",
      R"({"id":"a","name":"a","type":"ss","server":"s","port":1,"alterId":1.5})",
      R"({"id":"a","name":"a","type":"ss","port":1})",
      R"({"id":"a","name":"a","type":"ss","server":null,"port":1})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_THROW(nodeFromJson(parseJson(text)), ProxyError);
  }
}

TEST(ProxyNodeIdentity, AbsentAndEmptyDifferInEqualityAndHash) {
  ProxyNode a = base("vless");
  ProxyNode b = a;
  b.flow = "";
  EXPECT_NE(a, b);
  // Stronger than the hash contract, which lets unequal values collide; it requires the hash to
  // tell an absent flow from an empty one.
  EXPECT_NE(std::hash<ProxyNode>{}(a), std::hash<ProxyNode>{}(b));
  // Only reset() restores equality with a; assigning an empty string would keep the field present.
  b.flow.reset();
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<ProxyNode>{}(a), std::hash<ProxyNode>{}(b));
  // Equal nodes must hash alike for the set to find the duplicate, so inserting both leaves one
  // element.
  std::unordered_set<ProxyNode> set = {a, b};
  EXPECT_EQ(set.size(), 1u);
}

TEST(ProxyErrorText, FixedCasesHaveNoFinalPeriod) {
  EXPECT_EQ(ProxyError::timeout().description(), "The proxy connection timed out");
  EXPECT_EQ(ProxyError::bufferLimit().description(), "The proxy exceeded its bounded buffering limit");
  EXPECT_EQ(ProxyError::authentication().description(), "The proxy response failed authentication");
  EXPECT_EQ(ProxyError::nonceExhausted().description(), "The encrypted session reached its nonce limit; reconnect");
  EXPECT_EQ(ProxyError::randomness().description(), "The system could not generate secure random bytes");
  EXPECT_EQ(ProxyError::closed().description(), "The proxy connection is closed");
  // Unlike the fixed cases above, dial carries the caller's text through unchanged.
  EXPECT_EQ(ProxyError::dial("x").description(), "x");
}

}  // namespace
}  // namespace mb::proxy
