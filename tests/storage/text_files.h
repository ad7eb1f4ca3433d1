#pragma once
// Small file helpers for the storage tests' real-disk cases.
#include <string>
#include <vector>

namespace vael::testing {

// Throw std::runtime_error when the file cannot be written or read.
void writeText(const std::string& path, const std::string& content);
std::string readText(const std::string& path);
// Names in `dir`, sorted, hidden ones included.
std::vector<std::string> namesIn(const std::string& dir);

}  // namespace vael::testing
