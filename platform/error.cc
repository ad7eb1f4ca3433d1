/*
 * Builds each PlatformError's full text in its constructor, including that of the error beneath
 * it, so what() only returns a stored string.
 */
#include "platform/error.h"

#include <cstring>

namespace vael {
namespace {

const char* domainName(ErrorDomain domain) {
  switch (domain) {
    case ErrorDomain::posix: return "POSIX";
    case ErrorDomain::json: return "JSON";
    case ErrorDomain::propertyList: return "PropertyList";
    case ErrorDomain::launch: return "Launch";
    case ErrorDomain::other: return "Other";
  }
  return "Other";
}

}  // namespace

PlatformError::PlatformError(ErrorDomain domain, int code, std::string message,
                             std::exception_ptr underlying)
    : domain_(domain), code_(code), message_(std::move(message)), underlying_(std::move(underlying)) {
  description_ = message_ + " (" + domainName(domain_) + " error " + std::to_string(code_) + ")";
  // describe calls what() on the cause, and a PlatformError's text already holds its own cause, so
  // a chain of them prints in full.
  if (underlying_) description_ += " caused by " + describe(underlying_);
}

// The text must start with what and a space: isFlushError recognises a failed flush by the prefix
// "fsync ".
PlatformError PlatformError::posix(int error, const std::string& what, const std::string& path) {
  return PlatformError(ErrorDomain::posix, error, what + " " + path + ": " + std::strerror(error));
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace vael
