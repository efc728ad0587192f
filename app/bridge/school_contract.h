// The school operations' arguments as the page sends them.
#pragma once

#include "base/core/json_util.h"
#include "school/school_service.h"

namespace mb::bridge {

// {"baseURL", "username", "password"}, each a text; refused with the
// client's own input sentence otherwise.
school::SignIn signInArguments(const Json& args);

}  // namespace mb::bridge
