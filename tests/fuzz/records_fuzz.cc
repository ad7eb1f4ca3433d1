// libFuzzer target: the decoders of request.json, state.json and
// command.json. Whatever decodes must survive its own encoding unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/error.h"
#include "records/records.h"

// Offers the same bytes to three decoders, each in its own try block, so that a refusal by one
// does not keep the others from running. A record that decodes is encoded and decoded again, and a
// difference found aborts, which libFuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Borrows the buffer, which libFuzzer keeps valid until this call returns.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const vael::State state = vael::decodeState(text);
    if (!(vael::decodeState(vael::encodeState(state)) == state)) std::abort();
  } catch (const vael::PlatformError&) {
  }
  try {
    const vael::Request request = vael::decodeRequest(text);
    const vael::Request again = vael::decodeRequest(vael::encodeRequest(request));
    if (again.target != request.target || again.arguments != request.arguments) std::abort();
  } catch (const vael::PlatformError&) {
  }
  try {
    const vael::Command command = vael::decodeCommand(text);
    const vael::Command again = vael::decodeCommand(vael::encodeCommand(command));
    if (again.action != command.action || again.parent != command.parent) std::abort();
  } catch (const vael::PlatformError&) {
  }
  return 0;
}
