/*
 * Takes work-directory requests as background jobs, keeps their state in the job store and answers
 * later status and cancel messages from there. Accept writes a queued record, registers the job in
 * `jobs_`, replies, and then hands it to the shared `pending_` list or to the archive queue; a
 * thread picks it up and RunJob executes it, classifies the result and merges it into the stored
 * record. `mu_` guards `jobs_`, while `sched_mu_` guards `pending_` and the load counters. A job's
 * `claimed` flag settles which of a thread, a cancellation or the destructor ends it. Recover
 * marks unfinished records as lost, so it must run before new jobs are accepted.
 */
#include "worker/workdir/jobs.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>

#include <chrono>

#include "util/base64.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/text.h"
#include "util/uuid.h"
#include "worker/workdir/archive.h"
#include "worker/workdir/operation/operation.h"

namespace korvanth::worker::workdir {
namespace {

using ojson = nlohmann::ordered_json;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Declared ahead because this function and MessageJSON call each other for nested messages. An
// index of -1 asks for a singular field, 0 or more for that element of a repeated one.
ojson FieldValue(const Message& m, const Reflection& r, const FieldDescriptor& f, int index);

// Keys are the protobuf field names in field-number order, and the ordered JSON type keeps that
// order. Equal messages therefore give equal text, which SameCopyJob relies on.
ojson MessageJSON(const Message& m) {
  ojson out = ojson::object();
  const Reflection& r = *m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r.ListFields(m, &fields);  // set fields only, by field number
  for (const FieldDescriptor* f : fields) {
    if (f->is_repeated()) {
      ojson list = ojson::array();
      for (int i = 0; i < r.FieldSize(m, f); ++i) list.push_back(FieldValue(m, r, *f, i));
      out[f->name()] = std::move(list);
    } else {
      out[f->name()] = FieldValue(m, r, *f, -1);
    }
  }
  return out;
}

ojson FieldValue(const Message& m, const Reflection& r, const FieldDescriptor& f, int i) {
  const bool rep = i >= 0;
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r.GetRepeatedInt32(m, &f, i) : r.GetInt32(m, &f);
    // 64-bit values are stored as JSON numbers, where protobuf's own printer would quote them. Its
    // parser accepts both forms, so RebuildRequest can read them back.
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r.GetRepeatedInt64(m, &f, i) : r.GetInt64(m, &f);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r.GetRepeatedUInt32(m, &f, i) : r.GetUInt32(m, &f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r.GetRepeatedUInt64(m, &f, i) : r.GetUInt64(m, &f);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r.GetRepeatedDouble(m, &f, i) : r.GetDouble(m, &f);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return rep ? r.GetRepeatedFloat(m, &f, i) : r.GetFloat(m, &f);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r.GetRepeatedBool(m, &f, i) : r.GetBool(m, &f);
    // Stored as the number, which the protobuf parser also accepts and which does not depend on
    // the value having a known name.
    case FieldDescriptor::CPPTYPE_ENUM:
      return rep ? r.GetRepeatedEnumValue(m, &f, i) : r.GetEnumValue(m, &f);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r.GetRepeatedString(m, &f, i) : r.GetString(m, &f);
      // JSON text cannot hold arbitrary bytes, and protobuf's JSON parser expects base64 for a
      // bytes field, so the value survives the round trip.
      if (f.type() == FieldDescriptor::TYPE_BYTES) return util::EncodeBase64(s);
      return s;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return MessageJSON(rep ? r.GetRepeatedMessage(m, &f, i) : r.GetMessage(m, &f));
  }
  return nullptr;
}

// The operation message of a request, or null.
const Message* OperationMessage(const pb::WorkdirRequest& request) {
  // Members of this oneof must be messages, since GetMessage below does not accept another field
  // type. With no member set the field descriptor is null.
  const google::protobuf::OneofDescriptor* oneof =
      pb::WorkdirRequest::descriptor()->FindOneofByName("operation");
  const FieldDescriptor* f = request.GetReflection()->GetOneofFieldDescriptor(request, oneof);
  if (f == nullptr) return nullptr;
  return &request.GetReflection()->GetMessage(request, f);
}

// Times stored in records carry the local offset. Deadline checks use NowFrom directly, because
// comparing instants does not depend on the zone.
Time Now(const NowFunc& now) { return NowFrom(now).Local(); }

namespace ops = operation;

// The lane of a job of that operation type; an unknown one (a request
// without an operation) shares the pool and fails when it runs.
ops::Lane LaneOf(const JobRecord& record) {
  const ops::Operation* row = ops::FindOperation(record.operation_type);
  return row == nullptr ? ops::Lane::kShared : row->lane;
}

// The order of the arguments is their priority, and the winner is returned trimmed: {" ", "x "}
// gives "x".
std::string FirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!TrimSpace(t).empty()) return std::string(TrimSpace(t));
  }
  return "";
}

// Measured on the steady clock, so an adjustment of the wall clock cannot distort a duration.
// Fractions of a millisecond are dropped.
int64_t Millis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

}  // namespace

ojson EncodeOperationParams(const pb::WorkdirRequest& request) {
  const Message* op = OperationMessage(request);
  // JSON null keeps a request without an operation apart from one whose operation has no field
  // set, which encodes as an empty object.
  if (op == nullptr) return nullptr;
  return MessageJSON(*op);
}

