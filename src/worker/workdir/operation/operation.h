// What a work-directory operation is, said once, in its row: the intake, the
// service, the jobs, the job store and the connection's routing go by these
// fields and never by the operation's name, so a new operation is its row and
// its handler and cannot slip past a check by being left out of some list.
// Every row states every trait: each enumeration below starts with a kUnset
// that no row may keep, and the table is checked for that when it compiles.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.h"

namespace worker::v1 {
class WorkdirRequest;
}  // namespace worker::v1

namespace korvanth::worker::workdir::operation {

namespace pb = ::worker::v1;

// One value per field of the request's `operation` oneof, in field order.
enum class Op : int {
  kReadFile,
  kWriteFile,
  kListFiles,
  kDeleteFile,
  kMkdir,
  kExec,
  kEdit,
  kDownload,
  kArchive,
  kCopyFile,
  kSetMode,
  kStat,
};
inline constexpr std::size_t kOpCount = 12;

// Answered at once with its result, or accepted as a job that the platform
// polls.
enum class Road { kUnset, kSync, kJob };

// Whether it changes the work directory: a mutating request waits in its
// user's write queue.
enum class Effect { kUnset, kReads, kMutates };

// Whether a request of a task may act only while the task's execution plan
// still has the revision the request names.
enum class Guard { kUnset, kNone, kPlanRevision };

// Where it runs as a job: the shared pool, the pool under the limits for
// commands, or the lane of its own that takes one at a time and runs the job
// from its record.
enum class Lane { kUnset, kShared, kCommand, kArchive };

// Who touches the files: this process, with the credentials of the work
// directory's account, or the account's executor.
enum class Actor { kUnset, kProcess, kExecutor };

// The stream a reply travels on.
enum class Stream { kUnset, kWorkdir, kWorkdirFile };

// The id of its job: a new one, or the request id, which makes a repeated
// request the same job (the request is its idempotency token).
enum class JobId { kUnset, kNew, kRequestToken };

// How a path field of the request is kept inside the tenant's work directory
// and away from the worker's hidden paths.
enum class Confinement {
  kUnset,
  // Opened below the work directory without following a link (the secure
  // file primitives), after the path was checked against the hidden paths.
  kBelowRoot,
  // The same, and the whole tree it names: no hidden path may lie below it.
  kTreeBelowRoot,
  // The tree an archive packs: the archive skips hidden paths entry by entry.
  kArchiveEntries,
  // A command's sandbox policy path: resolved inside the work directory by
  // the exec policy resolver, and the command's masks hide the hidden paths.
  kCommandPolicy,
  // A file of a configured shared dataset: confined to the dataset's root,
  // and where it leads is checked against the hidden paths.
  kDatasetRoot,
};

struct PathField {
  // The field's name below the operation's message ("relative_path",
  // "shared_dataset_file.file_path").
  std::string_view name;
  Confinement confinement;
  // The values the request holds in it, as sent; none when the field is
  // unset or unused by this request.
  std::vector<std::string> (*values)(const pb::WorkdirRequest& request);
  // The path that names the operation in logs and replies.
  bool names_operation = false;
  // The path a mutation locks against overlapping ones.
  bool locks = false;
  // What the owner audit looks at after a success.
  bool audited = false;
};

struct Operation {
  Op op;
  std::string_view name;  // the oneof field's name, also the job's operation type
  int field_number;       // of the oneof field
  Road road;
  Effect effect;
  Guard guard;
  Lane lane;
  Actor actor;
  Duration default_deadline;  // when the request sends none
  // The reply that carries its result (its number in the response's result
  // oneof, 0 for none), and the stream that reply and its job's status
  // answers travel on; the stream of the reply that accepts its job.
  int result_field;
  Stream result_stream;
  Stream accepted_stream;
  JobId job_id;
  // The span a finished job's record is kept.
  Duration retention;
  // Whether the job's deadline counts from its start (the span the request
  // had left when it was accepted) rather than from the request.
  bool deadline_from_start;
  // Whether a request for the same path while a job of the user is active
  // is answered with that job.
  bool joins_active_job;
  // Whether the job leaves a file in the work directory (the archive's zip)
  // that goes when the job fails and when its record expires.
  bool leaves_artifact;
  // Whether a job record's parameters are decoded back into a request.
  bool rebuilt_from_record;
  // Text fields of its message that are file content, not names: a NUL
  // byte in them is allowed.
  std::span<const std::string_view> content_fields;
  std::span<const PathField> paths;
};

// Every operation, one row each, in the order of Op.
std::span<const Operation> Operations();
const Operation& RowOf(Op op);
// The row of the operation the request names; null when it names none (or
// one this program does not know).
const Operation* OperationOf(const pb::WorkdirRequest& request);
// The row with that operation type; null for any other text.
const Operation* FindOperation(std::string_view name);

// Those of the request's operation paths that have `role` set, in row order.
std::vector<std::string> PathsWith(const pb::WorkdirRequest& request, bool PathField::*role);

}  // namespace korvanth::worker::workdir::operation
