#pragma once
// Running a shell command line from a test.
#include <string>

namespace vael::testing {

// Runs `command` with /bin/sh; its exit status, or -1 when it did not exit.
// Its standard output goes to `output` when given, else to the test's own.
int shell(const std::string& command, std::string* output = nullptr);

}  // namespace vael::testing
