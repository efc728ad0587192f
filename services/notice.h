// The service notice: one short announcement published as /notice.json on
// the service's host, fetched once per start, checked field by field and
// kept in the store so that it shows without a network.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "base/core/json_util.h"

namespace mb::services {

// The notice file's size limit: an announcement, not a document.
inline constexpr std::size_t kNoticeMaxBytes = 65536;
// Field limits in user-perceived characters, sized for a banner.
inline constexpr std::size_t kNoticeMaxIdCharacters = 128;
inline constexpr std::size_t kNoticeMaxTitleCharacters = 256;
inline constexpr std::size_t kNoticeMaxContentCharacters = 20000;

struct Notice {
  std::string id;
  std::string title;
  std::string content;  // plain text; never markup
  std::string type;     // "info", "warning", "success" or "error"

  Json toJson() const;
  // A notice stored by an earlier run; nullopt unless every field is a text.
  static std::optional<Notice> fromStored(const Json& stored);
  bool operator==(const Notice&) const = default;
};

// Checks a downloaded notice file; nullopt when it is refused for any reason
// (not a JSON object within the limit, a missing or malformed field).
std::optional<Notice> parseNotice(std::string_view bytes);

class UserHttp;
class UserStore;
class UserAnnouncements;
struct ServiceHosts;

// What the app calls: one fetch at launch, and the notice for the state.
class ServiceNotice {
 public:
  virtual ~ServiceNotice() = default;
  virtual Task<void> fetch() = 0;
  virtual std::optional<Notice> notice() const = 0;
};

class NoticeService final : public ServiceNotice {
 public:
  // Starts from the notice stored by an earlier run, if any.
  NoticeService(UserStore& store, UserHttp& http, UserAnnouncements& announcements, const ServiceHosts& hosts);
  NoticeService(const NoticeService&) = delete;
  NoticeService& operator=(const NoticeService&) = delete;

  // Fetches the notice once; never fails. An accepted notice replaces the
  // held one, is stored (a failed write is ignored) and announced; any
  // failure keeps the previous notice silently.
  Task<void> fetch() override;
  std::optional<Notice> notice() const override { return notice_; }

 private:
  UserStore& store_;
  UserHttp& http_;
  UserAnnouncements& announcements_;
  std::string url_;  // https://<service host>/notice.json
  std::optional<Notice> notice_;
};

}  // namespace mb::services
