/*
 * Turns failures into sentences fit for showing; describe() rethrows a stored exception to learn
 * its type.
 */
#include "base/core/app_error.h"

#include <cstdlib>
#include <string_view>

namespace mb {

FileError::FileError(int error, const std::filesystem::path& file)
    : std::system_error(error, std::generic_category(), file.string()), file_(file) {}

std::string FileError::sentence() const {
  std::string shown = file_.string();
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    std::string_view prefix(home);
    while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
    // The match must end at a slash: with HOME=/home/ann, /home/ann/x becomes ~/x, while
    // /home/anna/x stays whole.
    if (shown.size() > prefix.size() && shown.compare(0, prefix.size(), prefix) == 0 &&
        shown[prefix.size()] == '/') {
      shown = "~" + shown.substr(prefix.size());
    }
  }
  return code().message() + ": " + shown + ".";
}

std::string describe(std::exception_ptr error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    return e.message();
  } catch (const FileError& e) {
    // FileError derives from std::system_error, so it must be caught before it, or the sentence
    // would lose the path.
    return e.sentence();
  } catch (const std::system_error& e) {
    return e.code().message() + ".";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "An unknown error occurred.";
  }
}

}  // namespace mb
