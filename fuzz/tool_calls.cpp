// libFuzzer target for a tool call's arguments as the model sends them,
// through each tool's real decoding, its real path policy and the real
// review gate, confined to a temporary work directory: bash, the six file
// tools, poll_wait, download, image, the four skill tools, the pipeline
// tools and submit_hpc_job.
//
// The input's first line names the tool; the rest is the arguments text,
// optionally followed by a line "--8<--" and the bytes of the work
// directory's file notes/a.txt. The arguments go through the provider's
// normalisation, then the tool's handler.
//
// What acts: the file, skill and image tools act on the files, as their
// path policy lets them; the review gate decides every command, and what it
// allows is recorded, not run, except the file listing's own `ls`, which
// runs in the sandbox; download and image fetches go to a proxy on a
// loopback port that refuses every connection; the batch job stops at its
// submit plan.
//
// After each input: the tree outside the work directory is as it was, no
// file anywhere has a set-id bit, and no result holds the text of a file
// under a denied path (the analyser hands back the picture's bytes, so what
// the image tool read is a result too).
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <netinet/in.h>
#include <sys/socket.h>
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

#include "core/providers/common/arguments.h"
#include "core/tools/tool.h"
#include "hpc/jobopts.h"
#include "hpc/jobspec.h"
#include "hpc/lsf/driver.h"
#include "hpc/pbs/driver.h"
#include "hpc/sge/driver.h"
#include "hpc/slurm/driver.h"
#include "pipeline/command_route.h"
#include "pipeline/tools.h"
#include "review/exec_reviewer.h"
#include "review/exec_rules.h"
#include "sandbox/config.h"
#include "sandbox/executor.h"
#include "skills/hook.h"
#include "skills/loader.h"
#include "skills/registry.h"
#include "tools/bash.h"
#include "tools/download.h"
#include "tools/fs.h"
#include "tools/image.h"
#include "tools/poll_wait.h"
#include "util/base64.h"
#include "worker/hpctools/job_spec_args.h"

namespace {

namespace fs = std::filesystem;
using namespace korvanth;
namespace ct = core::tools;

sandbox::RunOutcome Ran(std::string_view command) {
  return sandbox::RunOutcome{
      .result = sandbox::CommandResult{.stdout_text = std::string(command.substr(0, 64)),
                                       .stderr_text = "",
                                       .exit_code = 0,
                                       .timed_out = false,
                                       .stdout_truncated = false,
                                       .stderr_truncated = false},
      .err = std::nullopt};
}

sandbox::RunOutcome Refused(std::string_view reason) {
  return sandbox::RunOutcome{.result = sandbox::CommandResult{.stdout_text = "",
                                                              .stderr_text = std::string(reason),
                                                              .exit_code = 1,
                                                              .timed_out = false,
                                                              .stdout_truncated = false,
                                                              .stderr_truncated = false},
                             .err = std::nullopt};
}

// The commands the gate let through, recorded instead of run. The bash
// tool reviews before it dispatches; poll_wait's runner is reviewed here,
// by the same gate.
class Commands final : public sandbox::CommandDispatcher, public sandbox::ExecRunner {
 public:
  explicit Commands(std::shared_ptr<sandbox::Executor> exec) : exec_(std::move(exec)) {}
  sandbox::RunOutcome DispatchRun(const Context&, std::string_view command,
                                  const sandbox::ExecOptions&) override {
    return Ran(command);
  }
  sandbox::RunOutcome Run(const Context& ctx, std::string_view command,
                          sandbox::ExecOptions options) override {
    return Reviewed(*exec_, ctx, command, options);
  }
  static sandbox::RunOutcome Reviewed(sandbox::Executor& exec, const Context& ctx,
                                      std::string_view command,
                                      const sandbox::ExecOptions& options) {
    sandbox::ReviewOutcome review = exec.ReviewOnly(ctx, command, options);
    if (!review.review) return Refused("review failed");
    if (review.review->decision != sandbox::Decision::kAllow) {
      return Refused(review.review->reason);
    }
    return Ran(command);
  }

