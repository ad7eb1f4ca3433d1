#include "tests/campaign/volumes.h"
namespace vael::campaign {
std::vector<Row> runVolumeCases(const Campaign&) { return {}; }
}
