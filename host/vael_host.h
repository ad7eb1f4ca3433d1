/* The host's toolkit for hosts written in C or any language that calls C.
 *
 * Every call returns VAEL_HOST_OK (0) or a non-negative count on success,
 * VAEL_HOST_REFUSED when the request breaks a rule (the message names it) and
 * VAEL_HOST_ERROR for any other failure. When `message` is not NULL it
 * receives a NUL-terminated description of the failure, cut to
 * `message_size` bytes; on success it is set to "". Strings passed in are
 * UTF-8 and stay owned by the caller; nothing returned needs freeing.
 * Places come from $XDG_STATE_HOME and $XDG_CONFIG_HOME (defaults below
 * $HOME), as for vael-txn. */
#ifndef VAEL_HOST_H
#define VAEL_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VAEL_HOST_OK = 0, VAEL_HOST_ERROR = -1, VAEL_HOST_REFUSED = -2 };

/* Creates a transaction and writes its request.json. `target` and `archive`
 * are absolute paths in standard form; `arguments` holds `argument_count`
 * launch arguments (NULL when none). The transaction directory's path goes
 * to `directory` (an error when it does not fit in `directory_size`). */
int vael_host_create(const char* target, const char* archive, const char* version,
                     const char* bundle_id, const char* const* arguments, size_t argument_count,
                     char* directory, size_t directory_size, char* message, size_t message_size);

/* Writes command.json: `action` is "cancel", "restart" or "quit"; "restart"
 * and "quit" are refused until the journal says "prepared". `parent` is the
 * host's process id, which the installer waits for before it swaps. */
int vael_host_send_command(const char* directory, const char* action, int parent, char* message,
                           size_t message_size);

typedef struct {
  int started;         /* 0 while the installer has written no journal yet */
  int terminal;        /* 1 for "completed", "failed", "rolled-back", "cancelled" */
  char phase[32];      /* "" when not started */
  char error[64];      /* "" when none */
  char error_phase[32];
} vael_host_journal;

int vael_host_read_journal(const char* directory, vael_host_journal* journal, char* message,
                           size_t message_size);

/* Starts the installer `installer` (absolute path of vael-update) for the
 * transaction: a systemd user unit where a user manager runs, the toolkit's
 * supervisor (vael-txn beside the installer) elsewhere. */
int vael_host_start(const char* directory, const char* installer, char* message,
                    size_t message_size);

/* The application's call at start-up with its own arguments and short
 * version: confirms the start through "--vael-update=DIR" when present, else
 * every transaction for this bundle that waits for a confirmation. Returns the
 * number of transactions confirmed. */
int vael_host_confirm_start(int argc, const char* const* argv, const char* version, char* message,
                            size_t message_size);

/* Removes a transaction whose journal is terminal and whose installer has
 * ended, with what was made to start it. Returns 1 when removed, 0 when left. */
int vael_host_remove_if_finished(const char* directory, char* message, size_t message_size);

#ifdef __cplusplus
}
#endif

#endif
