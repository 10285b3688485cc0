#include "util/dynlib.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

namespace korvanth::util {
namespace {

// dlerror's text of the last failure on this thread, or `fallback`.
std::string DynlibLastError(const char* fallback) {
  const char* text = dlerror();
  return text != nullptr ? text : fallback;
}

}  // namespace

Result<const DynLib*> DynLib::Open(std::string_view soname) {
  if (soname.empty() || soname.find('/') != std::string_view::npos ||
      soname.find('\0') != std::string_view::npos) {
    return Fail(Errorf("shared library name \"{}\" is not a bare soname", soname));
  }
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<DynLib>, std::less<>> opened;
  std::lock_guard lock(mu);
  if (auto it = opened.find(soname); it != opened.end()) return it->second.get();
  std::string name(soname);
  // Resolved at once, so a missing symbol of its own dependencies shows here
  // rather than as a crash in the middle of a call; kept out of the global
  // namespace so its names resolve nothing else.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return Fail(
        Errorf("cannot load the shared library {}: {}", name, DynlibLastError("not found")));
  }
  auto lib = std::unique_ptr<DynLib>(new DynLib(name, handle));
  const DynLib* result = lib.get();
  opened.emplace(std::move(name), std::move(lib));
  return result;
}

Result<void*> DynLib::Address(const char* symbol) const {
  dlerror();  // clear a stale failure, so a null that is not one shows
  void* address = dlsym(handle_, symbol);
  if (address == nullptr) {
    return Fail(Errorf("the shared library {} has no symbol {}: {}", soname_, symbol,
                       DynlibLastError("null address")));
  }
  return address;
}

}  // namespace korvanth::util
