// libFuzzer target: the seal (signature) reader. Malformed input is refused
// with a reason; a seal that reads must read again from its own encoding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/codesign/seal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto decoded = vael::decodeSeal(text, error);
  if (!decoded) {
    if (error.empty()) std::abort();
    return 0;
  }
  const std::string encoded = vael::encodeSeal(decoded->seal);
  std::string again;
  if (!vael::decodeSeal(encoded, again)) std::abort();
  return 0;
}