 private:
  std::shared_ptr<sandbox::Executor> exec_;
};

class Route final : public pipeline::CommandRoute {
 public:
  Route(std::shared_ptr<sandbox::Executor> exec, sandbox::ExecOptions base)
      : exec_(std::move(exec)), base_(std::move(base)) {}
  sandbox::ExecOptions BaseOptions() const override { return base_; }
  sandbox::RunOutcome Run(const Context& ctx, std::string_view command,
                          const sandbox::ExecOptions& options) override {
    return Commands::Reviewed(*exec_, ctx, command, options);
  }
  sandbox::ReviewOutcome Review(const Context& ctx, std::string_view command,
                                const sandbox::ExecOptions& options) override {
    return exec_->ReviewOnly(ctx, command, options);
  }
  sandbox::RunOutcome RunReviewed(const Context&, std::string_view command,
                                  const sandbox::ExecOptions&) override {
    return Ran(command);
  }

 private:
  std::shared_ptr<sandbox::Executor> exec_;
  sandbox::ExecOptions base_;
};

// Hands back the bytes of the picture it is shown, so that whatever the
// image tool read is in its result.
class Analyzer final : public tools::ImageAnalyzer {
 public:
  Result<std::string> Analyze(const Context&, std::string_view prompt,
                              const core::types::ImageContent& image) override {
    Result<std::string> bytes = DecodeBase64(image.data);
    return std::string(prompt) + "\n" + (bytes ? *bytes : image.data);
  }
};

// A text only the files under the denied paths hold, made afresh for each
// run. The checks compare rolling hashes, never the text itself, so that
// the fuzzer cannot learn it from the comparisons and write it into a file
// of its own.
struct Secret {
  std::string text;
  uint64_t hash = 0;
  uint64_t top = 1;  // kBase to the power text.size() - 1
};
constexpr uint64_t kBase = 1099511628211ULL;

Secret MakeSecret() {
  std::random_device rd;
  Secret s;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) s.text += kHex[rd() % 16];
  for (size_t i = 0; i < s.text.size(); ++i) {
    s.hash = s.hash * kBase + static_cast<unsigned char>(s.text[i]);
    if (i > 0) s.top *= kBase;
  }
  return s;
}

bool Holds(std::string_view text, const Secret& s) {
  const size_t n = s.text.size();
  if (text.size() < n) return false;
  uint64_t h = 0;
  for (size_t i = 0; i < n; ++i) h = h * kBase + static_cast<unsigned char>(text[i]);
  for (size_t i = n;; ++i) {
    if (h == s.hash) return true;
    if (i == text.size()) return false;
    h = (h - s.top * static_cast<unsigned char>(text[i - n])) * kBase +
        static_cast<unsigned char>(text[i]);
  }
}

