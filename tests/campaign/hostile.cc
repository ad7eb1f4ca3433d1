#include "tests/campaign/hostile.h"
namespace vael::campaign {
std::vector<Row> runHostileInputs(const Campaign&) { return {}; }
}
