#pragma once
// Hostile requests, journals, commands, confirmations, archives, property
// lists and signatures, each with the outcome it must have.
#include <vector>

#include "tests/campaign/summary.h"
#include "tests/campaign/sweep.h"

namespace vael::campaign {
std::vector<Row> runHostileInputs(const Campaign& campaign);
}
