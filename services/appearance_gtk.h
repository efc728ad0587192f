// The Linux layer of the window appearance: GTK's application-wide dark
// preference, and the XDG desktop portal's color-scheme setting.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "services/appearance.h"

namespace mb::services {

// GTK's application-wide dark preference.
class GtkWindowLook final : public WindowLook {
 public:
  GtkWindowLook();
  void apply(const std::string& appearance) override;
  bool systemIsDark() const override { return systemDark_; }
  // A new reading of the system's look; re-applies it when following it.
  void setSystemDark(bool dark);

 private:
  bool systemDark_;          // starts from the GTK theme's name
  std::string appearance_;   // the last applied setting
};

// Reads the portal's color-scheme once and follows its SettingChanged
// signal (not GtkSettings, which our own writes would feed back into).
class PortalLookWatcher {
 public:
  PortalLookWatcher(GtkWindowLook& look, SystemLookListener& listener);
  ~PortalLookWatcher();
  PortalLookWatcher(const PortalLookWatcher&) = delete;
  PortalLookWatcher& operator=(const PortalLookWatcher&) = delete;

  // Shared with the pending portal read and the signal handler.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The portal's color-scheme value (possibly wrapped in variants): 1 is
// "prefer dark"; nullopt when it is not a number.
std::optional<bool> colorSchemeIsDark(GVariant* value);

}  // namespace mb::services
