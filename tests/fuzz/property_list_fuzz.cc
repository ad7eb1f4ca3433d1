// libFuzzer target: the Info.plist reader (XML and binary).
#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "platform/property_list.h"

// Parses arbitrary bytes and looks up one key; a PlatformError is an accepted refusal, while
// another exception escapes and ends the run as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto list = vael::parsePropertyList(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)list.string("CFBundleShortVersionString");
  } catch (const vael::PlatformError&) {
  }
  return 0;
}