// Turns a stored record back into a request, the reverse of what Accept stores. The resolved work
// directory is not carried over, because it is no part of the request built here.
pb::WorkdirRequest RebuildRequest(const JobRecord& r) {
  pb::WorkdirRequest req;
  req.set_request_id(r.request_id);
  req.set_user_id(r.user_id);
  req.set_linux_username(r.linux_username);
  req.set_ssh_username(r.ssh_username);
  req.set_ssh_key_fingerprint(r.ssh_key_fingerprint);
  req.set_deadline_unix_ms(r.deadline_unix_ms);
  if (r.sandbox_env_config) {
    auto* env = req.mutable_sandbox_env_config();
    env->set_env_id(r.sandbox_env_config->env_id);
    env->set_type(r.sandbox_env_config->type);
    env->set_image_ref(r.sandbox_env_config->image_ref);
    env->set_conda_prefix(r.sandbox_env_config->conda_prefix);
  }
  const ops::Operation* row = ops::FindOperation(r.operation_type);
  // Such a record still yields the identity, deadline and environment fields, but with the
  // operation unset.
  if (row == nullptr || !row->rebuilt_from_record) return req;
  const FieldDescriptor* f = pb::WorkdirRequest::descriptor()->FindFieldByNumber(row->field_number);
  if (f == nullptr) return req;
  // Obtaining the mutable message already selects this operation in the request, so an operation
  // whose params are empty is still recognised.
  Message* op = req.GetReflection()->MutableMessage(&req, f);
  google::protobuf::util::JsonParseOptions opts;
  // Keys that this build's message does not have are skipped, so they do not spoil the rest of the
  // params.
  opts.ignore_unknown_fields = true;
  // Our encoder, which turns a byte that is not UTF-8 into U+FFFD where the
  // library's would throw.
  const std::string text = r.params.is_object() ? EncodeJSON(r.params) : "{}";
  (void)google::protobuf::util::JsonStringToMessage(text, op, opts);  // fields left empty
  return req;
}

// Looks for the phrase anywhere and in either letter case, so "Command Timed Out after 5s"
// matches. It serves operations that report a time-out of their own while the job's context is
// still alive.
bool IsTimedOutError(std::string_view text) {
  return ToLower(TrimSpace(text)).find("timed out") != std::string::npos;
}

// The context is examined first: once it has ended, the job counts as timed out or canceled even
// if the response reports success. After that an operation error outranks the response, and the
// response decides when there is no error.
JobOutcome ClassifyJobOutcome(const Context& ctx, const Error* op_error,
                              const pb::WorkdirResponse* response) {
  const std::string resp_error = response != nullptr ? response->error() : "";
  const std::string op_text = op_error != nullptr ? op_error->message() : "";
  if (auto err = ctx.Err()) {
    if (RequestDeadlineExpired(ctx) || err->Is(kDeadlineExceeded)) {
      // The response's own text is preferred because it can say more than the generic one; blank
      // texts are passed over.
      return {"timed_out", FirstNonBlank({resp_error, op_text, "job timed out"})};
    }
    return {"canceled",
            FirstNonBlank({resp_error, op_text, "job canceled: " + Error(kCanceled).message()})};
  }
  if (op_error != nullptr) {
    return {IsTimedOutError(op_text) ? "timed_out" : "failed", op_text};
  }
  // A missing response without an operation error is not a success; it falls through to failed
  // with an empty error.
  if (response != nullptr && response->success()) return {"succeeded", ""};
  return {IsTimedOutError(resp_error) ? "timed_out" : "failed", resp_error};
}

// Copies the one result the response carries and leaves the fields of other operations as they
// were. RunJob calls it for unsuccessful responses as well, so a failed command keeps its exit
// code and output.
void ExtractResultToRecord(JobRecord& r, const pb::WorkdirResponse& resp) {
  switch (resp.result_case()) {
    case pb::WorkdirResponse::kFileContent:
      r.file_content = resp.file_content().content();
      r.file_total_size = resp.file_content().total_size();
      r.file_offset = resp.file_content().offset();
      r.file_truncated = resp.file_content().truncated();
      break;
    case pb::WorkdirResponse::kCopyFileResult:
      r.copy_destination_path = resp.copy_file_result().destination_relative_path();
      r.copy_bytes_copied = resp.copy_file_result().bytes_copied();
      r.copy_verified_sha256 = resp.copy_file_result().verified_sha256();
      r.copy_committed = resp.copy_file_result().committed();
      break;
    case pb::WorkdirResponse::kExecResult:
      r.exit_code = resp.exec_result().exit_code();
      r.stdout_bytes = resp.exec_result().stdout();
      r.stderr_bytes = resp.exec_result().stderr();
      break;
    case pb::WorkdirResponse::kEditResult:
      r.replaced_count = resp.edit_result().replaced_count();
      r.total_matches = resp.edit_result().total_matches();
      break;
    case pb::WorkdirResponse::kFileList:
      // Entries are appended, so the record must arrive with an empty list. RunJob calls this once
      // per job.
      for (const pb::WorkdirFileInfo& f : resp.file_list().files()) {
        r.file_list.push_back({f.name(), f.path(), f.is_dir(), f.size(), f.modified()});
      }
      break;
    case pb::WorkdirResponse::kDownloadResult:
      r.bytes_downloaded = resp.download_result().bytes_downloaded();
      r.download_path = resp.download_result().relative_path();
      break;
    case pb::WorkdirResponse::kArchiveResult: {
      const pb::WorkdirArchiveResult& a = resp.archive_result();
      // RunJob reads this path right afterwards to find the file it must remove when the job did
      // not succeed.
      r.archive_path = a.relative_path();
      r.archive_filename = a.filename();
      r.archive_input_bytes = a.input_bytes();
      r.archive_bytes = a.archive_bytes();
      r.archive_total_files = a.total_files();
      r.archive_skipped_symlinks = a.skipped_symlinks();
      break;
    }
    // A record keeps nothing of these: the job answers with itself, and a
    // job's status query does not show a stat or a delete.
    case pb::WorkdirResponse::kJobAccepted:
    case pb::WorkdirResponse::kFileMetadata:
    case pb::WorkdirResponse::kDeleteResult:
    case pb::WorkdirResponse::RESULT_NOT_SET:
      break;
  }
}

