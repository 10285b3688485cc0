// Shared C libraries opened on first use instead of at start-up.
//
// Most commands never make an HTTP request, unpack an archive, open an SSH
// connection or decode an image, yet a library on the link line is mapped
// and relocated (with everything it needs in turn) before main runs. The
// code that uses such a library opens it here by its exact versioned
// soname, the one the link line would have recorded, and calls it through
// a table of typed function pointers resolved once. Types and constants
// still come from the library's own headers.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvanth::util {

// An opened shared library. It stays loaded for the life of the process.
class DynLib {
 public:
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;

  // The library with this soname ("libcurl.so.4"), opened on the first call
  // and the same object on every later one, from any thread. The name is
  // looked up the way the dynamic loader looks up a recorded dependency; a
  // name holding a '/' is refused, so no path picks the code that runs.
  // Fails with an error naming the library when it cannot be loaded.
  static Result<const DynLib*> Open(std::string_view soname);

  const std::string& soname() const { return soname_; }

  // The address of a function or object the library exports; fails naming
  // the library and the symbol.
  Result<void*> Address(const char* symbol) const;

  // Sets `out` to the function `symbol` as type Fn.
  template <class Fn>
  Status Resolve(const char* symbol, Fn*& out) const {
    KV_ASSIGN_OR_RETURN(void* address, Address(symbol));
    out = reinterpret_cast<Fn*>(address);
    return {};
  }

 private:
  DynLib(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}

  std::string soname_;
  void* handle_;
};

}  // namespace korvanth::util

// Declares one member of a function table per X(member, symbol) entry of
// `list`, typed after the library's own declaration of `symbol`.
#define KV_DYNLIB_MEMBER(member, symbol) decltype(&::symbol) member = nullptr;
// Resolves every member of `table` from the library `lib` (a const DynLib*)
// inside a function returning a Result or Status.
#define KV_DYNLIB_RESOLVE_ONE(member, symbol) \
  KV_RETURN_IF_ERROR(kv_dynlib_lib_->Resolve(#symbol, kv_dynlib_table_->member));
#define KV_DYNLIB_RESOLVE_ALL(list, lib, table) \
  do {                                          \
    const auto* kv_dynlib_lib_ = (lib);         \
    auto* kv_dynlib_table_ = (table);           \
    list(KV_DYNLIB_RESOLVE_ONE)                 \
  } while (0)
