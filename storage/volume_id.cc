#include "records/failure.h"
#include "records/phases.h"
#include "storage/storage.h"

namespace vael {

std::string volumeID(FileSystem& files, const std::string& path) {
  const VolumeAttributes volume = files.volumeAttributes(path);
  if (volume.readOnly.value_or(false)) throw Failure(code::volumeUnavailable);
  // An empty identity would equal the journal's volume before one is recorded.
  if (!volume.identity || volume.identity->empty()) throw Failure(code::volumeUnavailable);
  return *volume.identity;
}

}  // namespace vael
