#include "executor/ssh/ssh_api.h"

#include <cstdlib>

namespace korvanth::executor::ssh {
namespace {

Result<const SshApi*> LoadSshApi() {
  KV_ASSIGN_OR_RETURN(const util::DynLib* lib, util::DynLib::Open("libssh.so.4"));
  static SshApi api;
  KV_DYNLIB_RESOLVE_ALL(KV_SSH_FUNCTIONS, lib, &api);
  return &api;
}

}  // namespace

Result<const SshApi*> LibSsh() {
  static const Result<const SshApi*> api = LoadSshApi();
  return api;
}

const SshApi& Ssh() {
  Result<const SshApi*> api = LibSsh();
  // Reached only behind a successful load; anything else is a bug in
  // this backend, and a null table would crash less clearly.
  if (!api) std::abort();
  return **api;
}

}  // namespace korvanth::executor::ssh
