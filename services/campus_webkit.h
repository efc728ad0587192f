// The campus building directory's window: a generated page of the 12
// buildings with the one a room text points to highlighted, redrawn when the
// theme or the accent changes.
#pragma once

#include <optional>
#include <string>

#include "services/campus_rules.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace mb::services {

class UserStore;
class WindowLook;

class CampusDirectory {
 public:
  virtual ~CampusDirectory() = default;
  // Shows the directory for a room text. Throws kRoomTooLong.
  virtual CampusLookup open(std::string room) = 0;
  // Redraws an open directory with the current theme and accent.
  virtual void refresh() = 0;
};

class CampusWindow final : public CampusDirectory {
 public:
  // The window sizes, in pixels.
  static constexpr int kWidth = 1000;
  static constexpr int kHeight = 760;
  static constexpr int kMinWidth = 550;
  static constexpr int kMinHeight = 420;

  CampusWindow(UserStore& store, const WindowLook& look);
  ~CampusWindow() override;
  CampusWindow(const CampusWindow&) = delete;
  CampusWindow& operator=(const CampusWindow&) = delete;

  CampusLookup open(std::string room) override;
  void refresh() override;

  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // The page last loaded, for tests.
  const std::string& page() const { return page_; }

 private:
  UserStore& store_;
  const WindowLook& look_;
  GtkWidget* window_ = nullptr;          // owned (a toplevel); hidden on close
  WebKitWebView* view_ = nullptr;        // inside window_
  WebKitWebContext* context_ = nullptr;  // owned: ephemeral, this view's alone
  std::optional<int> selection_;         // the building of the last room text
  std::string query_;                    // the last room text, trimmed
  std::string page_;
};

}  // namespace mb::services
