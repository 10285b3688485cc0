// libssh, loaded when the first SSH connection is dialled or key parsed
// rather than with the program: only the SSH executor uses it.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "util/dynlib.h"
#include "util/error.h"

namespace korvanth::executor::ssh {

#define KV_SSH_FUNCTIONS(X)                                       \
  X(channel_close, ssh_channel_close)                             \
  X(channel_free, ssh_channel_free)                               \
  X(channel_get_exit_status, ssh_channel_get_exit_status)         \
  X(channel_is_closed, ssh_channel_is_closed)                     \
  X(channel_is_eof, ssh_channel_is_eof)                           \
  X(channel_is_open, ssh_channel_is_open)                         \
  X(channel_new, ssh_channel_new)                                 \
  X(channel_open_session, ssh_channel_open_session)               \
  X(channel_poll, ssh_channel_poll)                               \
  X(channel_read_nonblocking, ssh_channel_read_nonblocking)       \
  X(channel_request_exec, ssh_channel_request_exec)               \
  X(channel_request_send_signal, ssh_channel_request_send_signal) \
  X(channel_request_subsystem, ssh_channel_request_subsystem)     \
  X(channel_send_eof, ssh_channel_send_eof)                       \
  X(channel_window_size, ssh_channel_window_size)                 \
  X(channel_write, ssh_channel_write)                             \
  X(connect, ssh_connect)                                         \
  X(disconnect, ssh_disconnect)                                   \
  X(free_session, ssh_free)                                       \
  X(get_error, ssh_get_error)                                     \
  X(get_fd, ssh_get_fd)                                           \
  X(get_server_publickey, ssh_get_server_publickey)               \
  X(is_connected, ssh_is_connected)                               \
  X(key_free, ssh_key_free)                                       \
  X(key_type, ssh_key_type)                                       \
  X(key_type_from_name, ssh_key_type_from_name)                   \
  X(key_type_to_char, ssh_key_type_to_char)                       \
  X(new_session, ssh_new)                                         \
  X(options_set, ssh_options_set)                                 \
  X(pki_export_pubkey_base64, ssh_pki_export_pubkey_base64)       \
  X(pki_import_privkey_base64, ssh_pki_import_privkey_base64)     \
  X(pki_import_pubkey_base64, ssh_pki_import_pubkey_base64)       \
  X(remove_channel_callbacks, ssh_remove_channel_callbacks)       \
  X(send_keepalive, ssh_send_keepalive)                           \
  X(set_channel_callbacks, ssh_set_channel_callbacks)             \
  X(string_free_char, ssh_string_free_char)                       \
  X(userauth_publickey, ssh_userauth_publickey)

// The libssh functions this backend calls, named without their prefix.
struct SshApi {
  KV_SSH_FUNCTIONS(KV_DYNLIB_MEMBER)
};

// libssh, loaded on the first call (thread-safe); an error naming the
// library when it cannot be loaded.
Result<const SshApi*> LibSsh();

// The table once LibSsh() has succeeded, for code that runs only on a
// session or key that exists (and so was made through it).
const SshApi& Ssh();

}  // namespace korvanth::executor::ssh
