#include "http/curl_api.h"

namespace korvanth::http {
namespace {

Result<const CurlApi*> LoadCurlApi() {
  KV_ASSIGN_OR_RETURN(const util::DynLib* lib, util::DynLib::Open("libcurl.so.4"));
  static CurlApi api;
  KV_DYNLIB_RESOLVE_ALL(KV_CURL_FUNCTIONS, lib, &api);
  // Once for the process, before any handle exists and while no other
  // thread can be in curl (the caller holds the one-time initialisation).
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail(Errorf("curl: cannot initialise libcurl.so.4: {}", api.easy_strerror(rc)));
  }
  return &api;
}

}  // namespace

Result<const CurlApi*> Curl() {
  static const Result<const CurlApi*> api = LoadCurlApi();
  return api;
}

}  // namespace korvanth::http
