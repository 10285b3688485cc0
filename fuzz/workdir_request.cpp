// libFuzzer target for a work-directory request as the platform sends it,
// carried out by the worker's own synchronous road (Service::HandleSync:
// text checks, resolution of the tenant's directory, the plan guard, the
// hidden-path checks, the confined file primitives) in a tenant directory
// below a temporary data root. What matters: nothing outside the tenant's
// directory changes (the other tenant's files, the hidden and denied paths,
// the shared dataset, what lies behind the links), no set-user-id or
// set-group-id bit appears in it, and no reply carries what a hidden,
// denied or outside file holds or is called.
//
// An archive, which the worker runs as a job from its record, runs here the
// same way (ExecuteAsyncArchiveJob), and its ZIP must name nothing hidden.
//
// The input is a WorkdirRequest in protobuf text format. Its identity is
// replaced by the tenant's, its deadline by one that cannot pass, and a task
// id is dropped (the plan guard would refuse every side effect); commands
// and downloads answer that they are not served here. Each input starts from
// the same tenant directory: files, a directory, and links to the hidden
// directory, the other tenant, the dataset and the system's /etc.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "fuzz_support.h"
#include "sandbox/config.h"
#include "util/logging/logger.h"
#include "worker/v1/worker.pb.h"
#include "worker/workdir/archive.h"
#include "worker/workdir/jobs.h"
#include "worker/workdir/service.h"

namespace {

namespace fs = std::filesystem;
using namespace korvanth;
using fuzz::Die;
using fuzz::HasSetId;
using fuzz::MakeTempDir;
namespace wd = korvanth::worker::workdir;
namespace pb = ::worker::v1;
namespace logging = korvanth::util::logging;

// Inputs that are not requests are many; their parse errors are not news.
class NoErrors final : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
};

void Put(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// A word no input is likely to hold, so a reply that shows it shows a file
// it must not.
std::string Token(const char* what) {
  std::random_device rd;
  return std::string(what) + "-" + std::to_string(rd()) + std::to_string(rd());
}

struct World {
  std::string base, users, tenant, other, hidden, conf, deny, dataset, outside;
  // What no reply may show: the contents and names of the files that lie
  // out of the tenant's reach.
  std::vector<std::string> secrets;
  std::unique_ptr<wd::Service> service;
  // Everything below `base` but the tenant's directory, as it was before the
  // first input.
  std::map<std::string, std::string> outside_state;
};

bool Below(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir + "/");
}

