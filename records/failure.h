#pragma once
// The installer's own error value: a failure code and nothing else.
#include <exception>
#include <string>

namespace vael {

class Failure : public std::exception {
 public:
  explicit Failure(std::string code)
      : code_(std::move(code)), description_("Failure(code: \"" + code_ + "\")") {}
  const std::string& code() const { return code_; }
  // Failure(code: "journal-write")
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string code_;
  std::string description_;
};

}  // namespace vael
