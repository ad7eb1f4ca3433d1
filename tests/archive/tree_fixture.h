#pragma once
// The tool run as a process, and a comparable description of a directory
// tree.
#include <map>
#include <string>
#include <vector>

namespace vael::test {

struct ToolResult {
  int status;          // exit status, or 128 + signal
  std::string output;  // standard output and standard error
};

// Runs the built vael-archive with `args` in the working directory `cwd`.
ToolResult runTool(const std::vector<std::string>& args, const std::string& cwd);

// Path relative to `root` -> type, permission bits, modification time in
// seconds, content or link target, and the user.* attributes.
std::map<std::string, std::string> describeTree(const std::string& root);

void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
void setTime(const std::string& path, long seconds);
void setAttribute(const std::string& path, const std::string& name, const std::string& value);

}  // namespace vael::test
