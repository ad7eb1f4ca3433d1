// libFuzzer target: the requirement language. A text that parses has a
// canonical form that parses back to the same requirement.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/codesign/requirement_language.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto requirement = vael::parseRequirement(text);
  if (!requirement) return 0;
  const std::string canonical = vael::formatRequirement(*requirement);
  const auto again = vael::parseRequirement(canonical);
  if (!again || vael::formatRequirement(*again) != canonical) std::abort();
  vael::satisfies(*requirement, {"com.tallowbright.vael", "00"});
  return 0;
}
