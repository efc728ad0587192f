/*
 * Keeps GTK's dark preference in step with the chosen appearance and the desktop's own look. The
 * first system reading is a guess from the GTK theme's name; the watcher then refines it with one
 * portal read and later change signals. Both end in the same update, which sets the window look
 * first and tells the listener only if the value differs. The watcher's state is shared with the
 * pending read, which may finish after the watcher is gone.
 */
#include "services/appearance_gtk.h"

#include <gtk/gtk.h>

#include "base/async/executor.h"
#include "base/async/gio_await.h"

namespace mb::services {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
// A portal that does not answer within this is treated as absent.
constexpr int kPortalTimeoutMs = 3000;

bool gtkThemeIsDark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-theme-name", &name, nullptr);
  const bool dark = name != nullptr && g_str_has_suffix(name, "-dark");
  g_free(name);
  return dark;
}

}  // namespace

std::optional<bool> colorSchemeIsDark(GVariant* value) {
  GVariant* inner = g_variant_ref(value);
  // Read wraps the value in one more variant than SettingChanged does, so all layers are peeled.
  // Each step takes the inner value before releasing the outer one that holds it.
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<bool> dark;
  // 1 gives true, 0 and 2 give false; another type leaves nullopt, and the watcher then keeps its
  // last reading.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) dark = g_variant_get_uint32(inner) == 1;
  g_variant_unref(inner);
  return dark;
}

GtkWindowLook::GtkWindowLook() : systemDark_(gtkThemeIsDark()) {}

void GtkWindowLook::apply(const std::string& appearance) {
  appearance_ = appearance;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;  // no display: nothing to draw
  const bool dark = themeFor(appearance, *this) == "dark";
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

void GtkWindowLook::setSystemDark(bool dark) {
  // Set before apply(), which reads it back through systemIsDark(). An empty appearance_ is the
  // state before the first apply(), when there is nothing to redo.
  systemDark_ = dark;
  if (!appearance_.empty() && appearance_ != "dark" && appearance_ != "light") apply(appearance_);
}

struct PortalLookWatcher::State {
  GtkWindowLook* look;
  SystemLookListener* listener;
  GDBusConnection* bus = nullptr;  // owned reference
  unsigned signal = 0;
  bool alive = true;  // false once the watcher is gone

  ~State() {
    if (bus != nullptr) g_object_unref(bus);
  }

  void update(GVariant* value) {
    if (std::optional<bool> dark = colorSchemeIsDark(value)) {
      // Compared before the look is overwritten, or the two would be equal and the listener would
      // not hear of the change.
      const bool changed = *dark != look->systemIsDark();
      look->setSystemDark(*dark);
      if (changed) listener->systemLookChanged();
    }
  }

  static void changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                      gpointer data) {
    auto* self = static_cast<State*>(data);
    const char* space = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // "&s" borrows the strings from the parameters, while "v" hands over a reference that must be
    // released, whichever setting changed.
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    if (g_strcmp0(space, kAppearanceNamespace) == 0 && g_strcmp0(key, kColorScheme) == 0) self->update(value);
    g_variant_unref(value);
  }
};

namespace {

Task<void> readColorScheme(std::shared_ptr<PortalLookWatcher::State> state) {
  GDBusConnection* bus = state->bus;
  try {
    GVariant* reply = co_await GioAwait(
        [&](GAsyncReadyCallback done, gpointer data) {
          g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                                 g_variant_new("(ss)", kAppearanceNamespace, kColorScheme), G_VARIANT_TYPE("(v)"),
                                 G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, done, data);
        },
        [&](GAsyncResult* result, GError** error) { return g_dbus_connection_call_finish(bus, result, error); });
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // look and listener are plain pointers that may be dead once the watcher is, so they are
    // touched only while alive is set.
    if (state->alive) state->update(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  } catch (...) {
    // No portal: the GTK theme's name decides.
  }
}

}  // namespace

PortalLookWatcher::PortalLookWatcher(GtkWindowLook& look, SystemLookListener& listener)
    : state_(std::make_shared<State>()) {
  state_->look = &look;
  state_->listener = &listener;
  state_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (state_->bus == nullptr) return;
  // Subscribed before the read starts, so a change during the read is not missed. The handler gets
  // a bare pointer to the state.
  state_->signal = g_dbus_connection_signal_subscribe(state_->bus, nullptr, kSettingsInterface, "SettingChanged",
                                                      kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                      &State::changed, state_.get(), nullptr);
  spawn(readColorScheme(state_));
}

PortalLookWatcher::~PortalLookWatcher() {
  state_->alive = false;
  // The subscription has to end here because the handler's pointer does not keep the state alive.
  if (state_->bus != nullptr && state_->signal != 0) g_dbus_connection_signal_unsubscribe(state_->bus, state_->signal);
}

}  // namespace mb::services
