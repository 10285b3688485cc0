// libFuzzer target for the job store's records as a worker finds them at
// start, after a crash, a full disk or a hand edit. The worker's own start
// steps run on them: the store is opened and probed, the jobs left
// unfinished are marked lost (AsyncJobs::Recover) and a retention pass runs.
// What matters: no crash or undefined behaviour; a record that decodes
// encodes to bytes that decode to the same record again; every unfinished
// one is lost afterwards; and the retention pass removes nothing but what
// lies in a record's own work directory.
//
// The input is up to three record files separated by lines "--8<--"; they
// are stored as a.json, b.json and c.json, each "@WORK@" in them replaced by
// the target's temporary work directory. The retention pass runs only when
// every record's work directory is the temporary one the target provides
// (or none), so no record points it at the machine's files.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "util/filepath.h"
#include "util/logging/logger.h"
#include "worker/workdir/job_store.h"
#include "worker/workdir/jobs.h"

namespace {

namespace fs = std::filesystem;
using namespace korvanth;
using fuzz::Die;
using fuzz::MakeTempDir;
using fuzz::SplitInput;
namespace wd = korvanth::worker::workdir;
namespace logging = korvanth::util::logging;

void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct World {
  std::string base, work, keep;
  std::unique_ptr<wd::FileJobStore> store;
  std::unique_ptr<wd::AsyncJobs> jobs;
};

World& TheWorld() {
  static World* w = [] {
    auto* w = new World;
    w->base = MakeTempDir("/tmp/kv_fuzz_jobs_XXXXXX");
    w->work = w->base + "/work";
    w->keep = w->base + "/keep.zip";
    fs::create_directories(w->work);
    auto logger = util::logging::Dropping();
    // Far after any time a record names, so the retention pass sees every
    // finished record as old.
    const Time now = *Time::ParseRFC3339("2200-01-01T00:00:00Z");
    auto store = wd::FileJobStore::New(w->base + "/data", logger, [now] { return now; });
    if (!store) Die("open store", store.error().message());
    w->store = std::move(*store);
    wd::AsyncJobs::Options o;
    o.store = w->store.get();
    o.threads = 1;
    o.now = [now] { return now; };
    o.logger = logger;
    w->jobs = std::make_unique<wd::AsyncJobs>(std::move(o));
    return w;
  }();
  return *w;
}

// The record's work directory is the target's own (or none).
bool InWork(const World& w, const wd::JobRecord& r) {
  if (r.workdir.empty()) return r.archive_path.empty();
  if (!util::filepath::IsAbs(r.workdir)) return false;
  const std::string clean = util::filepath::Clean(r.workdir);
  return clean == w.work || clean.starts_with(w.work + "/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  World& w = TheWorld();
  const std::string dir = w.store->dir();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  Put(w.work + "/out.zip", "zip");
  Put(w.keep, "keep");

  std::vector<std::string> files =
      SplitInput(std::string_view(reinterpret_cast<const char*>(data), size), 2);
  static constexpr const char* kIds[] = {"a", "b", "c"};
  std::vector<std::optional<wd::JobRecord>> decoded;
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t at; (at = files[i].find("@WORK@")) != std::string::npos;) {
      files[i].replace(at, 6, w.work);
    }
    Put(w.store->JobPath(kIds[i]), files[i]);
    auto got = w.store->Get(kIds[i]);
    auto direct = wd::DecodeJobRecord(files[i]);
    if (got.has_value() != direct.has_value()) Die("Get and Decode differ", kIds[i]);
    decoded.emplace_back(got ? std::optional(std::move(*got)) : std::nullopt);
    if (!decoded.back()) continue;
    // What loads, encodes; what it encodes to loads as the same record.
    const std::string once = wd::EncodeJobRecord(*decoded.back());
    auto again = wd::DecodeJobRecord(once);
    if (!again) Die("encoded record does not decode", once + "\n" + again.error().message());
    const std::string twice = wd::EncodeJobRecord(*again);
    if (twice != once) Die("record does not round-trip", once + "\n" + twice);
  }

  if (Status probed = w.store->SelfTest(); !probed) Die("self test", probed.error().message());
  w.jobs->Recover();
  bool all_in_work = true;
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (!decoded[i]) continue;
    auto now = w.store->Get(kIds[i]);
    if (!now) Die("record lost its file", kIds[i] + std::string(": ") + now.error().message());
    if (!decoded[i]->IsTerminal() && now->status != "lost") Die("unfinished and not lost", kIds[i]);
    if (decoded[i]->IsTerminal() && now->status != decoded[i]->status) {
      Die("finished record changed", kIds[i]);
    }
    all_in_work &= InWork(w, *now);
  }
  if (all_in_work) {
    w.store->Cleanup();
    if (!fs::exists(w.keep)) Die("retention removed a file outside", w.keep);
  }
  return 0;
}
