/*
 * Turns a caught exception into the short code that the journal stores as the reason for a
 * failure.
 */
#include <cerrno>

#include "engine/installer.h"
#include "records/phases.h"
#include "platform/error.h"
#include "records/failure.h"

namespace vael {

std::string errorCode(const std::exception_ptr& error) {
  try {
    // The pointer must not be null, as rethrow_exception requires.
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    return failure.code();
  } catch (const PlatformError& platform) {
    // Recursion lets the root cause decide: ENOSPC wrapped in another platform error still gives
    // diskFull.
    if (platform.underlying()) return errorCode(platform.underlying());
    if (platform.domain() != ErrorDomain::posix) return code::filesystemError;
    if (platform.code() == ENOSPC) return code::diskFull;
    if (platform.code() == EPERM || platform.code() == EACCES) return code::accessDenied;
    return code::filesystemError;
  } catch (...) {
    return code::filesystemError;
  }
}

}  // namespace vael
