// libcurl, loaded when the first transfer starts rather than with the
// program: most commands make no HTTP request, and the library brings
// two dozen others with it. A chat, which always makes one, has it loaded
// beside its own start-up (LoadTransport).
#pragma once

#include <curl/curl.h>

#include "util/dynlib.h"
#include "util/error.h"

namespace korvanth::http {

#define KV_CURL_FUNCTIONS(X)                       \
  X(global_init, curl_global_init)                 \
  X(easy_init, curl_easy_init)                     \
  X(easy_cleanup, curl_easy_cleanup)               \
  X(easy_setopt, curl_easy_setopt)                 \
  X(easy_getinfo, curl_easy_getinfo)               \
  X(easy_perform, curl_easy_perform)               \
  X(easy_strerror, curl_easy_strerror)             \
  X(slist_append, curl_slist_append)               \
  X(slist_free_all, curl_slist_free_all)           \
  X(multi_init, curl_multi_init)                   \
  X(multi_cleanup, curl_multi_cleanup)             \
  X(multi_add_handle, curl_multi_add_handle)       \
  X(multi_remove_handle, curl_multi_remove_handle) \
  X(multi_perform, curl_multi_perform)             \
  X(multi_poll, curl_multi_poll)                   \
  X(multi_wakeup, curl_multi_wakeup)               \
  X(multi_info_read, curl_multi_info_read)         \
  X(multi_strerror, curl_multi_strerror)

// The libcurl functions this program calls, named without their prefix.
struct CurlApi {
  KV_CURL_FUNCTIONS(KV_DYNLIB_MEMBER)
};

// libcurl, loaded and globally initialised on the first call (thread-safe);
// an error naming the library when it cannot be loaded.
Result<const CurlApi*> Curl();

}  // namespace korvanth::http
