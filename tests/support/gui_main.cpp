// The entry of GUI test programs: GoogleTest after GTK, which needs the
// display that run_under_xvfb.sh provides.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("These tests need a display; run them under run_under_xvfb.sh.\n", stderr);
    return 1;
  }
  return RUN_ALL_TESTS();
}