// Combines a finished run with whatever was stored meanwhile. If the store says "canceled" and the
// run ends "succeeded", the result fields are taken over but the status stays "canceled", so a
// terminal state once seen by a poller does not change. A record that is not terminal is replaced
// whole, its phase included.
void MergeJobRecordPreservingTerminalState(JobRecord& stored, const JobRecord& final_record) {
  const std::string status = stored.status;
  const std::optional<Time> completed = stored.completed_at;
  const std::string error = stored.error;
  stored = final_record;
  if (IsTerminalJobStatus(status)) {
    stored.status = status;
    if (completed) stored.completed_at = completed;
    // A blank stored error gives way to the one from the run, so an explanation is not lost.
    if (!TrimSpace(error).empty()) stored.error = error;
  }
}

pb::JobStatusResponse StatusFromRecord(const JobRecord& r) {
  pb::JobStatusResponse out;
  out.set_job_id(r.id);
  out.set_status(r.status);
  out.set_error(r.error);
  out.set_operation_type(r.operation_type);
  out.set_phase(r.phase);
  out.set_processed_bytes(r.processed_bytes);
  out.set_total_bytes(r.total_bytes);
  out.set_processed_files(r.processed_files);
  out.set_total_files(r.total_files);
  out.set_success(r.status == "succeeded");
  const ops::Operation* row = ops::FindOperation(r.operation_type);
  if (row == nullptr) return out;
  // The result message follows from the operation, not from the status. A queued exec job
  // therefore carries an exec result with zero values, and a reader has to look at the status
  // first.
  switch (row->op) {
    case ops::Op::kExec: {
      auto* e = out.mutable_exec_result();
      // The record holds 64 bits where the reply field holds 32.
      e->set_exit_code(static_cast<int32_t>(r.exit_code));
      e->set_stdout(r.stdout_bytes);
      e->set_stderr(r.stderr_bytes);
      break;
    }
    case ops::Op::kDownload:
      out.mutable_download_result()->set_bytes_downloaded(r.bytes_downloaded);
      out.mutable_download_result()->set_relative_path(r.download_path);
      break;
    case ops::Op::kArchive: {
      auto* a = out.mutable_archive_result();
      a->set_relative_path(r.archive_path);
      a->set_filename(r.archive_filename);
      a->set_input_bytes(r.archive_input_bytes);
      a->set_archive_bytes(r.archive_bytes);
      a->set_total_files(r.archive_total_files);
      a->set_skipped_symlinks(r.archive_skipped_symlinks);
      break;
    }
    case ops::Op::kCopyFile: {
      auto* c = out.mutable_copy_file_result();
      c->set_destination_relative_path(r.copy_destination_path);
      c->set_bytes_copied(r.copy_bytes_copied);
      c->set_verified_sha256(r.copy_verified_sha256);
      c->set_committed(r.copy_committed);
      break;
    }
    case ops::Op::kReadFile: {
      auto* f = out.mutable_file_content();
      f->set_content(r.file_content);
      f->set_total_size(r.file_total_size);
      f->set_offset(r.file_offset);
      f->set_truncated(r.file_truncated);
      break;
    }
    case ops::Op::kListFiles: {
      auto* l = out.mutable_file_list();
      for (const JobFileEntry& e : r.file_list) {
        auto* f = l->add_files();
        f->set_name(e.name);
        f->set_path(e.path);
        f->set_is_dir(e.is_dir);
        f->set_size(e.size);
        f->set_modified(e.modified);
      }
      break;
    }
    case ops::Op::kEdit:
      out.mutable_edit_result()->set_replaced_count(static_cast<int32_t>(r.replaced_count));
      out.mutable_edit_result()->set_total_matches(static_cast<int32_t>(r.total_matches));
      break;
    // Their record keeps no result.
    case ops::Op::kWriteFile:
    case ops::Op::kDeleteFile:
    case ops::Op::kMkdir:
    case ops::Op::kSetMode:
    case ops::Op::kStat:
      break;
  }
  return out;
}

