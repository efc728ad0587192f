// The outside hosts of the user services. They are build settings (CMake
// cache variables), never user input; tests pass their own fake names.
#pragma once

#include <string>

namespace mb::services {

struct ServiceHosts {
  std::string translate;    // the web translation endpoint
  std::string myMemory;     // the MyMemory translation API
  std::string service;      // the service's own host (the notice)
  std::string forum;        // the forum's primary host
  std::string forumSecond;  // the forum's second host, in its "xn--" ASCII form
};

// The names this build was configured with, in lower case.
ServiceHosts buildServiceHosts();

}  // namespace mb::services
