/*
 * Turns the page's sign-in arguments into the school service's typed value, refusing the whole set
 * when one text is missing.
 */
#include "app/bridge/school_contract.h"

#include "base/core/app_error.h"
#include "school/school_rules.h"

namespace mb::bridge {

school::SignIn signInArguments(const Json& args) {
  const std::string* baseUrl = stringMember(args, "baseURL");
  const std::string* username = stringMember(args, "username");
  const std::string* password = stringMember(args, "password");
  // Must come before the return, which dereferences all three pointers.
  if (baseUrl == nullptr || username == nullptr || password == nullptr) throw AppError(school::kInvalidInput);
  return school::SignIn{*baseUrl, *username, *password};
}

}  // namespace mb::bridge