// Fills the hooks the caller left unset, works out the scheduling limits and then starts the
// threads. Threads may call the hooks and read the limits immediately, so both must be complete
// before the first one starts.
AsyncJobs::AsyncJobs(Options options)
    : options_(std::move(options)),
      log_(options_.logger ? options_.logger : util::logging::New("worker")),
      archive_queue_(
          Channel<std::shared_ptr<Job>>::Make(Channel<std::shared_ptr<Job>>::kUnbounded)),
      pool_(options_.lifetime) {
  if (!options_.run && options_.service != nullptr) {
    // Captures the service itself rather than `this`, so the hook does not depend on the options
    // object it is stored in.
    options_.run = [svc = options_.service](
                       const Context& ctx, const ResolvedWorkdir& wd, const pb::WorkdirRequest& req,
                       pb::WorkdirResponse& resp) { return svc->Execute(ctx, wd, req, resp); };
  }
  if (!options_.create && options_.store != nullptr) {
    options_.create = [store = options_.store](const JobRecord& r) { return store->Create(r); };
  }
  // Without a service this hook stays unset, and RunJob fails archive jobs with "is not
  // available".
  if (!options_.archive && options_.service != nullptr) {
    ArchiveJobDeps deps;
    deps.store = options_.store;
    deps.config = options_.service->options().config;
    deps.hidden_paths = options_.service->options().hidden_paths;
    deps.logger = log_;
    options_.archive = [deps = std::move(deps)](const Context& ctx, JobRecord& record,
                                                const ResolvedWorkdir& wd,
                                                pb::WorkdirResponse& resp) {
      return ExecuteAsyncArchiveJob(ctx, deps, record, wd.path, resp, AccountIdentity(wd));
    };
  }
  // Zero or a negative setting still gives one pool thread, so accepted jobs can make progress.
  const int threads = options_.threads > 0 ? options_.threads : 1;
  // With fewer than three threads nothing can be kept aside.
  user_cap_ = threads > 2 ? threads - 2 : std::max(1, threads - 1);
  // With 8 threads a user may hold 6, commands together 6, and one user's commands 4. With 2
  // threads the values are 1, 2 and 1; with a single thread they are all 1.
  exec_cap_ = threads > 2 ? threads - 2 : threads;
  user_exec_cap_ = std::max(1, threads / 2);
  // The loop runs one step past the pool size: the extra thread serves the archive queue alone, so
  // archives run one at a time and do not occupy pool threads.
  for (int i = 0; i <= threads; ++i) {
    Status started =
        i < threads
            ? pool_.Start([this](const Context& ctx) { WorkPool(ctx); })
            : pool_.Start([this, queue = archive_queue_](const Context& ctx) { Work(ctx, queue); });
    // The failure is logged and construction goes on with the threads that did start.
    if (!started) {
      log_->Errorw("failed to start async job thread", "component", "worker", "error",
                   started.error().message());
    }
  }
}

// Running jobs are told to stop first, then the waiting threads are released and joined. The
// leftovers are handled after the join, when no pool thread can take one any more.
AsyncJobs::~AsyncJobs() {
  CancelAll();
  {
    std::lock_guard lock(sched_mu_);
    // Set under the lock that Accept holds while adding a job. A job is thus either in the list
    // before this point and swept up below, or refused by Accept.
    sched_closed_ = true;
  }
  sched_cv_.notify_all();
  archive_queue_->Close();
  pool_.CancelAndJoin();
  // What never got a thread was cancelled above and is recorded so.
  std::deque<std::shared_ptr<Job>> left;
  {
    std::lock_guard lock(sched_mu_);
    left.swap(pending_);
  }
  for (const auto& job : left) {
    // A job claimed elsewhere has had its record dealt with already; claiming it here prevents a
    // second ending.
    if (!job->claimed.exchange(true) && options_.store != nullptr) FinishUnstarted(job->record.id);
    Finish(job->record.id);
  }
}

// Without a reply hook the response is dropped and the job itself carries on.
void AsyncJobs::Reply(int route, pb::WorkdirResponse response) {
  if (options_.reply) options_.reply(route, std::move(response));
}

// True means the refusal has already been sent, so the caller must return without replying again.
// `point` goes into the log to tell the call sites apart.
bool AsyncJobs::RejectExpired(int route, const pb::WorkdirRequest& request,
                              std::string_view point) {
  // Zero or a negative value means the request has no deadline.
  if (request.deadline_unix_ms() <= 0) return false;
  const Time deadline = Time::FromUnixMilli(request.deadline_unix_ms());
  const Time now = NowFrom(options_.now);
  // A deadline equal to the current instant counts as expired, because only a strictly earlier
  // time passes.
  if (now.Before(deadline)) return false;
  log_->Warnw("workdir request expired", "component", "worker", "request_id", request.request_id(),
              "expiry_point", std::string(point), "deadline_utc",
              deadline.UTC().FormatRFC3339Nano(), "deadline_remaining_ms",
              deadline.Sub(now) / std::chrono::milliseconds(1));
  Reply(route, NewFailureResponse(request.request_id(), ExpiredFailure()));
  return true;
}

// Compares encoded text because the stored params have been through the encoder, which replaces
// invalid UTF-8. Encoding the request the same way lets an identical retry match. The deadline is
// not compared, so a retry may carry a later one.
bool AsyncJobs::SameCopyJob(const JobRecord& existing, const pb::WorkdirRequest& request) const {
  return existing.user_id == TrimSpace(request.user_id()) &&
         existing.operation_type == OperationName(request) &&
         EncodeJSON(existing.params) == EncodeJSON(EncodeOperationParams(request));
}

