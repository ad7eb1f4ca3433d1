/*
 * Writes a synthetic application bundle with direct system calls and counts what it writes.
 * makeBundle owns one census and one random generator and passes both by reference through the
 * helpers, so the order of the calls decides the bytes of every generated file. The helpers create
 * and do not replace: a path that already exists makes them throw, and what was written before
 * that stays on disk. setVersion is the exception, replacing the Info.plist of a finished bundle.
 */
#include "bench/bundle_maker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vael::bench {
namespace {

// Takes the reason from errno, so the failing system call must be the last thing that set it.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// The sequence depends on the seed alone, and the unsigned arithmetic wraps modulo 2^64 by
// definition, so the same numbers come out on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

void makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) fail("mkdir", path);
}

void makeLink(const std::string& target, const std::string& path, BundleCensus& census) {
  if (::symlink(target.c_str(), path.c_str()) != 0) fail("symlink", path);
  ++census.links;
}

// O_EXCL refuses an existing file, so no path can be written and counted twice. The census grows
// only after close has succeeded.
void writeFile(const std::string& path, const std::string& data, mode_t mode, BundleCensus& census) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail("open", path);
  // write may take less than it was given, so the loop continues from where it stopped. Empty data
  // skips the loop and still leaves an empty file that is counted.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      ::close(fd);
      fail("write", path);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) fail("close", path);
  census.bytes += data.size();
  ++census.files;
}

// Every other file is random bytes; the rest is text that deflates about
// four to one, as resources and binaries of a real bundle do between them.
std::string content(Random& random, std::uint64_t size, bool compressible) {
  static const char* const words[] = {"alpha ", "render ", "glyph ", "sample ", "vector ", "layer ",
                                      "shader ", "token ", "frame ", "buffer ", "index ", "cache "};
  std::string data;
  // Both loops below append whole words and may pass size by up to 7 bytes; the 16 spare bytes
  // keep that from reallocating.
  data.reserve(size + 16);
  if (compressible) {
    while (data.size() < size) data += words[random.next() % 12];
  } else {
    while (data.size() < size) {
      std::uint64_t word = random.next();
      data.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
  }
  // Cuts the overshoot: for a size of 10, two random words give 16 bytes, of which 10 stay.
  data.resize(size);
  return data;
}

std::string readWhole(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) fail("open", path);
  std::string data;
  char buffer[1 << 16];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) data.append(buffer, n);
  std::fclose(file);
  return data;
}

// The values go in unescaped, so they must not contain XML special characters. The version's key
// and its string element must stay adjacent, because versionOf in bench_app.cc searches for them
// as one literal.
std::string infoPlist(const std::string& identifier, const std::string& version, const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
         "<key>CFBundleShortVersionString</key><string>" + version + "</string>"
         "<key>CFBundleExecutable</key><string>" + executable + "</string></dict></plist>\n";
}

void makeFramework(const std::string& path, const BundleShape& shape, Random& random, BundleCensus& census) {
  makeDirectory(path);
  makeDirectory(path + "/Versions");
  makeDirectory(path + "/Versions/A");
  makeDirectory(path + "/Versions/A/Resources");
  writeFile(path + "/Versions/A/Resources/Info.plist", infoPlist("com.tallowbright.vael.kit", "3.1", "Kit"), 0644,
            census);
  // File 0 is the framework's executable, so largeFiles must be at least 1 for the Kit link below
  // to have a target. Even indexes are text and odd ones random: Kit deflates, pack1.bin does not.
  for (int i = 0; i < shape.largeFiles; ++i) {
    std::string name = i == 0 ? "/Versions/A/Kit" : "/Versions/A/Resources/pack" + std::to_string(i) + ".bin";
    writeFile(path + name, content(random, shape.largeSize, i % 2 == 0), i == 0 ? 0755 : 0644, census);
  }
  // The links are relative, so they still resolve after the bundle is copied or renamed.
  makeLink("A", path + "/Versions/Current", census);
  makeLink("Versions/Current/Kit", path + "/Kit", census);
  makeLink("Versions/Current/Resources", path + "/Resources", census);
}

void makePlugin(const std::string& path, Random& random, BundleCensus& census) {
  makeDirectory(path);
  makeDirectory(path + "/Contents");
  makeDirectory(path + "/Contents/MacOS");
  makeDirectory(path + "/Contents/Resources");
  writeFile(path + "/Contents/Info.plist", infoPlist("com.tallowbright.vael.export", "1.4", "Export"), 0644, census);
  writeFile(path + "/Contents/MacOS/Export", content(random, 200 << 10, false), 0755, census);
  writeFile(path + "/Contents/Resources/strings.txt", content(random, 20 << 10, true), 0644, census);
}

}  // namespace

BundleCensus makeBundle(const std::string& bundle, const BundleShape& shape, const std::string& version,
                        const std::string& appProgram) {
  BundleCensus census;
  // The fixed seed makes equal shapes give equal resource, framework and plug-in bytes. Neither
  // the version nor appProgram draws from the generator.
  Random random(20240611);
  const std::string contents = bundle + "/Contents";
  makeDirectory(bundle);
  makeDirectory(contents);
  makeDirectory(contents + "/MacOS");
  makeDirectory(contents + "/Resources");
  makeDirectory(contents + "/Frameworks");
  makeDirectory(contents + "/PlugIns");
  writeFile(contents + "/Info.plist", infoPlist("com.tallowbright.vael", version, "app"), 0644, census);
  writeFile(contents + "/MacOS/app", readWhole(appProgram), 0755, census);
  // Runs on across directories, so file names are unique in the whole bundle, and its parity picks
  // both suffix and kind of content.
  int serial = 0;
  for (int d = 0; d < shape.directories; ++d) {
    char name[32];
    std::snprintf(name, sizeof name, "/Resources/d%03d", d);
    const std::string directory = contents + name;
    makeDirectory(directory);
    for (int f = 0; f < shape.filesPerDirectory; ++f, ++serial) {
      // With smallMax 4096 the modulus is 3073 and sizes run from 1024 to 4096. smallMax must be
      // at least 1024; 1023 would make the modulus zero.
      std::uint64_t size = 1024 + random.next() % (shape.smallMax - 1024 + 1);
      std::snprintf(name, sizeof name, "/r%05d.%s", serial, serial % 2 ? "dat" : "txt");
      writeFile(directory + name, content(random, size, serial % 2 == 0), 0644, census);
    }
    // The link points at the directory's first file: with 10 files each, d001 ends with serial 20,
    // so first is 10 and the target r00010.txt.
    const int first = serial - shape.filesPerDirectory;
    std::snprintf(name, sizeof name, "r%05d.%s", first, first % 2 ? "dat" : "txt");
    makeLink(name, directory + "/latest", census);
  }
  makeLink("d000", contents + "/Resources/Shared", census);
  makeFramework(contents + "/Frameworks/Kit.framework", shape, random, census);
  makePlugin(contents + "/PlugIns/Export.plugin", random, census);
  return census;
}

void setVersion(const std::string& bundle, const std::string& version) {
  const std::string path = bundle + "/Contents/Info.plist";
  // writeFile opens with O_EXCL, so the old file has to go first.
  if (::unlink(path.c_str()) != 0) fail("unlink", path);
  BundleCensus ignored;
  writeFile(path, infoPlist("com.tallowbright.vael", version, "app"), 0644, ignored);
}

}  // namespace vael::bench
