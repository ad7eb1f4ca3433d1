#include "records/failure.h"
#include "storage/storage.h"

namespace vael {

std::string volumeID(FileSystem& files, const std::string& path) {
  const VolumeAttributes volume = files.volumeAttributes(path);
  if (volume.readOnly.value_or(false)) throw Failure("volume-unavailable");
  // An empty identity would equal the journal's volume before one is recorded.
  if (!volume.identity || volume.identity->empty()) throw Failure("volume-unavailable");
  return *volume.identity;
}

}  // namespace vael
