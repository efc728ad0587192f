/*
 * Lower-cases the host names set as build macros and fills ServiceHosts by position, in its
 * declared order.
 */
#include "services/service_hosts.h"

#include "base/core/ascii.h"

namespace mb::services {

ServiceHosts buildServiceHosts() {
  return ServiceHosts{asciiLower(MB_TRANSLATE_HOST), asciiLower(MB_MYMEMORY_HOST), asciiLower(MB_SERVICE_HOST),
                      asciiLower(MB_FORUM_HOST), asciiLower(MB_FORUM_SECOND_HOST)};
}

}  // namespace mb::services
