#pragma once
// Every phase of a transaction and every failure code of the system: the
// texts that state.json holds in its phase, error and errorPhase members.
#include <algorithm>
#include <initializer_list>
#include <string>

namespace vael {

namespace phase {
inline constexpr const char* preparing = "preparing";
inline constexpr const char* prepared = "prepared";
inline constexpr const char* armed = "armed";
inline constexpr const char* replacing = "replacing";
inline constexpr const char* installed = "installed";
inline constexpr const char* confirming = "confirming";
inline constexpr const char* rollingBack = "rolling-back";
inline constexpr const char* completed = "completed";
inline constexpr const char* failed = "failed";
inline constexpr const char* rolledBack = "rolled-back";
inline constexpr const char* cancelled = "cancelled";
// A status text, never stored as a phase.
inline constexpr const char* waitingForVolume = "waiting-for-volume";
}  // namespace phase

namespace code {
inline constexpr const char* invalidRequest = "invalid-request";
inline constexpr const char* installerInterrupted = "installer-interrupted";
inline constexpr const char* volumeUnavailable = "volume-unavailable";
inline constexpr const char* journalWrite = "journal-write";
inline constexpr const char* journalSync = "journal-sync";
inline constexpr const char* filesystemError = "filesystem-error";
inline constexpr const char* extractFailed = "extract-failed";
inline constexpr const char* invalidArchive = "invalid-archive";
inline constexpr const char* diskFull = "disk-full";
inline constexpr const char* accessDenied = "access-denied";
inline constexpr const char* signatureInvalid = "signature-invalid";
inline constexpr const char* identityMismatch = "identity-mismatch";
inline constexpr const char* versionMismatch = "version-mismatch";
inline constexpr const char* applicationRunning = "application-running";
inline constexpr const char* launchFailed = "launch-failed";
inline constexpr const char* launchUnconfirmed = "launch-unconfirmed";
}  // namespace code

inline constexpr std::initializer_list<const char*> terminalPhases = {
    phase::completed, phase::failed, phase::rolledBack, phase::cancelled};
// The phases in which the installed bundle may already have been replaced.
inline constexpr std::initializer_list<const char*> rollbackPhases = {
    phase::replacing, phase::installed, phase::confirming, phase::rollingBack};

inline bool isOneOf(const std::string& text, std::initializer_list<const char*> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* p) { return text == p; });
}

}  // namespace vael