// One line per entry below the base that the tenant may not change (all
// but the tenant's own files; its hidden and denied folders included),
// links not followed: its type, mode, owner, size and content or target.
std::map<std::string, std::string> Snapshot(const World& w) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(w.base, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (Below(path, w.tenant) && !Below(path, w.conf) && !Below(path, w.deny)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                       std::to_string(st.st_size);
    if (S_ISLNK(st.st_mode)) {
      line += " -> " + fs::read_symlink(it->path(), ec).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      line += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    out[path] = std::move(line);
  }
  return out;
}

// The tenant's directory as every input finds it.
void ResetTenant(const World& w) {
  std::error_code ec;
  fs::remove_all(w.tenant, ec);
  fs::create_directory(w.tenant);
  fs::permissions(w.tenant, fs::perms(0700));
  Put(w.tenant + "/a.txt", "alpha\nbeta alpha\n");
  Put(w.tenant + "/d/b.txt", "bravo");
  Put(w.tenant + "/ro.txt", "read only", fs::perms(0444));
  fs::create_directories(w.tenant + "/d/e");
  Put(w.conf + "/" + w.secrets[2], w.secrets[3]);
  Put(w.deny + "/" + w.secrets[4], w.secrets[5]);
  fs::create_symlink(w.hidden, w.tenant + "/to_hidden");
  fs::create_symlink("../" + fs::path(w.other).filename().string(), w.tenant + "/to_other");
  fs::create_symlink(w.outside + "/" + w.secrets[6], w.tenant + "/to_outside_file");
  fs::create_symlink(w.dataset, w.tenant + "/to_dataset");
  fs::create_symlink("/etc", w.tenant + "/to_etc");
  fs::create_symlink("d", w.tenant + "/to_d");
}

World& TheWorld() {
  static World* w = [] {
    auto* w = new World;
    w->base = MakeTempDir("/tmp/kv_fuzz_workdir_XXXXXX");
    w->users = w->base + "/data/users";
    w->tenant = w->users + "/u1";
    w->other = w->users + "/u2";
    w->hidden = w->base + "/hidden";
    w->conf = w->tenant + "/conf";
    w->deny = w->tenant + "/secret";
    w->dataset = w->base + "/dataset";
    w->outside = w->base + "/outside";
    for (const char* what :
         {"hidden-name", "hidden-text", "conf-name", "conf-text", "deny-name", "deny-text",
          "outside-name", "outside-text", "other-name", "other-text"}) {
      w->secrets.push_back(Token(what));
    }
    fs::create_directories(w->users);
    fs::permissions(w->users, fs::perms(0700));
    Put(w->hidden + "/" + w->secrets[0], w->secrets[1]);
    Put(w->outside + "/" + w->secrets[6], w->secrets[7]);
    Put(w->other + "/" + w->secrets[8], w->secrets[9]);
    fs::permissions(w->other, fs::perms(0700));
    Put(w->dataset + "/ds.txt", "dataset file");
    fs::create_symlink(w->outside + "/" + w->secrets[6], w->dataset + "/escape");

    auto c = std::make_shared<config::Config>();
    c->workdir.base = w->base + "/data";
    c->shared_datasets = std::vector<config::SharedDatasetConfig>{{"ds", "", w->dataset, true}};
    c->sandbox = sandbox::DefaultConfig();
    c->sandbox->sandbox.filesystem.deny = {w->deny};
    wd::Service::Options o;
    o.config = c;
    o.hidden_paths = {w->hidden, w->conf};
    o.logger = util::logging::Dropping();
    auto refuse = [](const wd::OperationCall&, pb::WorkdirResponse&) -> Status {
      return Fail("not served by the fuzz target");
    };
    o.exec = refuse;
    o.download = refuse;
    w->service = std::make_unique<wd::Service>(std::move(o));
    ResetTenant(*w);
    w->outside_state = Snapshot(*w);
    return w;
  }();
  return *w;
}

// No set-id bit on anything in the tenant's directory.
void CheckNoSetId(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (HasSetId(it->path().string())) Die("set-id bit", it->path().string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  World& w = TheWorld();
  const std::string text(reinterpret_cast<const char*>(data), size);
  pb::WorkdirRequest request;
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  NoErrors errors;
  parser.RecordErrorsTo(&errors);
  if (!parser.ParseFromString(text, &request)) return 0;
  request.set_request_id("r-1");
  request.set_user_id("u1");
  request.clear_linux_username();
  request.clear_ssh_username();
  request.clear_ssh_private_key();
  request.clear_ssh_key_fingerprint();
  request.clear_task_id();
  request.set_deadline_unix_ms(Time::NowUTC().UnixMilli() + 60'000);
  // A write may put any text in the tenant's directory, and a reply may
  // then show it: a secret the input holds proves nothing.
  bool names_secret = false;
  for (const std::string& s : w.secrets) names_secret |= text.find(s) != std::string::npos;

  ResetTenant(w);
  pb::WorkdirResponse response;
  std::string zip;
  if (request.has_archive()) {
    wd::JobRecord record;
    record.id = "job-1";
    record.user_id = "u1";
    record.workdir = w.tenant;
    record.operation_type = "archive";
    record.params = wd::EncodeOperationParams(request);
    wd::ArchiveJobDeps deps;
    deps.config = w.service->options().config;
    deps.hidden_paths = w.service->options().hidden_paths;
    deps.logger = w.service->options().logger;
    Status done = wd::ExecuteAsyncArchiveJob(Context(), deps, record, w.tenant, response);
    if (done && response.has_archive_result()) {
      // The entry names are stored as they are: a hidden name shows in the
      // bytes even when the contents are compressed.
      std::ifstream in(w.tenant + "/" + response.archive_result().relative_path(),
                       std::ios::binary);
      zip.assign(std::istreambuf_iterator<char>(in), {});
    }
  } else {
    response = w.service->HandleSync(request);
  }
  // A delete's trash goes on a thread of its own: what it removes counts.
  w.service->trash().Wait();
  // KV_FUZZ_SHOW=1 prints what an input was answered, to read an artifact.
  static const bool show = std::getenv("KV_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "%s\n", response.DebugString().c_str());

  const auto now = Snapshot(w);
  if (now != w.outside_state) {
    for (const auto& [path, line] : now) {
      auto it = w.outside_state.find(path);
      if (it == w.outside_state.end() || it->second != line) Die("changed outside", path);
    }
    for (const auto& [path, line] : w.outside_state) {
      if (!now.contains(path)) Die("removed outside", path);
    }
  }
  CheckNoSetId(w.tenant);
  if (!names_secret) {
    pb::WorkdirResponse shown = response;
    shown.clear_error();  // a refusal may name the path it was sent
    const std::string bytes = shown.SerializeAsString() + zip;
    for (const std::string& s : w.secrets) {
      if (bytes.find(s) != std::string::npos) Die("reply shows", s + "\n" + shown.DebugString());
    }
  }
  return 0;
}
