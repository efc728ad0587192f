// The menu bar: "Marrowby" with About and Quit, and "Edit" with the web
// view's editing commands, each with its key. Its labels follow the
// interface's language, English or Chinese.
#pragma once

#include <memory>
#include <string>

typedef struct _GtkApplication GtkApplication;

namespace mb {

// What the menu's items do.
class MenuCommands {
 public:
  virtual ~MenuCommands() = default;
  virtual void showAbout() = 0;
  virtual void quit() = 0;
  // One of WebKit's editing commands ("Undo", "Cut", "Copy", ...).
  virtual void edit(const char* command) = 0;
};

// Adds the actions and the menu bar (in English) to `app`. An item chosen
// after the commands are gone does nothing.
void installMenu(GtkApplication* app, std::weak_ptr<MenuCommands> commands);

// Relabels the menu bar that installMenu gave `app` in `language` ("en" or
// "zh"); nothing happens when it is in that language already.
void setMenuLanguage(GtkApplication* app, const std::string& language);

// The About item's label in `language`, which is also the About window's
// title.
const char* aboutTitle(const std::string& language);

}  // namespace mb
