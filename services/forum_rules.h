// ForumPolicy: which addresses belong to the forum, the forum's entry
// address, the check of the one-time sign-in address its sign-on endpoint
// returns, and what the forum's web view may do with a navigation. Pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/url.h"
#include "base/net/http_cookie.h"

namespace mb::services {

inline constexpr const char* kInvalidSignInAddress = "The forum returned an invalid sign-in address.";
inline constexpr const char* kNoSignInAddress = "The forum returned no sign-in address.";
inline constexpr const char* kSchoolSessionNeeded = "A current school session is needed.";
inline constexpr const char* kSchoolSessionExpired = "The school session has expired.";
// A sign-in token fits in a URL that every server accepts.
inline constexpr std::size_t kMaxSignInTokenBytes = 8192;
// The sign-on reply holds one address.
inline constexpr std::size_t kSignOnReplyMaxBytes = 65536;

class ForumPolicy {
 public:
  // The primary host and the second host (in its "xn--" ASCII form).
  ForumPolicy(std::string_view primaryHost, std::string_view secondHost);

  // "https://<primary>".
  const std::string& origin() const { return origin_; }
  // Both hosts, in lower case.
  const std::array<std::string, 2>& hosts() const { return hosts_; }
  // "https://<primary>/?embed=marrowby&theme=<theme>".
  std::string entry(std::string_view theme) const;
  // An https address on one of the hosts, on no port but 443, without a
  // user name or password.
  bool approved(const Url& url) const;
  bool approved(std::string_view url) const;
  // Approved and on the primary host.
  bool sameOrigin(const Url& url) const;
  // The sign-on endpoint's address checked; returned unchanged. Throws
  // kInvalidSignInAddress.
  std::string consumptionURL(std::string_view text) const;

 private:
  std::array<std::string, 2> hosts_;  // primary, second
  std::string origin_;
};

// Whether a foreign address may go to the default browser: http(s), no
// user name or password, and no "token=" in its query (a sign-in token
// never leaves the app).
bool browserMayOpen(std::string_view url);

// What the forum view does with a navigation.
struct NavigationDecision {
  bool allow = false;          // let the view follow it
  bool loadHere = false;       // load the address in the forum view instead
  bool openInBrowser = false;  // hand the address to the default browser
};

// `newWindow`: the page asked for a new window (a link with a blank target).
// `userClick`: a link click or form submission by the user; WebKitGTK does
// not tell a main-frame navigation from a sub-frame one, so only a user's
// click on a foreign address opens the browser.
NavigationDecision decideNavigation(const ForumPolicy& policy, std::string_view url, bool newWindow,
                                    bool userClick);

// The school cookies the sign-on forwards: those the school session holds
// for `schoolUrl` (an https URL with a host), named JSESSIONID, psaid,
// sl-session, current_locale or uiStateCookie, with a value, not expired at
// `now` (Unix seconds). Throws kSchoolSessionNeeded or kSchoolSessionExpired.
std::vector<HttpCookie> forwardedCookies(const std::vector<HttpCookie>& jar, std::string_view schoolUrl,
                                         std::int64_t now);

// The forum view's own page for a load that failed, in its "light" or
// "dark" theme: the network sentence (base/net/network_error_rules.h), a
// fixed sentence with no markup characters, under the window's status line
// that says the forum could not load.
std::string loadFailedPage(std::string_view sentence, std::string_view theme);

// The sign-on request body: sorted keys, compact, slashes unescaped.
std::string signOnBody(const std::vector<HttpCookie>& cookies, std::string_view theme, std::string_view schoolUrl);

// The reply's "url". Throws the JSON reader's errors or kNoSignInAddress.
std::string signOnReplyUrl(std::string_view body);

}  // namespace mb::services
