/*
 * Decides which addresses the forum may load, which cookies a sign-on request carries, and what
 * that request and the failure page contain. ForumPolicy holds two lower-cased hosts; approved()
 * accepts either, while a sign-in address must be on the first. For sign-on, forwardedCookies()
 * picks cookies in the form signOnBody() writes, signOnReplyUrl() takes the address out of the
 * answer, and consumptionURL() tests such an address. Refusals there are thrown as AppError, while
 * the navigation tests simply return their answer.
 */
#include "services/forum_rules.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>

#include "base/core/app_error.h"
#include "base/core/ascii.h"
#include "base/core/json_util.h"
#include "base/core/unicode.h"

namespace mb::services {
namespace {

// current_locale and uiStateCookie are forwarded too but do not count as a session by themselves;
// the three names in the next list do.
constexpr std::array<std::string_view, 5> kForwardedNames = {"JSESSIONID", "psaid", "sl-session", "current_locale",
                                                             "uiStateCookie"};
constexpr std::array<std::string_view, 3> kSessionNames = {"JSESSIONID", "psaid", "sl-session"};

// Percent-decoding that fails on a malformed escape or bytes that are not
// UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must be present: "%4" at the end of the text fails, "%41" gives "A". A "+"
    // is left as it is, not turned into a space.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = asciiHexValue(text[i + 1]);
    const int low = asciiHexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

struct QueryItem {
  std::string name;
  std::optional<std::string> value;  // absent when the item has no "="
};

// Splits first and decodes after, so an encoded "&" or "=" stays part of its name or value. One
// bad escape rejects the whole query. "a" has no value, "a=" an empty one, and "a=b=c" the value
// "b=c"; an empty query still gives one item with an empty name.
std::optional<std::vector<QueryItem>> queryItems(std::string_view query) {
  std::vector<QueryItem> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t amp = query.find('&', start);
    std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const std::size_t equals = item.find('=');
    std::optional<std::string> name = percentDecoded(item.substr(0, equals));
    if (!name) return std::nullopt;
    QueryItem parsed{*name, std::nullopt};
    if (equals != std::string_view::npos) {
      parsed.value = percentDecoded(item.substr(equals + 1));
      if (!parsed.value) return std::nullopt;
    }
    items.push_back(std::move(parsed));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return items;
}

bool hasControlOrFormat(std::string_view utf8) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(utf8.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), i, length, c);
    // U8_NEXT gives a negative value for ill-formed bytes, which count as unacceptable too.
    if (c < 0) return true;
    const int8_t type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
  }
  return false;
}

// A cookie's domain matches the host the way the session sent it: exactly
// for a host-only cookie, or the host or any host under it for a domain
// cookie.
bool cookieForHost(const HttpCookie& cookie, const std::string& host) {
  std::string domain = asciiLower(cookie.domain);
  if (domain.starts_with('.')) domain.erase(0, 1);
  if (host == domain) return true;
  // The dot in front keeps the host "myschool.example" from matching the domain "school.example".
  return cookie.includeSubdomains && host.size() > domain.size() && host.ends_with("." + domain);
}

