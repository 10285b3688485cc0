/*
 * Reads the project document before a model call, keeps its text with the modification time it
 * had, and appends that text to the request. The cached pair is shared between calls and is read
 * and changed under one mutex.
 */
#include "project/hook.h"

#include <sys/stat.h>

#include "util/fileio.h"
#include "util/filepath.h"

namespace korvanth::project {

ProjectHook::ProjectHook(std::string dir) : dir_(std::move(dir)) {}

Status ProjectHook::BeforeModel(const Context&, core::session::Session&,
                                core::providers::Request& request) {
  if (dir_.empty()) return {};
  const std::string path = util::filepath::Join({dir_, "PROJECT.md"});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const int64_t mtime_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::string content;
  {
    std::lock_guard lock(mu_);
    // An empty cache forces a read even when the times match, as on a first call for a file
    // stamped 0.
    if (mtime_ns != cached_mtime_ns_ || cached_.empty()) {
      auto text = util::ReadFile(path);
      if (!text) return {};
      cached_ = std::move(*text);
      cached_mtime_ns_ = mtime_ns;
    }
    content = cached_;
  }
  if (!content.empty()) request.AppendSystemPrompt({content});
  return {};
}

std::shared_ptr<ProjectHook> NewProjectHook(std::string dir) {
  return std::make_shared<ProjectHook>(std::move(dir));
}

}  // namespace korvanth::project
