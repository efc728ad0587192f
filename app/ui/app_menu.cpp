#include "app/ui/app_menu.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace mb {
namespace {

struct Edit {
  const char* action;
  const char* label;
  const char* accel;
  const char* command;
};

constexpr Edit kEdits[] = {
    {"undo", "Undo", "<Primary>z", WEBKIT_EDITING_COMMAND_UNDO},
    {"cut", "Cut", "<Primary>x", WEBKIT_EDITING_COMMAND_CUT},
    {"copy", "Copy", "<Primary>c", WEBKIT_EDITING_COMMAND_COPY},
    {"paste", "Paste", "<Primary>v", WEBKIT_EDITING_COMMAND_PASTE},
    {"select-all", "Select All", "<Primary>a", WEBKIT_EDITING_COMMAND_SELECT_ALL},
};

using Run = std::function<void(MenuCommands&)>;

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
        if (std::shared_ptr<MenuCommands> commands = binding->commands.lock()) binding->run(*commands);
      }),
      new Binding{std::move(commands), std::move(run)},
      [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); }, GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  g_object_unref(action);
}

}  // namespace

void installMenu(GtkApplication* app, std::weak_ptr<MenuCommands> commands) {
  addAction(app, "about", commands, [](MenuCommands& c) { c.showAbout(); });
  addAction(app, "quit", commands, [](MenuCommands& c) { c.quit(); });
  for (const Edit& edit : kEdits) {
    const char* command = edit.command;
    addAction(app, edit.action, commands, [command](MenuCommands& c) { c.edit(command); });
  }

  GMenu* bar = g_menu_new();
  GMenu* appMenu = g_menu_new();
  GMenu* aboutSection = g_menu_new();
  g_menu_append(aboutSection, "About Marrowby", "app.about");
  GMenu* quitSection = g_menu_new();
  g_menu_append(quitSection, "Quit Marrowby", "app.quit");
  g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(aboutSection));
  g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(quitSection));
  GMenu* editMenu = g_menu_new();
  for (const Edit& edit : kEdits) {
    std::string detailed = std::string("app.") + edit.action;
    g_menu_append(editMenu, edit.label, detailed.c_str());
    const char* accels[] = {edit.accel, nullptr};
    gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
  }
  const char* quitAccels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(app, "app.quit", quitAccels);
  g_menu_append_submenu(bar, "Marrowby", G_MENU_MODEL(appMenu));
  g_menu_append_submenu(bar, "Edit", G_MENU_MODEL(editMenu));
  gtk_application_set_menubar(app, G_MENU_MODEL(bar));
  for (GMenu* menu : {aboutSection, quitSection, appMenu, editMenu, bar}) g_object_unref(menu);
}

}  // namespace mb
