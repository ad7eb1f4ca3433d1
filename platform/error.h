#pragma once
// The platform's own errors: every OS service reports failure by throwing a
// PlatformError. It carries the domain the error came from (POSIX error
// numbers apart from everything else), a code within that domain, a text that
// names what failed and the path, and optionally the error that caused it.
#include <exception>
#include <string>

namespace vael {

enum class ErrorDomain {
  posix,        // code is an errno value
  json,         // a JSON document could not be decoded
  propertyList, // a property list could not be parsed
  launch,       // a program could not be started
  other,
};

class PlatformError : public std::exception {
 public:
  PlatformError(ErrorDomain domain, int code, std::string message,
                std::exception_ptr underlying = nullptr);

  // A POSIX error for `what` failing on `path`, with the given errno.
  static PlatformError posix(int error, const std::string& what, const std::string& path);

  ErrorDomain domain() const { return domain_; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  // The error that caused this one, or null.
  const std::exception_ptr& underlying() const { return underlying_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  ErrorDomain domain_;
  int code_;
  std::string message_;
  std::exception_ptr underlying_;
  std::string description_;
};

// The textual description of any error, as log lines print it.
std::string describe(const std::exception_ptr& error);

}  // namespace vael
