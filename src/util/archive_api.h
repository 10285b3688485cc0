// libarchive, loaded when the first archive is read or written rather than
// with the program: it brings the XML, Unicode and compression libraries
// with it, and only skill installs and work-directory archives use it.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "util/dynlib.h"
#include "util/error.h"

namespace korvanth::util {

#define KV_ARCHIVE_FUNCTIONS(X)                                           \
  X(error_string, archive_error_string)                                   \
  X(read_new, archive_read_new)                                           \
  X(read_free, archive_read_free)                                         \
  X(read_support_format_zip, archive_read_support_format_zip)             \
  X(read_support_format_tar, archive_read_support_format_tar)             \
  X(read_support_format_gnutar, archive_read_support_format_gnutar)       \
  X(read_support_filter_gzip, archive_read_support_filter_gzip)           \
  X(read_open_filename, archive_read_open_filename)                       \
  X(read_next_header, archive_read_next_header)                           \
  X(read_data, archive_read_data)                                         \
  X(write_new, archive_write_new)                                         \
  X(write_free, archive_write_free)                                       \
  X(write_set_format_zip, archive_write_set_format_zip)                   \
  X(write_set_format_option, archive_write_set_format_option)             \
  X(write_set_bytes_per_block, archive_write_set_bytes_per_block)         \
  X(write_set_bytes_in_last_block, archive_write_set_bytes_in_last_block) \
  X(write_open_fd, archive_write_open_fd)                                 \
  X(write_header, archive_write_header)                                   \
  X(write_data, archive_write_data)                                       \
  X(write_close, archive_write_close)                                     \
  X(entry_new, archive_entry_new)                                         \
  X(entry_free, archive_entry_free)                                       \
  X(entry_pathname, archive_entry_pathname)                               \
  X(entry_copy_pathname, archive_entry_copy_pathname)                     \
  X(entry_filetype, archive_entry_filetype)                               \
  X(entry_set_filetype, archive_entry_set_filetype)                       \
  X(entry_hardlink, archive_entry_hardlink)                               \
  X(entry_perm, archive_entry_perm)                                       \
  X(entry_set_perm, archive_entry_set_perm)                               \
  X(entry_set_mtime, archive_entry_set_mtime)                             \
  X(entry_set_size, archive_entry_set_size)

// The libarchive functions this program calls, named without their prefix.
struct ArchiveApi {
  KV_ARCHIVE_FUNCTIONS(KV_DYNLIB_MEMBER)
};

// libarchive, loaded on the first call (thread-safe); an error naming the
// library when it cannot be loaded.
Result<const ArchiveApi*> LibArchive();

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::ArchiveApi;
using util::LibArchive;
}  // namespace korvanth
