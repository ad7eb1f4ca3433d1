/*
 * Drives the host library's C interface through two functions compiled as C, and checks what they
 * leave behind with the C++ record decoder. One test goes through a refused creation, one whose
 * output buffer is too small, a successful one, and then journal reads before and after a state
 * file exists. The order matters, since each creation names the same target and an unfinished
 * transaction blocks its target.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/vael_host.h"
#include "records/records.h"
#include "tests/host/cli.h"

extern "C" int vaelHostCProbeCreate(const char* target, const char* bundle_id, char* directory,
                                    size_t size, char* message, size_t message_size);
extern "C" int vaelHostCProbeJournal(const char* directory, vael_host_journal* journal, char* message,
                                     size_t message_size);

namespace vael::testing {
namespace {

TEST(CInterface, CreatesRefusesAndReadsTheJournal) {
  HostScratch s;
  useScratchPlaces(s);
  char directory[512];
  char message[256];
  EXPECT_EQ(vaelHostCProbeCreate(s.target.c_str(), "com.tallowbright.vael.beta", directory, sizeof directory,
                                 message, sizeof message),
            VAEL_HOST_REFUSED);
  EXPECT_NE(std::string(message).find("bundle identifier"), std::string::npos) << message;

  // Eight bytes cannot hold a path below the scratch root, so this must end as an error and not as
  // a refusal.
  char tiny[8];
  EXPECT_EQ(vaelHostCProbeCreate(s.target.c_str(), "com.tallowbright.vael", tiny, sizeof tiny, message,
                                 sizeof message),
            VAEL_HOST_ERROR);

  // The transaction whose path could not be handed back is gone again, so
  // it does not block its target.
  ASSERT_EQ(vaelHostCProbeCreate(s.target.c_str(), "com.tallowbright.vael", directory, sizeof directory,
                                 message, sizeof message),
            VAEL_HOST_OK)
      << message;
  EXPECT_STREQ(message, "");
  EXPECT_EQ(decodeRequest(s.read(std::string(directory) + "/request.json")).arguments,
            std::vector<std::string>{"--fresh-start=2"});

  // No state.json exists yet; that reads as success with `started` at 0.
  vael_host_journal journal;
  ASSERT_EQ(vaelHostCProbeJournal(directory, &journal, message, sizeof message), VAEL_HOST_OK);
  EXPECT_EQ(journal.started, 0);
  // Given an error, the fixture records "preparing" as the phase that failed, hence `error_phase`
  // below.
  s.journal(directory, "failed", "disk-full");
  ASSERT_EQ(vaelHostCProbeJournal(directory, &journal, message, sizeof message), VAEL_HOST_OK);
  EXPECT_EQ(journal.started, 1);
  EXPECT_EQ(journal.terminal, 1);
  EXPECT_STREQ(journal.phase, "failed");
  EXPECT_STREQ(journal.error, "disk-full");
  EXPECT_STREQ(journal.error_phase, "preparing");
}

}  // namespace
}  // namespace vael::testing
