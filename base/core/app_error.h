// The program-wide error: one complete English sentence.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace mb {

// Every user-visible failure is an AppError whose message is shown as it
// stands: in alerts, on standard error and as the page's `error`.
class AppError : public std::exception {
 public:
  explicit AppError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Superseded or cancelled asynchronous work.
class CancelledError : public AppError {
 public:
  CancelledError() : AppError("The operation was cancelled.") {}
};

// Text that is not JSON (or a top-level scalar where a container is needed).
class JsonSyntaxError : public AppError {
 public:
  JsonSyntaxError()
      : AppError("The data couldn't be read because it isn't in the correct format.") {}
};

// A failed operation on one file. Its sentence keeps the system's text and
// names the file, with the home folder written as "~", for example
// "Permission denied: ~/.config/Marrowby/native-state.json.".
class FileError : public std::system_error {
 public:
  FileError(int error, const std::filesystem::path& file);

  const std::filesystem::path& file() const noexcept { return file_; }
  std::string sentence() const;

 private:
  std::filesystem::path file_;
};

// The description of any caught exception: an AppError's message, a
// standard exception's what(), or a fixed sentence for anything else.
std::string describe(std::exception_ptr error);

}  // namespace mb
