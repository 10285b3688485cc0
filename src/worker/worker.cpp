/*
 * Builds a Worker from configuration and options, hands out its model client, and carries one
 * process run from log set-up to the exit contract with the daemon. RunWorker sets up the log,
 * calls New, ties the terminal signal to a cancellable context, and passes the outcome of Run to
 * FinalizeWorkerRun, which writes or removes the exit-reason file. The worker's id and the
 * platform's client can change during a run, so each has its own mutex; the client from local
 * configuration is built once, on first use.
 */
#include "worker/worker.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "setup/setup.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/logging/logger.h"
#include "util/logging/process_log.h"
#include "util/logging/slog.h"
#include "util/signal/signal.h"
#include "util/text.h"
#include "util/time.h"
#include "worker/daemon/paths.h"
#include "worker/enroll/join.h"
#include "worker/link_cycle.h"
#include "worker/taskexec/executors.h"
#include "worker/workdir/resolve.h"

namespace korvanth::worker {

std::string_view LLMSourceName(LLMSource source) {
  switch (source) {
    case LLMSource::kLocal:
      return "LLM_SOURCE_LOCAL";
    case LLMSource::kPlatform:
      return "LLM_SOURCE_PLATFORM";
  }
  // Reached only by a value that is neither enumerator, such as a cast integer.
  return "LLM_SOURCE_UNSPECIFIED";
}

// Like the other options, the closure owns its argument and copies it into the worker when New
// applies it, so the caller's value need not outlive this call.
Option WithConfigFile(std::string path) {
  return [path = std::move(path)](Worker& w) { w.config_file_ = path; };
}

Option WithCertsDir(std::string dir) {
  return [dir = std::move(dir)](Worker& w) { w.certs_dir_ = dir; };
}

Option WithConnectionCycle(std::shared_ptr<ConnectionCycle> cycle) {
  return [cycle = std::move(cycle)](Worker& w) { w.cycle_ = cycle; };
}

Option WithCertsCheck(std::function<bool(const std::string&)> check) {
  return [check = std::move(check)](Worker& w) { w.certs_check_ = check; };
}

Option WithBackoffJitter(std::function<Duration(Duration)> jitter) {
  return [jitter = std::move(jitter)](Worker& w) { w.jitter_ = jitter; };
}

Option WithEffectiveUid(std::function<uid_t()> euid) {
  return [euid = std::move(euid)](Worker& w) { w.effective_uid_ = euid; };
}

namespace {

// Without a home directory the result is relative, so it depends on the process's current
// directory.
std::string DefaultCertsDir() {
  const std::string home = config::HomeDir();
  if (home.empty()) return filepath::Join({".korvanth", "certs"});
  return filepath::Join({home, ".korvanth", "certs"});
}

int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Worker::~Worker() = default;

// Returns a copy, since a reference would be read after the lock is released and could race with
// set_id.
std::string Worker::id() const {
  std::lock_guard lock(id_mu_);
  return id_;
}

void Worker::set_id(std::string id) {
  std::lock_guard lock(id_mu_);
  id_ = std::move(id);
}

std::unique_ptr<Worker> New(const config::Config* cfg, std::string platform_addr,
                            std::vector<Option> options) {
  // The constructor is private and New is a friend, so std::make_unique could not be used here.
  std::unique_ptr<Worker> w(new Worker());
  if (cfg != nullptr) w->config_ = *cfg;
  // From here on cfg is the worker's own copy, or still null, so nothing built below depends on
  // the caller's object.
  cfg = w->config();
  w->runtime_ = ResolveWorkerRuntimeConfig(cfg);
  // A provisional name from the wall clock: at 1700000000123 ms it is "worker-1700000000123".
  w->id_ = "worker-" + std::to_string(UnixMillisNow());
  w->data_root_ = workdir::WorkdirBasePath(workdir::EffectiveWorkdirBase(cfg));
  w->data_dir_ =
      workdir::WorkdirBasePath(cfg != nullptr ? TrimSpace(cfg->data_dir) : std::string());
  w->platform_addr_ = std::move(platform_addr);
  w->certs_dir_ = DefaultCertsDir();
  // Needs runtime_, resolved above, for both of its limits.
  w->scheduler_ = std::make_unique<TaskScheduler>(w->runtime_.max_concurrent_tasks,
                                                  w->runtime_.max_tasks_per_user);
  w->local_skill_provider_ = LoadLocalSkillProvider(cfg);
  w->cycle_ = std::make_shared<LinkCycle>();
  w->certs_check_ = enroll::CertsExist;
  w->jitter_ = RandomJitter;
  w->effective_uid_ = [] { return ::geteuid(); };

  // A later option overrides an earlier one on the same field. Empty functions are skipped because
  // calling one would throw.
  for (const Option& option : options) {
    if (option) option(*w);
  }

  // Both failures only warn and leave job_store_ null, so users of the store must check for null;
  // a store that fails its self-test is destroyed when this chain ends.
  if (auto store = workdir::FileJobStore::New(w->data_dir_); !store) {
    slog::Warn("failed to create job store, async jobs will not be persisted", "component",
               "worker", "error", store.error().message());
  } else if (Status tested = (*store)->SelfTest(); !tested) {
    slog::Warn("job store self-test failed, async jobs will not be advertised", "component",
               "worker", "error", tested.error().message());
  } else {
    w->job_store_ = std::move(*store);
  }

  if (cfg != nullptr) w->env_probe_results_ = config::ProbeEnv(cfg->env);

  // Settled before the worker is handed out, which lets ProviderClient read it without a lock.
  w->llm_source_ = HasReviewerModelConfig(cfg) ? LLMSource::kLocal : LLMSource::kPlatform;
  slog::Info("worker llm source resolved", "component", "worker", "llm_source",
             LLMSourceName(w->llm_source_));

  // Comes after the options, because the executor back-end uses the effective user ID that
  // WithEffectiveUid may have replaced.
  if (cfg != nullptr) w->SetupExecutorFromConfig(*cfg);
  return w;
}

void Worker::SetPlatformLLM(std::shared_ptr<core::providers::Client> client) {
  // Exclusive against the shared readers in ProviderClient. Callers that already took the previous
  // client keep it alive through their own pointer.
  std::unique_lock lock(streams_mu_);
  platform_llm_ = std::move(client);
}

std::shared_ptr<core::providers::Client> Worker::ProviderClient() {
  if (llm_source_ == LLMSource::kPlatform) {
    // Null until a connection has installed a client. Callers that must follow reconnections ask
    // again rather than keep the pointer.
    std::shared_lock lock(streams_mu_);
    return platform_llm_;
  }
  // Concurrent first callers wait here until one has finished. The early returns count as
  // completion too, so a failed build is not tried again and later calls get null.
  std::call_once(reviewer_provider_once_, [this] {
    auto unavailable = [](std::string_view why) {
      slog::Warn("local provider client unavailable, reviewers will be rules-only", "component",
                 "worker", "error", why);
    };
    if (!HasReviewerModelConfig(config())) {
      unavailable("no reviewer model configured");
      return;
    }
    auto client = setup::CreateProviderClient(config());
    if (!client) {
      unavailable(client.error().message());
      return;
    }
    reviewer_provider_cli_ = std::move(*client);
  });
  // Needs no lock: returning from call_once guarantees that this thread sees what the initialiser
  // stored.
  return reviewer_provider_cli_;
}

// Writes a temporary file beside the target and renames it over, so a reader finds the old text or
// the whole new one, never a part.
void WriteExitReason(std::string_view text) {
  const std::string path = daemon::ExitReasonPath();
  (void)MkdirAll(filepath::Dir(path), 0700);  // best effort: the daemon copes without the file
  const std::string tmp = path + ".tmp";
  // The umask reduces this mode, and an existing file keeps its own, hence the fchmod after
  // writing: under umask 0077 a new file would otherwise end up 0600.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = WriteAll(fd, text, tmp).has_value();
  ::fchmod(fd, 0644);
  // Closing can report a delayed write error, so its result decides too whether the file is used.
  const bool closed = ::close(fd) == 0;
  // The rename is tried only after a complete write and close; on any failure the temporary file
  // goes and a previous reason file stays as it was.
  if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

void ClearExitReason() { ::unlink(daemon::ExitReasonPath().c_str()); }

Status FinalizeWorkerRun(const Worker* w, const Status& result) {
  const std::string worker_id = w != nullptr ? w->id() : std::string();
  // Cancellation is turned into success here, while an expired deadline goes on as an error.
  if (result || result.error().Is(kCanceled)) {
    ClearExitReason();
    slog::Info("worker exiting cleanly", "component", "worker", "worker_id", worker_id, "pid",
               static_cast<int64_t>(::getpid()));
    return {};
  }
  const Error& err = result.error();
  // Written before the fatal test, since that branch does not return.
  WriteExitReason(err.message());
  slog::Error("worker exiting", "component", "worker", "worker_id", worker_id, "error",
              err.message(), "pid", static_cast<int64_t>(::getpid()));
  if (IsFatal(err)) {
    // The daemon reads the log and the exit reason after we are gone.
    std::fflush(nullptr);
    // _Exit runs no destructors or exit handlers and need not flush streams, so buffered output
    // and log records must be pushed out before it.
    util::logging::Sync();
    std::_Exit(kFatalExitStatus);
  }
  return result;
}

namespace {

// Empty when the log file at `path` is a regular file of this user (the
// logger opened it); otherwise why it is not.
std::string LogNotWrittenReason(const std::string& path) {
  // lstat does not follow links, so a symbolic link at this path is not accepted as the log file,
  // whatever it points to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    return "";
  }
  const std::string dir = filepath::Dir(path);
  // Below /tmp the ownership-checking open supplies the reason; its descriptor serves only as a
  // probe and is closed at once.
  if (filepath::HasPathPrefix(dir, "/tmp")) {
    Result<int> fd = util::logging::OpenOwnedDirBelow("/tmp", dir);
    if (!fd) return fd.error().message();
    ::close(*fd);
  }
  if (::lstat(dir.c_str(), &st) != 0) return PathError("stat", dir, errno).message();
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return PathError("open", dir, errno).message();
  // The directory passed the checks, so the obstacle is the file itself, for instance a link or
  // another user's file in its place.
  return "the log file could not be opened";
}

}  // namespace

Status RunWorker(std::string_view platform_addr, std::string_view /*token*/,
                 const config::Config* config, const std::string& certs_dir,
                 const std::string& config_file) {
  // Declared at function level because config points into it until the end of the run.
  std::optional<config::Config> defaults;
  if (config == nullptr) {
    defaults = config::DefaultConfig();
    config = &*defaults;
  }

  std::string log_path;
  if (auto path = util::logging::LogFilePath("worker")) {
    log_path = *path;
    // One record shape for every component: the supervision daemon counts
    // the worker's records by their `message`.
    util::logging::InitWithFile(log_path, util::logging::NamedShape::kStructured);
    if (std::string why = LogNotWrittenReason(log_path); !why.empty()) {
      // The records go to a stream nobody may read; whoever started the
      // worker learns once where the log could not be written and why.
      fmt::print(stderr, "worker log {} could not be written: {}\n", log_path, why);
      std::fflush(stderr);
    }
  } else {
    util::logging::Init(util::logging::NamedShape::kStructured);
  }
  // Done before New, which already logs while it builds the worker.
  util::logging::SetRoot(util::logging::ProcessLogger());

  std::vector<Option> options;
  // An empty argument adds no option; applying one would replace the default folder with an empty
  // path.
  if (!certs_dir.empty()) options.push_back(WithCertsDir(certs_dir));
  if (!config_file.empty()) options.push_back(WithConfigFile(config_file));
  std::unique_ptr<Worker> w = New(config, std::string(platform_addr), std::move(options));

  // The signal's thread lives as long as the process. Ending the run
  // cancels gRPC calls, and the TLS library keeps state per thread that only
  // a thread's end releases; so the cancellation runs on a thread of its own.
  const Context terminal = util::signal::HandleTerminalContext();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The join holds the callback until cancel has returned; destroying the thread object unjoined
  // would terminate the process.
  WatchToken relay = terminal.AfterFunc([cancel] { std::thread([cancel] { cancel(); }).join(); });
  // Removes what an earlier run left, so that a reason found later belongs to this run.
  ClearExitReason();

  slog::Info("worker starting", "component", "worker", "platform_addr", platform_addr, "log_path",
             log_path, "workdir_base", workdir::EffectiveWorkdirBase(config),
             "max_concurrent_tasks", config->max_concurrent_tasks, "max_tasks_per_user",
             config->max_tasks_per_user, "send_queue_size", config->send_queue_size);
  fmt::print("Worker starting, platform: {}\n", platform_addr);
  // Standard output is fully buffered when it is a pipe or file, so without this the line could
  // stay unseen while the worker runs.
  std::fflush(stdout);

  // Does not return after a fatal error, so the worker and contexts above are then not destroyed.
  return FinalizeWorkerRun(w.get(), w->Run(ctx));
}

}  // namespace korvanth::worker
