// The app's one way out, as the services see it: the updater hands over to
// its installer and the assistant relaunches the app by asking for the same
// deferred quit that the menu and the session use.
#pragma once

namespace mb {

class TerminationRequests {
 public:
  virtual ~TerminationRequests() = default;
  // Asks the app to quit; the app decides when (it may defer or refuse).
  virtual void requestTermination() = 0;
};

}  // namespace mb
