// The window appearance: light, dark, or the system's look, applied to every
// window of the process at once. The system's look comes from the XDG
// desktop portal's color-scheme setting, falling back to a GTK theme whose
// name ends in "-dark".
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

namespace mb::services {

class WindowLook {
 public:
  virtual ~WindowLook() = default;
  // "dark" or "light" fixes the look; anything else follows the system.
  virtual void apply(const std::string& appearance) = 0;
  // Whether the system's look is dark now.
  virtual bool systemIsDark() const = 0;
};

// "dark" or "light": the stored appearance, or the system's look when it
// is "system" (or anything else).
std::string themeFor(const std::string& appearance, const WindowLook& look);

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

// Told when the system's look changes.
class SystemLookListener {
 public:
  virtual ~SystemLookListener() = default;
  virtual void systemLookChanged() = 0;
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