// Pairs the caller's own request id with the id of the record, which may belong to an earlier
// request that this one joins.
void AsyncJobs::AnswerAccepted(int route, const pb::WorkdirRequest& request,
                               const JobRecord& record) {
  pb::WorkdirResponse resp;
  resp.set_request_id(request.request_id());
  resp.set_success(true);
  resp.mutable_job_accepted()->set_job_id(record.id);
  resp.mutable_job_accepted()->set_operation_type(record.operation_type);
  Reply(route, std::move(resp));
}

// Answers a request once, either with a refusal or with the id of a new or existing job. The
// record is written before the reply goes out, so a poll sent right after the acceptance finds it.
void AsyncJobs::Accept(int route, Request request) {
  const auto start = std::chrono::steady_clock::now();
  if (!request) {
    pb::WorkdirResponse resp;
    resp.set_error("nil request");
    Reply(route, std::move(resp));
    return;
  }
  const pb::WorkdirRequest& req = *request;
  auto metric = [&](const std::string& op, bool is_error) {
    log_->Infow("api_metric", "component", "worker", "api_name", "workdir.async_submit", "op_type",
                op, "duration_ms", Millis(start), "is_error", is_error);
  };
  // Resolved first because the record stores the resulting path. The service is used here
  // directly, so it must be set even when a `run` hook was supplied.
  auto workdir = options_.service->ResolveWorkdir(req);
  if (!workdir) {
    log_->Errorw("async workdir resolve failed", "component", "worker", "request_id",
                 req.request_id(), "error", workdir.error().message());
    Reply(route, NewFailureResponse(req.request_id(), workdir.error()));
    return;
  }
  const std::string op = OperationName(req);
  const ops::Operation* row = ops::OperationOf(req);
  if (options_.store == nullptr) {
    log_->Errorw("async workdir request rejected without job store", "component", "worker",
                 "request_id", req.request_id());
    pb::WorkdirResponse resp;
    resp.set_request_id(req.request_id());
    resp.set_error("async job store unavailable");
    resp.set_error_code(pb::WORKDIR_ERROR_CODE_JOB_STORE_UNAVAILABLE);
    Reply(route, std::move(resp));
    metric(op, true);
    return;
  }
  std::string id = NewUUID();
  auto refuse_bound = [&] {
    pb::WorkdirResponse resp;
    resp.set_request_id(req.request_id());
    resp.set_error("copy request token is already bound to another job");
    Reply(route, std::move(resp));
  };
  // Operations of this kind use the request token as job id, so a repeated request finds the first
  // job, finished or not, instead of starting another.
  const bool token_id = row != nullptr && row->job_id == ops::JobId::kRequestToken;
  if (token_id) {
    const std::string token(TrimSpace(req.request_id()));
    // Every failure to read leads on to creation, not just a missing record. If an unreadable file
    // lies under this id, the store's Create still refuses to overwrite it.
    if (auto existing = options_.store->Get(token)) {
      if (SameCopyJob(*existing, req)) {
        AnswerAccepted(route, req, *existing);
      } else {
        refuse_bound();
      }
      return;
    }
    id = token;
  }
  if (row != nullptr && row->joins_active_job) {
    // Looks for an unfinished job by the same row, user and relative path, so a second request
    // shares the work already under way.
    if (auto existing =
            FindActiveJob(options_.store, *row, req.user_id(), RequestRelativePath(req))) {
      // An expired request is refused even when there is a job it could join.
      if (RejectExpired(route, req, "before_duplicate_archive_ack")) return;
      AnswerAccepted(route, req, *existing);
      return;
    }
  }

  JobRecord record;
  record.id = id;
  record.request_id = req.request_id();
  // Stored trimmed because StatusQuery and Cancel trim the user they are given before comparing it
  // with this field.
  record.user_id = std::string(TrimSpace(req.user_id()));
  record.linux_username = std::string(TrimSpace(req.linux_username()));
  record.ssh_username = std::string(TrimSpace(req.ssh_username()));
  record.ssh_key_fingerprint = std::string(TrimSpace(req.ssh_key_fingerprint()));
  record.workdir = workdir->path;
  record.operation_type = op;
  record.params = EncodeOperationParams(req);
  record.deadline_unix_ms = req.deadline_unix_ms();
  record.status = "queued";
  record.submitted_at = Now(options_.now);
  if (req.has_sandbox_env_config()) {
    const pb::SandboxEnvConfig& e = req.sandbox_env_config();
    record.sandbox_env_config =
        JobSandboxEnv{e.env_id(), e.type(), e.image_ref(), e.conda_prefix()};
  }
  // The last check before anything reaches the disk: a request that expires up to here leaves no
  // record behind.
  if (RejectExpired(route, req, "before_job_persist")) return;
  if (Status created = options_.create(record); !created) {
    // Two requests with one token can both miss in the lookup above. The one that loses the race
    // to create the file lands here and is measured against the winner's record.
    if (token_id && created.error().Is(kJobAlreadyExists)) {
      auto existing = options_.store->Get(id);
      if (existing && SameCopyJob(*existing, req)) {
        AnswerAccepted(route, req, *existing);
      } else {
        refuse_bound();
      }
      return;
    }
    log_->Errorw("failed to persist async job", "component", "worker", "request_id",
                 req.request_id(), "job_id", id, "error", created.error().message());
    pb::WorkdirResponse resp;
    resp.set_request_id(req.request_id());
    resp.set_error("failed to create job: " + created.error().message());
    Reply(route, std::move(resp));
    return;
  }

  auto job = std::make_shared<Job>();
  // The job works on its own copy of the record; the stored one changes through Update and
  // receives this copy's results at the end.
  job->record = record;
  job->workdir = *workdir;
  job->request = req;
  // Derived from the lifetime context, so the end of the worker's lifetime also ends this job,
  // while cancelling the job leaves the others alone.
  std::tie(job->ctx, job->cancel) = WithCancel(options_.lifetime);
  if (row != nullptr && row->deadline_from_start) {
    // Keeps the remaining time rather than the instant. Accepted at 12:00 with a deadline of
    // 12:10, the span is ten minutes; started at 12:05, the job may run until 12:15.
    job->deadline_span = Time::FromUnixMilli(req.deadline_unix_ms()).Sub(NowFrom(options_.now));
  }
  {
    // Registered before the reply, so a cancellation sent as soon as the acceptance arrives finds
    // the job.
    std::lock_guard lock(mu_);
    jobs_[id] = job;
  }
  log_->Infow("async job created", "component", "worker", "request_id", req.request_id(), "job_id",
              id, "operation", op, "workdir", workdir->path);
  AnswerAccepted(route, req, record);
  metric(op, false);
  if (LaneOf(record) == ops::Lane::kArchive) {
    if (archive_queue_->Send(job) != SendStatus::kOk) {
      // Only after shutdown began: the record stays queued and is marked
      // lost by the next process.
      Finish(id);
    }
    return;
  }
  {
    std::lock_guard lock(sched_mu_);
    // Tested under the same lock the destructor uses to set it, so a job cannot slip in after the
    // leftovers were collected.
    if (!sched_closed_) {
      pending_.push_back(job);
      sched_cv_.notify_all();
      return;
    }
  }
  // Refused during shutdown: the job is forgotten here and its record stays queued, for Recover in
  // a later process to mark as lost.
  Finish(id);
}

