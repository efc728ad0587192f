/*
 * Holds the current notice in memory, beginning with the stored copy, and lets fetch() replace it
 * only with one that parseNotice accepts.
 */
#include "services/notice.h"

#include "base/net/http_session.h"
#include "services/announcements.h"
#include "services/service_hosts.h"
#include "services/user_http.h"
#include "services/user_store.h"

namespace mb::services {

NoticeService::NoticeService(UserStore& store, UserHttp& http, UserAnnouncements& announcements,
                             const ServiceHosts& hosts)
    : store_(store),
      http_(http),
      announcements_(announcements),
      url_("https://" + hosts.service + "/notice.json"),
      notice_(store.notice()) {}

Task<void> NoticeService::fetch() {
  std::optional<Notice> accepted;
  try {
    HttpRequest request;
    request.url = url_;
    request.timeout = kUserRequestTimeout;
    const std::string body = co_await http_.bounded(std::move(request), kNoticeMaxBytes);
    accepted = parseNotice(body);
  } catch (...) {
    // A failed fetch keeps the previous notice, silently.
  }
  // Reached with nothing accepted both when the request throws and when the body is refused.
  if (!accepted) co_return;
  // Set before the write and the announcement, so a listener that calls notice() gets the new one
  // even if storing failed.
  notice_ = accepted;
  try {
    store_.setNotice(*accepted);
  } catch (...) {
    // The notice still shows in this run.
  }
  announcements_.noticeChanged(*accepted);
}

}  // namespace mb::services
