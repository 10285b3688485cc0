// Asynchronous work-directory jobs: exec, download, archive, copy_file and
// requests without an operation are not answered with their result. Accept
// stores a record, answers at once with the job id and queues the job; the
// platform polls it with status queries and may cancel it.
//
// Jobs run on a fixed pool of threads, so a flood of requests waits in the
// queue (its records stay "queued") instead of starting a thread each. The
// pool is shared fairly: a waiting job starts in order of acceptance as soon
// as a thread is free and its user holds fewer than all but two of the
// threads; commands (exec), which may run for long, hold at most all but two
// threads together and half of them per user, so a copy or a download never
// waits behind a wall of commands. A copy's deadline counts from the moment
// it starts: the span the request had left at acceptance. A job
// runs the request as it arrived, task id and plan revision included, so its
// side effects pass the same plan guard as the synchronous road; the record
// on disk never holds the SSH private key.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "util/thread_group.h"
#include "worker/v1/worker.pb.h"
#include "worker/workdir/job_store.h"
#include "worker/workdir/request.h"
#include "worker/workdir/resolve.h"
#include "worker/workdir/service.h"

namespace korvanth::worker::workdir {

inline constexpr int kDefaultJobThreads = 8;

// The operation's message as a JSON object keyed by wire field names, empty
// fields left out, bytes in base64, nested messages as objects; null without
// an operation. Equal parameters give equal bytes.
nlohmann::ordered_json EncodeOperationParams(const pb::WorkdirRequest& request);

// The request a record describes (no task id, plan revision or key); an
// operation whose parameters cannot be decoded is left with empty fields.
pb::WorkdirRequest RebuildRequest(const JobRecord& record);

// Status and error of a finished job (see JobRecord for the statuses).
struct JobOutcome {
  std::string status, error;
};
JobOutcome ClassifyJobOutcome(const Context& job_ctx, const Error* op_error,
                              const pb::WorkdirResponse* response);
bool IsTimedOutError(std::string_view text);
// Copies the response's result into the record's result keys.
void ExtractResultToRecord(JobRecord& record, const pb::WorkdirResponse& response);
// `stored` becomes `final`, except that a status another writer already made
// terminal keeps that status, its completion time and (non-blank) error.
void MergeJobRecordPreservingTerminalState(JobRecord& stored, const JobRecord& final_record);
// The answer to a status query for a record (success exactly when it
// succeeded, the result its operation gives, whatever the status).
pb::JobStatusResponse StatusFromRecord(const JobRecord& record);

class AsyncJobs {
 public:
  using Request = std::shared_ptr<pb::WorkdirRequest>;
  using ReplyFunc = std::function<void(int route, pb::WorkdirResponse response)>;
  using StatusReplyFunc = std::function<void(int route, pb::JobStatusResponse response)>;
  // Runs a job's operation; the default is the service's Execute.
  using RunFunc =
      std::function<Status(const Context& ctx, const ResolvedWorkdir& workdir,
                           const pb::WorkdirRequest& request, pb::WorkdirResponse& response)>;
  // Runs an archive job from its record (which it may fill with progress);
  // the default is ExecuteAsyncArchiveJob over the store and the service's
  // configuration and hidden paths.
  using ArchiveFunc =
      std::function<Status(const Context& ctx, JobRecord& record, const ResolvedWorkdir& workdir,
                           pb::WorkdirResponse& response)>;

  struct Options {
    Service* service = nullptr;     // must outlive this
    FileJobStore* store = nullptr;  // none: every request is refused; must outlive this
    Context lifetime{};             // job contexts derive from it
    ReplyFunc reply{};
    StatusReplyFunc status_reply{};
    RunFunc run{};
    ArchiveFunc archive{};
    // Stores a new record; the store's Create unless replaced.
    std::function<Status(const JobRecord&)> create{};
    int threads = kDefaultJobThreads;  // archives have one more, their own lane
    NowFunc now{};
    std::shared_ptr<util::logging::Logger> logger{};
  };

  explicit AsyncJobs(Options options);
  // Cancels every job and waits for the pool: a running job records its own
  // outcome, a queued one is recorded "canceled" without running.
  ~AsyncJobs();
  AsyncJobs(const AsyncJobs&) = delete;
  AsyncJobs& operator=(const AsyncJobs&) = delete;

  // Acceptance: answers on `route` and, when a job is made, queues it.
  void Accept(int route, Request request);
  // Answers a status query on `route`; another user's job is "not_found".
  void StatusQuery(int route, const pb::JobStatusQuery& query);
  // Cancels a job of this process owned by `user_id`; answers nothing. A job
  // still waiting for its thread (or, for an archive, its turn) is recorded
  // "canceled" at once and never runs.
  void Cancel(std::string_view job_id, std::string_view user_id);
  // Cancels every job of this process; returns how many.
  std::size_t CancelAll();
  // Marks every unfinished record of an earlier process "lost"; returns how
  // many. Call once, before any job of this process exists.
  std::size_t Recover();
  // Jobs accepted by this process that have not finished.
  std::size_t Active();

 private:
  struct Job {
    JobRecord record;
    ResolvedWorkdir workdir;
    pb::WorkdirRequest request;
    Context ctx;
    CancelFunc cancel;
    // copy_file: the time it may run, counted from its start.
    std::optional<Duration> deadline_span;
    // Taken by whichever comes first: the thread that runs it, or the
    // cancellation of a job that has not started.
    std::atomic<bool> claimed{false};
  };

  bool RejectExpired(int route, const pb::WorkdirRequest& request, std::string_view point);
  bool SameCopyJob(const JobRecord& existing, const pb::WorkdirRequest& request) const;
  void AnswerAccepted(int route, const pb::WorkdirRequest& request, const JobRecord& record);
  void Reply(int route, pb::WorkdirResponse response);
  void Work(const Context& ctx, const std::shared_ptr<Channel<std::shared_ptr<Job>>>& queue);
  // A thread of the shared pool: takes the first waiting job its rules let
  // start.
  void WorkPool(const Context& ctx);
  // The first waiting job that may start now, or end. sched_mu_ held.
  std::deque<std::shared_ptr<Job>>::iterator NextRunnableLocked();
  void RunJob(Job& job);
  void FinishUnstarted(const std::string& id);
  void Finish(const std::string& id);

  Options options_;
  std::shared_ptr<util::logging::Logger> log_;
  std::mutex mu_;  // guards jobs_ only; never held over a store call or a cancel
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  // The shared pool's waiting jobs and what runs on it, per user.
  struct UserLoad {
    int total = 0;
    int exec = 0;
  };
  std::mutex sched_mu_;
  std::condition_variable sched_cv_;
  bool sched_closed_ = false;
  std::deque<std::shared_ptr<Job>> pending_;
  std::map<std::string, UserLoad> load_;
  int running_exec_ = 0;
  int user_cap_ = 1, user_exec_cap_ = 1, exec_cap_ = 1;
  // One thread serves it: one archive at a time for the whole worker, in
  // order of acceptance, without holding up the pool's other jobs.
  std::shared_ptr<Channel<std::shared_ptr<Job>>> archive_queue_;
  util::ThreadGroup pool_;  // last: joined before the rest goes
};

}  // namespace korvanth::worker::workdir
