/*
 * Opens the shared library once and hands out one table of its functions; the outcome is kept, so
 * a failed load is not tried again.
 */
#include "util/archive_api.h"

namespace korvanth::util {
namespace {

Result<const ArchiveApi*> LoadArchiveApi() {
  KV_ASSIGN_OR_RETURN(const DynLib* lib, DynLib::Open("libarchive.so.13"));
  static ArchiveApi api;
  KV_DYNLIB_RESOLVE_ALL(KV_ARCHIVE_FUNCTIONS, lib, &api);
  return &api;
}

}  // namespace

Result<const ArchiveApi*> LibArchive() {
  static const Result<const ArchiveApi*> api = LoadArchiveApi();
  return api;
}

}  // namespace korvanth::util
