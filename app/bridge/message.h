// The page bridge's wire forms: accepting a request message from the page,
// and the reply and event scripts sent back. Pure functions, no WebKit.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/core/json_util.h"

namespace mb::bridge {

// A method name longer than this many UTF-8 bytes is dropped: the longest
// real one has 21, and the name is echoed in the unknown-operation sentence.
inline constexpr std::size_t kMaxMethodBytes = 99;
// At most this many requests are in flight; a further one is dropped, so a
// runaway page cannot queue unbounded native work.
inline constexpr std::size_t kMaxPending = 64;

// The sentence of the failure that answers a request whose body cannot be
// read as JSON but whose id can.
inline constexpr const char* kUnreadableRequest = "The request could not be read.";

// One accepted request from the page.
struct Request {
  Json id;             // as received: a text, a number or a Boolean
  std::string idText;  // its text form, the key in the in-flight set
  std::string method;  // at most kMaxMethodBytes bytes
  Json args;           // always an object
};

// The text form of an id, or nullopt when the id is neither a text nor a
// number. A text stays as it is; a number is written as the page would see
// it (integers in decimal, other values in the shortest round-trip form); a
// Boolean counts as the number 1 or 0, so `true`, 1 and "1" share one form.
std::optional<std::string> idTextForm(const Json& id);

// Any JSON value the page wrote, its lone surrogates read as U+FFFD (the
// page's engine writes one as an escape when a script cuts a text inside a
// character); throws JsonSyntaxError as parseJsonValue does.
Json parsePageJson(std::string_view json);

// Checks the body of a message whose sender was already checked, against the
// ids in flight. Returns nullopt when the message must be dropped silently:
// not an object, a bad id or method, the in-flight limit reached, or the id
// already in flight. Does not insert the id.
std::optional<Request> acceptMessage(const Json& body, const std::set<std::string>& pending);

// Checks the id of a message whose body cannot be read as JSON (a cycle,
// nesting beyond the limit) but whose id can.
// Returns the id's text form when the message is answered with the failure
// kUnreadableRequest, nullopt when it is dropped as acceptMessage would drop
// it (a bad id, the in-flight limit reached, the id already in flight).
std::optional<std::string> acceptUnreadable(const Json& id, const std::set<std::string>& pending);

// Every request is answered, so the page never waits for a reply that was
// not sent: nullopt only for an id that cannot be written as JSON, which no
// message parsed from the page carries.
//
// "window.nativeReply({"id":…,"result":…})"; when the result cannot be
// written as JSON, the failure reply with that sentence ("Invalid JSON
// data.") instead.
std::optional<std::string> successReply(const Json& id, const Json& result);
// "window.nativeReply({"error":…,"id":…})", the sentence's invalid UTF-8
// (a file name's bytes, say) replaced by U+FFFD.
std::optional<std::string> failureReply(const Json& id, std::string_view error);
// "window.nativeEvent({"name":…,"value":…})", or nullopt when the event
// cannot be written as JSON (then nothing is sent).
std::optional<std::string> eventScript(std::string_view name, const Json& value);

}  // namespace mb::bridge
