/*
 * Builds the application's menu bar and routes its items to a MenuCommands object. installMenu
 * registers the actions and their keys once, hangs an empty menu model on the application, and
 * lets setMenuLanguage fill it. Items refer to actions only by name, such as "app.undo", so a
 * language change rebuilds the labels without touching actions or keys. The model and its current
 * language live as data on the application object, which is why installMenu has to come before
 * setMenuLanguage can have an effect.
 */
#include "app/ui/app_menu.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace mb {
namespace {

// A label in the interface's two languages.
struct Label {
  const char* en;
  const char* zh;

  // Anything other than exactly "zh" gives English, so "zh-CN" does too.
  const char* in(const std::string& language) const { return language == "zh" ? zh : en; }
};

// One row supplies the action, its key and its menu item. The action name is stored without the
// "app." prefix, which is added where keys and items refer to it.
struct Edit {
  const char* action;
  Label label;
  const char* accel;
  const char* command;
};

// Row order is the order of the items in the Edit menu.
constexpr Edit kEdits[] = {
    {"undo", {"Undo", "撤销"}, "<Primary>z", WEBKIT_EDITING_COMMAND_UNDO},
    {"cut", {"Cut", "剪切"}, "<Primary>x", WEBKIT_EDITING_COMMAND_CUT},
    {"copy", {"Copy", "复制"}, "<Primary>c", WEBKIT_EDITING_COMMAND_COPY},
    {"paste", {"Paste", "粘贴"}, "<Primary>v", WEBKIT_EDITING_COMMAND_PASTE},
    {"select-all", {"Select All", "全选"}, "<Primary>a", WEBKIT_EDITING_COMMAND_SELECT_ALL},
};

constexpr Label kAppMenu{"Marrowby", "Marrowby"};
constexpr Label kAbout{"About Marrowby", "关于 Marrowby"};
constexpr Label kQuit{"Quit Marrowby", "退出 Marrowby"};
constexpr Label kEditMenu{"Edit", "编辑"};

// Kept on the application: the menu bar's model (a window's menu bar follows
// changes to its items, not a new model) and the language it is in.
constexpr const char* kBarKey = "marrowby-menu-bar";
// Unset until the first setMenuLanguage call, which is how that call knows it must fill the bar.
constexpr const char* kLanguageKey = "marrowby-menu-language";

using Run = std::function<void(MenuCommands&)>;

// Allocated per action and owned by its signal connection, whose destroy callback deletes it.
struct Binding {
  std::weak_ptr<MenuCommands> commands;
  Run run;
};

void addAction(GtkApplication* app, const char* name, std::weak_ptr<MenuCommands> commands, Run run) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_signal_connect_data(
      action, "activate",
      G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
        auto* binding = static_cast<Binding*>(data);
        // The locked pointer keeps the commands alive until the run returns, even if the last
        // other owner lets go meanwhile.
        if (std::shared_ptr<MenuCommands> commands = binding->commands.lock()) binding->run(*commands);
      }),
      new Binding{std::move(commands), std::move(run)},
      [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); }, GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  // The action map took its own reference, so the creating one is dropped.
  g_object_unref(action);
}

}  // namespace

void installMenu(GtkApplication* app, std::weak_ptr<MenuCommands> commands) {
  addAction(app, "about", commands, [](MenuCommands& c) { c.showAbout(); });
  addAction(app, "quit", commands, [](MenuCommands& c) { c.quit(); });
  for (const Edit& edit : kEdits) {
    // Copies the pointer to a static string, so the stored lambda doesn't depend on the loop
    // variable.
    const char* command = edit.command;
    addAction(app, edit.action, commands, [command](MenuCommands& c) { c.edit(command); });
  }

  for (const Edit& edit : kEdits) {
    const std::string detailed = std::string("app.") + edit.action;
    const char* accels[] = {edit.accel, nullptr};
    gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
  }
  const char* quitAccels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(app, "app.quit", quitAccels);
  GMenu* bar = g_menu_new();
  gtk_application_set_menubar(app, G_MENU_MODEL(bar));
  // Hands the creating reference to the application's data. This must precede setMenuLanguage,
  // which returns early when it finds no bar.
  g_object_set_data_full(G_OBJECT(app), kBarKey, bar, g_object_unref);
  setMenuLanguage(app, "en");
}

void setMenuLanguage(GtkApplication* app, const std::string& language) {
  auto* bar = static_cast<GMenu*>(g_object_get_data(G_OBJECT(app), kBarKey));
  const auto* shown = static_cast<const char*>(g_object_get_data(G_OBJECT(app), kLanguageKey));
  if (bar == nullptr || (shown != nullptr && language == shown)) return;
  // Keeps a copy, since the caller's string may not outlive this call; replacing it frees the
  // previous one.
  g_object_set_data_full(G_OBJECT(app), kLanguageKey, g_strdup(language.c_str()), g_free);

  // Emptied and refilled in place, because the window follows changes to this model.
  g_menu_remove_all(bar);
  GMenu* appMenu = g_menu_new();
  GMenu* aboutSection = g_menu_new();
  g_menu_append(aboutSection, kAbout.in(language), "app.about");
  GMenu* quitSection = g_menu_new();
  g_menu_append(quitSection, kQuit.in(language), "app.quit");
  // Separate unlabelled sections make GTK draw a divider between About and Quit.
  g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(aboutSection));
  g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(quitSection));
  GMenu* editMenu = g_menu_new();
  for (const Edit& edit : kEdits) {
    const std::string detailed = std::string("app.") + edit.action;
    g_menu_append(editMenu, edit.label.in(language), detailed.c_str());
  }
  g_menu_append_submenu(bar, kAppMenu.in(language), G_MENU_MODEL(appMenu));
  g_menu_append_submenu(bar, kEditMenu.in(language), G_MENU_MODEL(editMenu));
  // The menus that contain these hold their own references. The bar is left out because the
  // application's data owns it.
  for (GMenu* menu : {aboutSection, quitSection, appMenu, editMenu}) g_object_unref(menu);
}

// Points to a static string, so callers must not free it.
const char* aboutTitle(const std::string& language) { return kAbout.in(language); }

}  // namespace mb
