/*
 * Runs the archive tool as a child process and turns directory trees into text that tests can
 * compare. The setters give entries known modes, times and attributes; describeTree then maps each
 * relative path to one line holding those facts, so a failed comparison shows which entry differs.
 * Most failed system calls are thrown as runtime_error, which ends the test that made them.
 */
#include "tests/archive/tree_fixture.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tests/archive/zip_craft.h"

extern char** environ;

namespace vael::test {
namespace fs = std::filesystem;

ToolResult runTool(const std::vector<std::string>& args, const std::string& cwd) {
  std::string outputPath = cwd + "/.tool-output";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these actions out in order: standard output goes to the file, standard error
  // joins it, and then the directory changes. The file is opened before the change, so a relative
  // `cwd` still names the right place.
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> all{VAEL_ARCHIVE_TOOL};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers lead into the strings of `all`, which must stay unchanged until the spawn. The
  // array has to end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int error = posix_spawn(&pid, VAEL_ARCHIVE_TOOL, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error) throw std::runtime_error("cannot start " VAEL_ARCHIVE_TOOL);
  int status;
  ::waitpid(pid, &status, 0);
  // Death by a signal maps to 128 plus its number, as shells do: signal 11 gives 139.
  ToolResult result{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readBytes(outputPath)};
  ::unlink(outputPath.c_str());
  return result;
}

namespace {

std::string attributesOf(const std::string& path) {
  std::string names(65536, '\0');
  ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  if (n < 0) return "";
  names.resize(static_cast<size_t>(n));
  std::vector<std::string> out;
  // The list is a run of NUL-terminated names. For "user.a" and "user.b" it has 14 bytes: names
  // start at 0 and 7, and the next start, 14, ends the loop.
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    std::string name = names.c_str() + at;
    // Other namespaces can hold entries set by the system, which would differ between equal trees.
    if (name.rfind("user.", 0) != 0) continue;
    std::string value(65536, '\0');
    ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(v < 0 ? 0 : static_cast<size_t>(v));
    out.push_back(name + "=" + value);
  }
  // The system promises no order for the names, so they are sorted before they are joined.
  std::sort(out.begin(), out.end());
  std::string joined;
  for (auto& a : out) joined += " " + a;
  return joined;
}

}  // namespace

std::map<std::string, std::string> describeTree(const std::string& root) {
  std::map<std::string, std::string> tree;
  // The iterator does not descend through links to directories, so a link is described as itself
  // and dangling ones do no harm.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string path = it->path().string();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    std::string d = std::string(S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "link" : "file") + " " +
                    (S_ISLNK(st.st_mode) ? "" : mode) + " t=" + std::to_string(st.st_mtim.tv_sec);
    if (S_ISLNK(st.st_mode)) d += " -> " + fs::read_symlink(path).string();
    if (S_ISREG(st.st_mode)) {
      // Short contents appear in full to make a failure readable; beyond 64 bytes the size and a
      // hash stand in for them.
      std::string content = readBytes(path);
      d += content.size() <= 64 ? " \"" + content + "\""
                                : " size=" + std::to_string(content.size()) + " hash=" +
                                      std::to_string(std::hash<std::string>{}(content));
    }
    tree[it->path().lexically_relative(root).string()] = d + attributesOf(path);
  }
  return tree;
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  writeBytes(path, content);
  // An explicit chmod gives the exact mode, whatever the umask, and comes after the write so that
  // a read-only mode cannot block it.
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
}

void setTime(const std::string& path, long seconds) {
  // The same second is set as access and modification time, with no fraction. The no-follow flag
  // below stamps a link itself, not its target.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat " + path);
}

void setAttribute(const std::string& path, const std::string& name, const std::string& value) {
  if (::setxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0) != 0)
    throw std::runtime_error("setxattr " + path);
}

}  // namespace vael::test
