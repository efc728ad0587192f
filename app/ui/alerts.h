// Modal alerts, awaited through their response signal (never a nested main
// loop, which would let the bridge re-enter while one is open).
#pragma once

#include <string>

#include "base/async/task.h"

typedef struct _GtkWindow GtkWindow;

namespace mb {

// Shows a modal message dialog with `title` as its primary text and
// `message` as its secondary text and one OK button, transient for `parent`
// when given; completes when the user closes it.
Task<void> showAlert(GtkWindow* parent, std::string title, std::string message);

}  // namespace mb
