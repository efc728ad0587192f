#include "base/core/app_error.h"

#include <system_error>

namespace mb {

std::string describe(std::exception_ptr error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    return e.message();
  } catch (const std::system_error& e) {
    return e.code().message() + ".";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "An unknown error occurred.";
  }
}

}  // namespace mb