bool oneOf(std::string_view name, const auto& names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

// origin_ is built from hosts_[0], so hosts_ has to be declared before it in the class.
ForumPolicy::ForumPolicy(std::string_view primaryHost, std::string_view secondHost)
    : hosts_{asciiLower(primaryHost), asciiLower(secondHost)}, origin_("https://" + hosts_[0]) {}

std::string ForumPolicy::entry(std::string_view theme) const {
  // The theme is "dark" or "light": nothing to escape.
  return origin_ + "/?embed=marrowby&theme=" + std::string(theme);
}

// The empty-host test matters if one of the two hosts is configured empty, which an address
// without a host would equal. A user name or a port other than 443 refuses the address.
bool ForumPolicy::approved(const Url& url) const {
  const std::string host = asciiLower(url.host);
  return asciiLower(url.scheme) == "https" && !host.empty() && (host == hosts_[0] || host == hosts_[1]) &&
         (!url.port || *url.port == 443) && !url.user;
}

bool ForumPolicy::approved(std::string_view url) const {
  std::optional<Url> parsed = parseUrl(url);
  return parsed && approved(*parsed);
}

bool ForumPolicy::sameOrigin(const Url& url) const { return approved(url) && asciiLower(url.host) == hosts_[0]; }

std::string ForumPolicy::consumptionURL(std::string_view text) const {
  const AppError invalid(kInvalidSignInAddress);
  std::optional<Url> url = parseUrl(text);
  if (!url || !sameOrigin(*url) || url->path != "/sso/consume" || url->fragment) throw invalid;
  std::optional<std::vector<QueryItem>> items = queryItems(url->query.value_or(""));
  if (!url->query) items = std::vector<QueryItem>{};
  if (!items) throw invalid;
  const QueryItem* token = nullptr;
  const QueryItem* next = nullptr;
  int tokens = 0;
  int nexts = 0;
  for (const QueryItem& item : *items) {
    if (item.name == "token") {
      token = &item;
      ++tokens;
    } else if (item.name == "next") {
      next = &item;
      ++nexts;
    }
  }
  // Counting instead of taking the first match rejects a repeated token or next, where two readers
  // could pick different values.
  if (tokens != 1 || !token->value || token->value->empty() || token->value->size() > kMaxSignInTokenBytes) {
    throw invalid;
  }
  if (nexts != 1 || !next->value) throw invalid;
  const std::string& target = *next->value;
  // `target` is already decoded once. It must be a path on this host: "//" would begin a host
  // name, and URL parsers may take a backslash for a slash.
  if (!target.starts_with('/') || target.starts_with("//") || target.find('\\') != std::string::npos ||
      hasControlOrFormat(target)) {
    throw invalid;
  }
  std::optional<Url> origin = parseUrl(origin_);
  std::optional<Url> resolved = origin ? resolveUrl(*origin, target) : std::nullopt;
  if (!resolved || !sameOrigin(*resolved)) throw invalid;
  // Decoded once more to catch a second layer: "/%252Fx" in the query arrives as "/%2Fx" and here
  // becomes "//x". Text that does not decode is judged as it stands.
  const std::string again = percentDecoded(target).value_or(target);
  if (again.starts_with("//") || again.find('\\') != std::string::npos) throw invalid;
  return std::string(text);
}

bool browserMayOpen(std::string_view url) {
  std::optional<Url> parsed = parseUrl(url);
  if (!parsed) return false;
  const std::string scheme = asciiLower(parsed->scheme);
  // A plain substring test, so a name that merely ends in token, as in "mytoken=1", is kept from
  // the browser too.
  return (scheme == "http" || scheme == "https") && !parsed->user &&
         (!parsed->query || parsed->query->find("token=") == std::string::npos);
}

NavigationDecision decideNavigation(const ForumPolicy& policy, std::string_view url, bool newWindow,
                                    bool userClick) {
  NavigationDecision decision;
  if (url.empty()) return decision;
  if (policy.approved(url)) {
    // An approved address asked for in a new window is answered with loadHere instead of allow;
    // the two are not set together.
    if (newWindow) {
      decision.loadHere = true;
    } else {
      decision.allow = true;
    }
    return decision;
  }
  // Other addresses go to the browser only on a new-window request or a user's click; a navigation
  // with neither leaves openInBrowser false.
  decision.openInBrowser = (newWindow || userClick) && browserMayOpen(url);
  return decision;
}

std::vector<HttpCookie> forwardedCookies(const std::vector<HttpCookie>& jar, std::string_view schoolUrl,
                                         std::int64_t now) {
  std::optional<Url> school = parseUrl(schoolUrl);
  if (!school || school->scheme != "https" || school->host.empty()) throw AppError(kSchoolSessionNeeded);
  const std::string host = asciiLower(school->host);
  std::vector<HttpCookie> kept;
  bool session = false;
  for (const HttpCookie& cookie : jar) {
    // What the session holds for the school's address: its host, the path
    // "/", and not expired.
    const bool forUrl = cookieForHost(cookie, host) && (cookie.path.empty() || cookie.path == "/");
    if (!forUrl) continue;
    // An expiry of 0 marks a cookie without one; a cookie that expires exactly now is already
    // dead.
    const bool live = cookie.expires == 0 || cookie.expires > now;
    if (!oneOf(cookie.name, kForwardedNames) || cookie.value.empty() || !live) continue;
    std::string domain = asciiLower(cookie.domain);
    while (domain.starts_with('.')) domain.erase(0, 1);
    while (domain.ends_with('.')) domain.pop_back();
    if (!(domain == host || host.ends_with("." + domain))) continue;
    kept.push_back(cookie);
    if (oneOf(cookie.name, kSessionNames)) session = true;
  }
  if (!session) throw AppError(kSchoolSessionExpired);
  return kept;
}

std::string signOnBody(const std::vector<HttpCookie>& cookies, std::string_view theme, std::string_view schoolUrl) {
  Json list = Json::array();
  for (const HttpCookie& c : cookies) list.push_back(Json{{"domain", c.domain}, {"name", c.name}, {"value", c.value}});
  Json body = Json::object();
  body["cookies"] = std::move(list);
  body["next"] = "/?embed=marrowby&theme=" + std::string(theme);
  body["schoolUrl"] = std::string(schoolUrl);
  return writeJson(body);
}

std::string signOnReplyUrl(std::string_view body) {
  const Json reply = jsonObject(body, kSignOnReplyMaxBytes);
  const std::string* url = stringMember(reply, "url");
  // Only the presence of a string "url" is settled here; whether it is an acceptable sign-in
  // address is for consumptionURL().
  if (url == nullptr) throw AppError(kNoSignInAddress);
  return *url;
}

// The styles are inline and the page's own markup fetches nothing, so it can be shown when the
// network is down.
std::string loadFailedPage(std::string_view sentence, std::string_view theme) {
  const bool dark = theme == "dark";
  const std::string_view page = dark ? "#14191f" : "#f5f7f8";
  const std::string_view text = dark ? "#e8edf2" : "#20303b";
  std::string html = "<!doctype html><html><head><meta charset='utf-8'><title>Marrowby Forum</title><style>";
  html += "html{color-scheme:" + std::string(dark ? "dark" : "light") + "}";
  html += "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:" +
          std::string(page) + ";color:" + std::string(text) + ";font:15px/1.5 system-ui,sans-serif}";
  html += "main{max-width:32em;padding:2em}h1{font-size:1.25em;font-weight:600;margin:0}";
  html += "</style></head><body><main><h1 id='reason'>" + std::string(sentence) + "</h1></main></body></html>";
  return html;
}

}  // namespace mb::services