// Needs `sched_mu_` held, and the iterator is good only until it is released. Jobs are tried in
// order of arrival, but one blocked by a limit is passed over instead of holding up those behind
// it. With 8 threads, a user running 4 commands has a fifth skipped while a file read of theirs
// may start, since 4 is below the user limit of 6.
std::deque<std::shared_ptr<AsyncJobs::Job>>::iterator AsyncJobs::NextRunnableLocked() {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    const Job& job = **it;
    // Stands in for a user with nothing running, so the scan does not insert empty entries into
    // `load_`.
    static const UserLoad kIdle;
    auto found = load_.find(job.record.user_id);
    const UserLoad& load = found == load_.end() ? kIdle : found->second;
    if (load.total >= user_cap_) continue;
    if (LaneOf(job.record) == ops::Lane::kCommand &&
        (load.exec >= user_exec_cap_ || running_exec_ >= exec_cap_)) {
      continue;
    }
    return it;
  }
  return pending_.end();
}

// Holds the scheduler lock except while a job runs. Choosing a job, removing it from the list and
// counting it happen under one hold, so two threads cannot pick the same job or overrun a limit.
void AsyncJobs::WorkPool(const Context& ctx) {
  std::unique_lock lock(sched_mu_);
  while (true) {
    auto next = pending_.end();
    // The slice notices the end of the lifetime context.
    while (!sched_closed_ && !ctx.IsDone() && (next = NextRunnableLocked()) == pending_.end()) {
      sched_cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
    if (sched_closed_ || ctx.IsDone()) return;
    std::shared_ptr<Job> job = std::move(*next);
    pending_.erase(next);
    // Copied because the job is released before the counters are taken back.
    const std::string user = job->record.user_id;
    const bool is_exec = LaneOf(job->record) == ops::Lane::kCommand;
    UserLoad& load = load_[user];
    // Counted before the lock is released, so other threads already see this slot as used.
    ++load.total;
    if (is_exec) {
      ++load.exec;
      ++running_exec_;
    }
    lock.unlock();
    RunJob(*job);
    job->cancel();  // releases the job context
    Finish(job->record.id);
    // Gives up this thread's share before locking again, so that freeing a large request does not
    // normally happen under the scheduler lock.
    job.reset();
    lock.lock();
    UserLoad& after = load_[user];
    --after.total;
    if (is_exec) {
      --after.exec;
      --running_exec_;
    }
    // Removing idle users keeps the map from growing with every user who once ran a job.
    if (after.total == 0) load_.erase(user);
    // The freed slot may make a job runnable that other threads had passed over, so all of them
    // look again.
    sched_cv_.notify_all();
  }
}

// Takes jobs strictly one after another without user or command limits. An empty receive means the
// queue or the context has ended, and the thread leaves.
void AsyncJobs::Work(const Context& ctx,
                     const std::shared_ptr<Channel<std::shared_ptr<Job>>>& queue) {
  while (true) {
    auto got = queue->Recv(ctx);
    if (!got) return;
    std::shared_ptr<Job> job = std::move(*got);
    RunJob(*job);
    job->cancel();  // releases the job context
    Finish(job->record.id);
  }
}

// Forgets the live job and leaves the stored record alone; an id that is not registered has no
// effect. From here on Cancel treats the job as unknown.
void AsyncJobs::Finish(const std::string& id) {
  std::lock_guard lock(mu_);
  jobs_.erase(id);
}

// Closes the record of a job that did not run. The caller must have claimed the job first and must
// have a store. A record that is already terminal keeps its state.
void AsyncJobs::FinishUnstarted(const std::string& id) {
  const Time now = Now(options_.now);
  (void)options_.store->Update(id, [&](JobRecord& r) {  // a failure leaves it for recovery
    if (r.IsTerminal()) return;
    r.status = "canceled";
    r.error = "job canceled";
    r.completed_at = now;
  });
}

// Runs a job from claim to stored result on the calling thread. It leaves the job registered, so
// the caller must release the context and call Finish afterwards.
void AsyncJobs::RunJob(Job& job) {
  JobRecord& record = job.record;
  const std::string id = record.id;
  // The exchange lets exactly one party see false. If Cancel got there first it has written the
  // record, and this thread drops the job.
  if (job.claimed.exchange(true)) return;  // a cancellation finished it
  // The claim succeeded, so no one else will close this record, although the context ended before
  // the work began.
  if (job.ctx.IsDone()) {
    // Cancelled while it waited for a thread: it never ran.
    FinishUnstarted(id);
    return;
  }
  const Time started = Now(options_.now);
  const auto start = std::chrono::steady_clock::now();
  // The working copy is changed along with the stored record, because the final merge overwrites
  // the stored one with this copy.
  record.status = "running";
  record.started_at = started;
  // A failed update is logged and the job runs regardless; the write at the end is a fresh
  // attempt.
  if (Status s = options_.store->Update(id,
                                        [&](JobRecord& r) {
                                          if (r.IsTerminal()) return;
                                          r.status = "running";
                                          r.started_at = started;
                                        });
      !s) {
    log_->Warnw("failed to mark async job running", "component", "worker", "job_id", id, "error",
                s.error().message());
  }
  const std::string queue_wait = FormatDuration(started.Sub(record.submitted_at));
  log_->Infow("async job started", "component", "worker", "job_id", id, "request_id",
              record.request_id, "user_id", record.user_id, "operation", record.operation_type,
              "workdir", record.workdir, "queue_wait", queue_wait);

  // A copy may run for the span its request had left when it was accepted,
  // counted from now: time spent waiting for a thread is not taken from it.
  Context run_ctx = job.ctx;
  // A no-op by default, so it can be called below whether or not a deadline was set.
  CancelFunc release_deadline = [] {};
  if (job.deadline_span) {
    const Time now = NowFrom(options_.now);
    std::tie(run_ctx, release_deadline) =
        RequestDeadlineContext(job.ctx, now.Add(*job.deadline_span), now);
  }
  pb::WorkdirResponse response;
  response.set_request_id(record.request_id);
  Status ran = [&]() -> Status {
    if (LaneOf(record) == ops::Lane::kArchive) {
      if (!options_.archive) {
        return Fail(fmt::format("workdir operation {} is not available", record.operation_type));
      }
      // The archive hook receives the working record itself and may fill it in as it goes, while
      // other operations report through the response alone.
      return options_.archive(run_ctx, record, job.workdir, response);
    }
    if (!options_.run) return Fail("workdir operation is required");
    return options_.run(run_ctx, job.workdir, job.request, response);
  }();
  const Duration executed = std::chrono::steady_clock::now() - start;

  record.completed_at = Now(options_.now);
  const Error* op_error = ran ? nullptr : &ran.error();
  // Must happen before the deadline is released: a context ended by that release would make a
  // successful job look canceled.
  JobOutcome outcome = ClassifyJobOutcome(run_ctx, op_error, &response);
  release_deadline();
  record.status = outcome.status;
  record.error = outcome.error;
  ExtractResultToRecord(record, response);
  const ops::Operation* row = ops::FindOperation(record.operation_type);
  // Covers a run that produced its archive but was then cancelled or timed out. The file is
  // removed and the path cleared, so the record does not point to something that is gone.
  if (row != nullptr && row->leaves_artifact && record.status != "succeeded" &&
      !record.archive_path.empty()) {
    RemoveArchiveArtifact(record.workdir, record.archive_path);
    record.archive_path.clear();
  }
  if (Status s = options_.store->Update(
          id, [&](JobRecord& r) { MergeJobRecordPreservingTerminalState(r, record); });
      !s) {
    log_->Warnw("failed to persist async job result", "component", "worker", "job_id", id, "error",
                s.error().message());
  }
  std::vector<util::logging::LogValue> attrs{
      "component",        "worker",
      "job_id",           id,
      "request_id",       record.request_id,
      "user_id",          record.user_id,
      "operation",        record.operation_type,
      "workdir",          record.workdir,
      "status",           record.status,
      "queue_wait",       queue_wait,
      "execute_duration", FormatDuration(executed),
      "total_duration",   FormatDuration(NowFrom(options_.now).Sub(record.submitted_at))};
  if (!record.error.empty()) attrs.insert(attrs.end(), {"error", record.error});
  // The level follows what the operation returned, while the "status" attribute carries the
  // classified outcome.
  if (!ran) {
    log_->Logw(util::logging::Level::kError, "async job execution failed", attrs,
               std::source_location::current());
  } else if (response.success()) {
    log_->Logw(util::logging::Level::kInfo, "async job completed", attrs,
               std::source_location::current());
  } else {
    log_->Logw(util::logging::Level::kWarn, "async job completed with unsuccessful response", attrs,
               std::source_location::current());
  }
  log_->Infow("tool_audit", "component", "worker", "tool_name", "workdir_" + record.operation_type,
              "duration_ms", executed / std::chrono::milliseconds(1), "is_error",
              !ran || !response.success(), "audit_only", true);
}

// Answers from the stored record alone, so finished jobs and those of earlier processes can be
// queried too. The reply starts as "not_found", and that stands on every early exit.
void AsyncJobs::StatusQuery(int route, const pb::JobStatusQuery& query) {
  const auto start = std::chrono::steady_clock::now();
  auto send = [&](pb::JobStatusResponse resp, std::optional<bool> is_error) {
    if (options_.status_reply) options_.status_reply(route, std::move(resp));
    if (is_error) {
      log_->Infow("api_metric", "component", "worker", "api_name", "workdir.job_status",
                  "duration_ms", Millis(start), "is_error", *is_error);
    }
  };
  pb::JobStatusResponse resp;
  resp.set_job_id(query.job_id());
  resp.set_status("not_found");
  if (options_.store == nullptr) {
    resp.set_error("job store not available");
    send(std::move(resp), true);
    return;
  }
  auto record = options_.store->Get(query.job_id());
  if (!record) {
    resp.set_error(record.error().message());
    send(std::move(resp), false);
    return;
  }
  const std::string user(TrimSpace(query.user_id()));
  // Another user's job is answered in the same words as a missing one, so the reply does not
  // reveal that it exists. An empty user is refused even if the record's own user is empty.
  if (user.empty() || user != record->user_id) {
    resp.set_error("job " + query.job_id() + " not found");
    send(std::move(resp), false);
    return;
  }
  pb::JobStatusResponse found = StatusFromRecord(*record);
  found.set_job_id(query.job_id());
  send(std::move(found), false);
}

// Checks ownership against the stored record first, then looks for the live job. It does not wait
// for a running job to stop.
void AsyncJobs::Cancel(std::string_view job_id, std::string_view user_id) {
  const std::string id(job_id);
  const std::string user(TrimSpace(user_id));
  auto unknown = [&] {
    log_->Warnw("cancel requested for unknown async job", "component", "worker", "job_id", id);
  };
  if (options_.store == nullptr) return unknown();
  auto record = options_.store->Get(id);
  if (!record || user.empty() || record->user_id != user) return unknown();
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    // A job that has finished, or that belonged to an earlier process, has a record but no entry
    // here, so there is nothing to cancel.
    if (it == jobs_.end()) return unknown();
    job = it->second;
  }
  // The context is cancelled before the claim is tried. A thread that claims the job in between
  // then finds the context ended and closes the record itself.
  job->cancel();
  // The job may still sit in a queue after this. The thread that later takes it sees the claim and
  // returns at once.
  if (!job->claimed.exchange(true)) {
    // It had not started: it never will, so its record ends here.
    FinishUnstarted(id);
    Finish(id);
    log_->Infow("async job canceled before start", "component", "worker", "job_id", id);
    return;
  }
  if (Status s = options_.store->Update(id,
                                        [](JobRecord& r) {
                                          // Only the phase is changed, because the operation is
                                          // still winding down; RunJob writes the final status
                                          // when it returns.
                                          if (!r.IsTerminal()) r.phase = "cancel_requested";
                                        });
      !s) {
    log_->Warnw("failed to persist async job cancellation request", "component", "worker", "job_id",
                id, "error", s.error().message());
  }
  log_->Infow("async job cancellation requested", "component", "worker", "job_id", id);
}