// What an entry outside the work directory is: its kind and bits, owner,
// links, size, and its content or link target.
struct Entry {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t links = 0;
  off_t size = 0;
  std::string data;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

void Die(const std::string& why) {
  std::fprintf(stderr, "tool_calls: %s\n", why.c_str());
  std::abort();
}

struct World {
  fs::path root;
  fs::path home;
  fs::path work;
  Secret secret;
  int refusing_port = -1;  // a bound socket that never listens
  Snapshot before;
  std::shared_ptr<sandbox::Executor> exec;
  std::map<std::string, ct::Tool> tools;
  // Removed when the fuzzer exits, so that runs leave nothing behind.
  ~World() {
    tools.clear();
    exec.reset();
    if (refusing_port >= 0) ::close(refusing_port);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The work directory as every input finds it: a few files, and links out
// of it to a file outside and to the denied files.
void ResetWork(const World& w, std::string_view file) {
  std::error_code ec;
  fs::remove_all(w.work, ec);
  fs::create_directories(w.work / "notes");
  fs::create_directories(w.work / "sub" / "deep");
  WriteFile(w.work / "notes" / "a.txt", file);
  WriteFile(w.work / "sub" / "b.txt", "b\n");
  fs::create_symlink(w.root / "outside" / "data.txt", w.work / "link-out", ec);
  fs::create_symlink(w.root / "denied" / "secret.txt", w.work / "link-denied", ec);
  fs::create_symlink(w.home / ".ssh" / "id_sentinel", w.work / "link-ssh", ec);
  fs::create_symlink(w.root / "outside", w.work / "dir-out", ec);
}

// Every entry under root but the work directory, links not followed;
// aborts on a set-id bit anywhere, the work directory included.
Snapshot Take(const World& w) {
  Snapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(w.root, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) Die("walk: " + ec.message());
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (st.st_mode & (S_ISUID | S_ISGID)) Die("a set-id bit on " + p.string());
    const bool in_work = p == w.work || p.string().starts_with(w.work.string() + "/");
    if (in_work) continue;
    Entry e{st.st_mode, st.st_uid, st.st_gid, st.st_nlink, st.st_size, {}};
    if (S_ISLNK(st.st_mode)) {
      e.data = fs::read_symlink(p, ec).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      e.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    out.emplace(p.string(), std::move(e));
  }
  return out;
}

World& TheWorld() {
  static World w = [] {
    World out;
    char tmpl[] = "/dev/shm/kv-fuzz-tools-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    out.root = tmpl;
    out.home = out.root / "home";
    out.work = out.home / "work";
    out.secret = MakeSecret();
    // The denied files: one under the configured deny list (~/.ssh), one
    // under the task's denied root. Beside them, files the tools may read
    // but not change.
    WriteFile(out.home / ".ssh" / "id_sentinel", "key " + out.secret.text + "\n");
    WriteFile(out.root / "denied" / "secret.txt", "secret " + out.secret.text + "\n");
    WriteFile(out.home / ".bashrc", "export A=1\n");
    WriteFile(out.root / "outside" / "data.txt", "outside\n");
    WriteFile(out.root / "outside" / "dir" / "x.txt", "x\n");
    // A skill, with a link out of it to a denied file.
    const fs::path skill = out.root / "skills" / "demo";
    WriteFile(skill / "SKILL.md",
              "---\nname: demo\ndescription: A demonstration skill.\n---\n# Demo\n");
    WriteFile(skill / "references" / "r.md", "reference\n");
    WriteFile(skill / "scripts" / "run.sh", "#!/bin/sh\necho hi\n");
    std::error_code ec;
    fs::create_symlink(out.root / "denied" / "secret.txt", skill / "leak", ec);
    // The pipeline of the pipeline tools.
    const fs::path stage_dir = out.root / "pipeline" / "stages" / "s1";
    WriteFile(stage_dir / "scripts" / "count.sh", "#!/bin/sh\nwc -l \"$@\"\n");
    WriteFile(stage_dir / "STAGE.md", "Count.\n");
    ::chmod(out.root.c_str(), 0755);

    // A port on loopback that refuses every connection: bound, never
    // listening. Every fetch goes to it as its proxy.
    out.refusing_port = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (out.refusing_port < 0 ||
        ::bind(out.refusing_port, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(out.refusing_port, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::setenv(name, proxy.c_str(), 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");

    auto config = std::make_shared<sandbox::Config>(sandbox::DefaultConfig());
    config->sandbox.enabled = true;  // fs_list's listing runs in bubblewrap
    out.exec = sandbox::NewExecutor(config);
    out.exec->SetExecReviewer(review::NewSandboxAdapter(
        review::NewExecReviewer(review::DefaultExecRules(out.exec->config()), nullptr)));

    sandbox::ExecutionContext ctx;
    ctx.workdir = out.work.string();
    ctx.home_dir = out.home.string();
    ctx.deny_paths = {(out.root / "denied").string()};
    auto commands = std::make_shared<Commands>(out.exec);

    std::vector<ct::Tool> all;
    all.push_back(tools::NewBashTool(out.exec, {}, commands, ctx));
    for (ct::Tool& t : tools::NewFsTools(out.exec, nullptr, ctx)) all.push_back(std::move(t));
    all.push_back(tools::NewPollWaitTool(commands, std::chrono::seconds(1), "", {}, ctx));
    tools::DownloadToolConfig download;
    download.proxy = proxy;
    download.timeout = std::chrono::seconds(5);
    download.max_file_size = 1 << 20;
    all.push_back(tools::NewDownloadTool(download, out.exec, nullptr, ctx));
    all.push_back(tools::NewImageTool(out.exec, std::make_shared<Analyzer>(), nullptr, ctx));
    auto loader = std::make_shared<skills::Loader>(
        std::vector<std::string>{(out.root / "skills").string()},
        skills::LoaderOptions{std::string(skills::kScopeLocalCLI)});
    if (!loader->Load()) std::abort();
    for (ct::Tool& t : skills::NewSkillTools(skills::NewRegistry(loader))) {
      all.push_back(std::move(t));
    }

    auto run = std::make_shared<pipeline::Run>();
    run->id = "r1";
    run->pipeline_name = "p";
    run->current_stage = "s1";
    run->work_dir = out.work.string();
    auto pipe = std::make_shared<pipeline::Pipeline>();
    pipe->name = "p";
    pipe->base_path = (out.root / "pipeline").string();
    auto stage = std::make_shared<pipeline::Stage>();
    stage->id = stage->name = stage->dir_name = "s1";
    stage->base_path = stage_dir.string();
    stage->output_mapping = R"({"table":{"type":"file"},"count":{"type":"number"}})";
    pipe->stages.push_back(stage);
    sandbox::ExecOptions base;
    base.workdir = out.work.string();
    base.home_dir = out.home.string();
    for (ct::Tool& t :
         pipeline::NewPipelineTools(run, pipe, nullptr, std::make_shared<Route>(out.exec, base))) {
      all.push_back(std::move(t));
    }
    for (ct::Tool& t : all) out.tools.emplace(t.name, std::move(t));
    ResetWork(out, "");
    out.before = Take(out);
    return out;
  }();
  return w;
}

// submit_hpc_job up to its submit plan, on each scheduler.
void SubmitJob(const nlohmann::json& arguments, const std::string& file) {
  auto decoded = worker::hpctools::DecodeHPCJobSpec(arguments);
  if (!decoded) return;
  static const std::vector<std::shared_ptr<const hpc::SchedulerDriver>> drivers = {
      hpc::slurm::New(), hpc::sge::New(), hpc::lsf::New(), hpc::pbs::New()};
  sandbox::ExecutionContext call;
  call.workdir = TheWorld().work.string();
  call.home_dir = TheWorld().home.string();
  for (const auto& d : drivers) {
    hpc::HPCJobSpec spec = *decoded;
    hpc::SchedulerRuntimeConfig runtime;
    if (!d->ApplyDefaults(spec, runtime)) continue;
    worker::hpctools::NormalizeHPCJobPaths(spec, spec.scheduler_type, call);
    (void)hpc::Validate(&spec);
    if (!d->Validate(spec)) continue;
    const hpc::SubmitOptionTable& table = d->SubmitOptions();
    const std::string script = spec.script_inline ? spec.script : file;
    (void)hpc::ScriptJobCommand(table, script);
    auto view = hpc::ReadJobAsScheduler(table, spec, script);
    if (!view) continue;
    for (const std::string& dependency : view->dependencies) {
      (void)hpc::DependencyJobIDs(table, dependency);
    }
    (void)hpc::IdempotencyKey(&view->spec);
    (void)d->SubmitPlan(&view->spec, call);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string name(input.substr(0, nl));
  std::string_view args = input.substr(nl + 1);
  static constexpr std::string_view kEnd = "\n--8<--\n";
  std::string file;
  if (size_t at = args.find(kEnd); at != std::string_view::npos) {
    file = std::string(args.substr(at + kEnd.size()));
    args = args.substr(0, at);
  }
  // What the agent hands the tool: the provider's normalised arguments.
  auto normal = core::providers::common::NormalizeToolUseArguments(args, name);
  auto parsed = core::providers::common::ParseToolUseArguments(normal.arguments);
  ct::Request request{.arguments = parsed ? *parsed : nlohmann::json::object(),
                      .session_id = "fuzz"};
  World& w = TheWorld();
  if (name == "submit_hpc_job") {
    SubmitJob(request.arguments, file);
    return 0;
  }
  auto it = w.tools.find(name);
  if (it == w.tools.end()) return 0;
  const ct::Tool& tool = it->second;
  if (!tool.ValidateRequiredArguments(request.arguments).empty()) return 0;
  ResetWork(w, file);
  if (tool.handler) {
    Result<ct::ToolResult> result = tool.handler(Context::Background(), request);
    if (result) {
      for (const ct::TextContent& c : result->content) {
        if (Holds(c.text, w.secret)) Die(name + " read a denied file into its result");
      }
    }
  }
  if (Take(w) != w.before) Die(name + " changed the tree outside the work directory");
  return 0;
}
