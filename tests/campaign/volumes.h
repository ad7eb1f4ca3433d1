#pragma once
// The application's folder on a loop-mounted volume that goes away, is
// replaced by another volume, or turns read-only while the installer waits.
#include <vector>

#include "tests/campaign/summary.h"
#include "tests/campaign/sweep.h"

namespace vael::campaign {
std::vector<Row> runVolumeCases(const Campaign& campaign);
}