// Copies the cancel functions and calls them after releasing `mu_`, so that whatever a
// cancellation sets off is free to take that lock, as Finish does. It returns how many jobs were
// signalled without waiting for them.
std::size_t AsyncJobs::CancelAll() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, job] : jobs_) cancels.push_back(job->cancel);
  }
  for (auto& cancel : cancels) cancel();
  if (!cancels.empty()) {
    log_->Infow("canceled all async jobs", "component", "worker", "count", cancels.size());
  }
  return cancels.size();
}

// Closes the records an earlier process left unfinished, since no thread works on them now. It
// cannot tell them from jobs of this process, which is why it has to come before the first Accept.
std::size_t AsyncJobs::Recover() {
  if (options_.store == nullptr) return 0;
  auto active = options_.store->ListActive();
  if (!active) {
    log_->Warnw("failed to list active jobs for recovery", "component", "worker", "error",
                active.error().message());
    return 0;
  }
  if (active->empty()) return 0;
  const Time now = Now(options_.now);
  for (const JobRecord& r : *active) {
    log_->Infow("marking async job as lost after restart", "component", "worker", "job_id", r.id,
                "status", r.status, "operation", r.operation_type);
    (void)options_.store->Update(r.id, [&](JobRecord& rec) {  // not reported, as at shutdown
      rec.status = "lost";
      rec.error = "worker restarted, job lost";
      rec.completed_at = now;
    });
  }
  log_->Infow("recovered async jobs", "component", "worker", "count", active->size());
  // Counts the records found, including those whose update failed and which therefore remain
  // unfinished in the store.
  return active->size();
}

// Counts registered jobs, both waiting and running, since an entry lives from acceptance until
// Finish.
std::size_t AsyncJobs::Active() {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace korvanth::worker::workdir
