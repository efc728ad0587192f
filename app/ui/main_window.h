// The main window: the interface's web view in a GTK application window,
// whose frame is saved under "Marrowby.main" between runs.
#pragma once

#include <filesystem>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace mb {

class MainWindow {
 public:
  // The first frame, and the smallest the interface's layout is made for.
  static constexpr int kWidth = 1180;
  static constexpr int kHeight = 820;
  static constexpr int kMinWidth = 520;
  static constexpr int kMinHeight = 580;
  static constexpr const char* kFrameName = "Marrowby.main";

  // Creates the window around `view`, centred, then restores a frame saved
  // in `<stateDirectory>/window.ini` by an earlier run. Not shown yet.
  MainWindow(GtkApplication* app, WebKitWebView* view, std::filesystem::path stateDirectory);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  // Brings the window to the front.
  void present();
  // Writes the current frame to window.ini.
  void saveFrame();

 private:
  void restoreFrame();

  GtkWindow* window_;                    // owned ref; kept alive by the application too
  std::filesystem::path frameFile_;      // <state>/window.ini
};

}  // namespace mb
