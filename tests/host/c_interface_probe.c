/* Compiled as C: the header must serve C hosts. */
#include "host/vael_host.h"

/* The archive path and version are fixed, so callers vary only the target, the bundle identifier
   and the buffers. The count 1 passed on must match the single entry in `arguments`. */
int vaelHostCProbeCreate(const char* target, const char* bundle_id, char* directory, size_t size,
                         char* message, size_t message_size) {
  const char* arguments[] = {"--fresh-start=2"};
  return vael_host_create(target, "/tmp/update.zip", "2.0", bundle_id, arguments, 1, directory, size,
                          message, message_size);
}

int vaelHostCProbeJournal(const char* directory, vael_host_journal* journal, char* message,
                          size_t message_size) {
  return vael_host_read_journal(directory, journal, message, message_size);
}
