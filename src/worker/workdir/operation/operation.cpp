/*
 * Keeps the traits of the twelve operations in one constexpr table, together with small functions
 * that pull each operation's paths out of a request, and answers lookups from it. RowOf indexes
 * the table by Op, while OperationOf and FindOperation scan it by oneof field number and by name.
 * PathsWith finds the request's row first and then runs that row's path functions. The static
 * assertions check order, uniqueness and completeness, so a row that breaks them stops the build.
 * The table never changes at run time: lookups need no lock, and pointers into it stay valid for
 * the life of the program.
 */
#include "worker/workdir/operation/operation.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "worker/v1/worker.pb.h"

namespace korvanth::worker::workdir::operation {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Req = pb::WorkdirRequest;
using Resp = pb::WorkdirResponse;

constexpr Duration kShortDeadline = seconds(15);
constexpr Duration kWriteDeadline = seconds(30);
constexpr Duration kJobRetention = hours(1);
// This is 168 hours, used by the copy_file row alone, which is also the one row whose job id is
// the request token.
constexpr Duration kCopyRetention = hours(24 * 7);

// An empty string still gives one element, so a caller that means "no path" has to return an empty
// vector itself.
std::vector<std::string> One(const std::string& value) { return {value}; }
template <typename Repeated>
std::vector<std::string> All(const Repeated& values) {
  return {values.begin(), values.end()};
}

// A path every file operation of the synchronous road shares.
template <auto kMessage>
constexpr PathField RelativePath(Confinement confinement, bool locks, bool audited) {
  // kMessage is the request's accessor for the operation's message. It is a template argument
  // because the lambda may capture nothing if it is to convert to the plain function pointer in
  // PathField.
  return {.name = "relative_path",
          .confinement = confinement,
          .values = [](const Req& r) { return One((r.*kMessage)().relative_path()); },
          .names_operation = true,
          .locks = locks,
          .audited = audited};
}

// The two entries exclude each other: whichever way the request is filled, one yields its value
// and the other yields none. The dataset entry has no role set, so for a dataset read PathsWith
// returns an empty list even for names_operation.
constexpr std::array kReadPaths{
    PathField{.name = "relative_path",
              .confinement = Confinement::kBelowRoot,
              // A dataset file is read from the dataset, not the work directory.
              .values = [](const Req& r) -> std::vector<std::string> {
                if (r.read_file().has_shared_dataset_file()) return {};
                return One(r.read_file().relative_path());
              },
              .names_operation = true},
    PathField{.name = "shared_dataset_file.file_path",
              .confinement = Confinement::kDatasetRoot,
              .values = [](const Req& r) -> std::vector<std::string> {
                if (!r.read_file().has_shared_dataset_file()) return {};
                return One(r.read_file().shared_dataset_file().file_path());
              }},
};
constexpr std::array kWritePaths{
    RelativePath<&Req::write_file>(Confinement::kBelowRoot, true, true)};
constexpr std::array kListPaths{
    RelativePath<&Req::list_files>(Confinement::kBelowRoot, false, false)};
// The one row confined as a whole tree, so hidden paths below the named directory count as well as
// the directory itself.
constexpr std::array kDeletePaths{
    RelativePath<&Req::delete_file>(Confinement::kTreeBelowRoot, true, false)};
constexpr std::array kMkdirPaths{RelativePath<&Req::mkdir>(Confinement::kBelowRoot, true, true)};
constexpr std::array kEditPaths{RelativePath<&Req::edit>(Confinement::kBelowRoot, true, false)};
constexpr std::array kSetModePaths{
    RelativePath<&Req::set_mode>(Confinement::kBelowRoot, true, false)};
constexpr std::array kStatPaths{RelativePath<&Req::stat>(Confinement::kBelowRoot, false, false)};
// Takes the lock although its row says kReads. Complete demands a lock of mutations but does not
// forbid one elsewhere.
constexpr std::array kDownloadPaths{
    RelativePath<&Req::download>(Confinement::kBelowRoot, true, true)};
constexpr std::array kArchivePaths{
    RelativePath<&Req::archive>(Confinement::kArchiveEntries, false, false)};
// The destination alone names the operation and is locked. For a copy from "a" to "b", PathsWith
// with the locks role gives just "b".
constexpr std::array kCopyPaths{
    PathField{.name = "source_relative_path",
              .confinement = Confinement::kBelowRoot,
              .values = [](const Req& r) { return One(r.copy_file().source_relative_path()); }},
    PathField{.name = "destination_relative_path",
              .confinement = Confinement::kBelowRoot,
              .values = [](const Req& r) { return One(r.copy_file().destination_relative_path()); },
              .names_operation = true,
              .locks = true},
};
// No entry here has a role, so PathsWith returns nothing for exec whichever role is asked for. The
// paths are reached through the row's paths span, and each repeated field may yield several values
// or none.
constexpr std::array kExecPaths{
    PathField{.name = "read_only_paths",
              .confinement = Confinement::kCommandPolicy,
              .values = [](const Req& r) { return All(r.exec().read_only_paths()); }},
    PathField{.name = "writable_paths",
              .confinement = Confinement::kCommandPolicy,
              .values = [](const Req& r) { return All(r.exec().writable_paths()); }},
    PathField{.name = "deny_paths",
              .confinement = Confinement::kCommandPolicy,
              .values = [](const Req& r) { return All(r.exec().deny_paths()); }},
    PathField{.name = "scratch_path",
              .confinement = Confinement::kCommandPolicy,
              .values = [](const Req& r) -> std::vector<std::string> {
                // An empty scratch path counts as unset; passing it to One would report a path
                // that the request never named.
                if (r.exec().scratch_path().empty()) return {};
                return One(r.exec().scratch_path());
              }},
};

constexpr std::array<std::string_view, 0> kNoContent{};
constexpr std::array<std::string_view, 2> kEditContent{"search_string", "replace_string"};

// The traits of an operation answered on the synchronous road: it runs in
// this process, its reply carries its result, and as a job (which only a
// caller of the jobs directly makes) it shares the pool.
constexpr Operation Sync(Op op, std::string_view name, int field, Effect effect, Guard guard,
                         Duration deadline, int result, Stream stream, bool rebuilt,
                         std::span<const PathField> paths,
                         std::span<const std::string_view> content = kNoContent) {
  // Fixes the traits that the synchronous rows have in common, leaving the varying ones as
  // parameters. A result of 0 means that the reply carries no result. The accepting reply stays on
  // kWorkdir even where the result travels on kWorkdirFile, as for read_file.
  return {.op = op,
          .name = name,
          .field_number = field,
          .road = Road::kSync,
          .effect = effect,
          .guard = guard,
          .lane = Lane::kShared,
          .actor = Actor::kProcess,
          .default_deadline = deadline,
          .result_field = result,
          .result_stream = stream,
          .accepted_stream = Stream::kWorkdir,
          .job_id = JobId::kNew,
          .retention = kJobRetention,
          .deadline_from_start = false,
          .joins_active_job = false,
          .leaves_artifact = false,
          .rebuilt_from_record = rebuilt,
          .content_fields = content,
          .paths = paths};
}

// The rows must follow the order of Op, since RowOf uses the enumerator as an index. Effect and
// guard are chosen independently: exec reads but is bound to the plan revision, while copy_file
// mutates without a guard. The job rows are written out in full because they differ from each
// other in lane, actor, streams, retention and the job flags.
constexpr std::array<Operation, kOpCount> kOperations{
    Sync(Op::kReadFile, "read_file", Req::kReadFile, Effect::kReads, Guard::kNone, kShortDeadline,
         Resp::kFileContent, Stream::kWorkdirFile, true, kReadPaths),
    // Its job status travels with the file replies; its own reply carries no
    // result.
    Sync(Op::kWriteFile, "write_file", Req::kWriteFile, Effect::kMutates, Guard::kPlanRevision,
         kWriteDeadline, 0, Stream::kWorkdirFile, true, kWritePaths),
    Sync(Op::kListFiles, "list_files", Req::kListFiles, Effect::kReads, Guard::kNone,
         kShortDeadline, Resp::kFileList, Stream::kWorkdir, true, kListPaths),
    Sync(Op::kDeleteFile, "delete_file", Req::kDeleteFile, Effect::kMutates, Guard::kPlanRevision,
         kWriteDeadline, Resp::kDeleteResult, Stream::kWorkdir, true, kDeletePaths),
    Sync(Op::kMkdir, "mkdir", Req::kMkdir, Effect::kMutates, Guard::kPlanRevision, kWriteDeadline,
         0, Stream::kWorkdir, true, kMkdirPaths),
    Operation{.op = Op::kExec,
              .name = "exec",
              .field_number = Req::kExec,
              .road = Road::kJob,
              .effect = Effect::kReads,
              .guard = Guard::kPlanRevision,
              .lane = Lane::kCommand,
              .actor = Actor::kExecutor,
              .default_deadline = kShortDeadline,
              .result_field = Resp::kExecResult,
              .result_stream = Stream::kWorkdir,
              .accepted_stream = Stream::kWorkdir,
              .job_id = JobId::kNew,
              .retention = kJobRetention,
              .deadline_from_start = false,
              .joins_active_job = false,
              .leaves_artifact = false,
              .rebuilt_from_record = true,
              .content_fields = kNoContent,
              .paths = kExecPaths},
    Sync(Op::kEdit, "edit", Req::kEdit, Effect::kMutates, Guard::kPlanRevision, kWriteDeadline,
         Resp::kEditResult, Stream::kWorkdir, true, kEditPaths, kEditContent),
    Operation{.op = Op::kDownload,
              .name = "download",
              .field_number = Req::kDownload,
              .road = Road::kJob,
              .effect = Effect::kReads,
              .guard = Guard::kNone,
              .lane = Lane::kShared,
              .actor = Actor::kExecutor,
              .default_deadline = kShortDeadline,
              .result_field = Resp::kDownloadResult,
              .result_stream = Stream::kWorkdirFile,
              .accepted_stream = Stream::kWorkdirFile,
              .job_id = JobId::kNew,
              .retention = kJobRetention,
              .deadline_from_start = false,
              .joins_active_job = false,
              .leaves_artifact = false,
              .rebuilt_from_record = true,
              .content_fields = kNoContent,
              .paths = kDownloadPaths},
    Operation{.op = Op::kArchive,
              .name = "archive",
              .field_number = Req::kArchive,
              .road = Road::kJob,
              .effect = Effect::kReads,
              .guard = Guard::kNone,
              .lane = Lane::kArchive,
              .actor = Actor::kProcess,
              .default_deadline = kShortDeadline,
              .result_field = Resp::kArchiveResult,
              .result_stream = Stream::kWorkdirFile,
              .accepted_stream = Stream::kWorkdirFile,
              .job_id = JobId::kNew,
              .retention = kJobRetention,
              .deadline_from_start = false,
              .joins_active_job = true,
              .leaves_artifact = true,
              .rebuilt_from_record = true,
              .content_fields = kNoContent,
              .paths = kArchivePaths},
    Operation{.op = Op::kCopyFile,
              .name = "copy_file",
              .field_number = Req::kCopyFile,
              .road = Road::kJob,
              .effect = Effect::kMutates,
              .guard = Guard::kNone,
              .lane = Lane::kShared,
              .actor = Actor::kProcess,
              .default_deadline = kWriteDeadline,
              .result_field = Resp::kCopyFileResult,
              .result_stream = Stream::kWorkdirFile,
              .accepted_stream = Stream::kWorkdir,
              .job_id = JobId::kRequestToken,
              .retention = kCopyRetention,
              .deadline_from_start = true,
              .joins_active_job = false,
              .leaves_artifact = false,
              .rebuilt_from_record = true,
              .content_fields = kNoContent,
              .paths = kCopyPaths},
    Sync(Op::kSetMode, "set_mode", Req::kSetMode, Effect::kMutates, Guard::kPlanRevision,
         kShortDeadline, 0, Stream::kWorkdir, false, kSetModePaths),
    Sync(Op::kStat, "stat", Req::kStat, Effect::kReads, Guard::kNone, kShortDeadline,
         Resp::kFileMetadata, Stream::kWorkdir, false, kStatPaths),
};

// The three role flags are not tested here, because false is a valid answer for each; Complete
// counts two of them across the row.
constexpr bool Stated(const PathField& p) {
  return !p.name.empty() && p.confinement != Confinement::kUnset && p.values != nullptr;
}

// Every trait stated, and what the callers rely on holding together.
constexpr bool Complete(const Operation& o) {
  // A trait left out of a designated initializer becomes zero, which is kUnset for the
  // enumerations checked here and fails the tests on names, numbers and durations too. The boolean
  // traits, result_field and content_fields have no such unset value, so an omission there
  // compiles as false, 0 or empty.
  if (o.name.empty() || o.field_number <= 0 || o.road == Road::kUnset ||
      o.effect == Effect::kUnset || o.guard == Guard::kUnset || o.lane == Lane::kUnset ||
      o.actor == Actor::kUnset || o.result_stream == Stream::kUnset ||
      o.accepted_stream == Stream::kUnset || o.job_id == JobId::kUnset ||
      o.default_deadline <= Duration::zero() || o.retention <= Duration::zero() ||
      o.paths.empty()) {
    return false;
  }
  // Counted over all paths of the row. For copy_file the source adds 0 and 0 and the destination 1
  // and 1, so both totals are 1 and the row passes; exec ends with 0 and 0, which is enough for a
  // row that reads.
  int naming = 0, locking = 0;
  for (const PathField& p : o.paths) {
    if (!Stated(p)) return false;
    naming += p.names_operation ? 1 : 0;
    locking += p.locks ? 1 : 0;
  }
  // A mutation always holds its lock; one path at most names or locks.
  if (o.effect == Effect::kMutates && locking != 1) return false;
  return naming <= 1 && locking <= 1;
}

constexpr bool TableInOrder() {
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    // This equality is what lets RowOf index without searching.
    if (kOperations[i].op != static_cast<Op>(i)) return false;
    // Comparing with the earlier rows alone covers each pair once: row 2 is held against rows 0
    // and 1. A shared name or field number would make the later row unreachable, as the scans
    // return the first match.
    for (std::size_t j = 0; j < i; ++j) {
      if (kOperations[j].name == kOperations[i].name ||
          kOperations[j].field_number == kOperations[i].field_number) {
        return false;
      }
    }
  }
  return true;
}

// The array's size is fixed by its type, so a forgotten row would not shrink it but leave a zeroed
// row at the end. TableInOrder catches that: the row at index 11 would have op 0.
static_assert(kOperations.size() == kOpCount);
// Names the last enumerator, whose value 11 plus 1 gives 12. An Op appended to the enumeration has
// to take its place here when kOpCount is raised.
static_assert(static_cast<std::size_t>(Op::kStat) + 1 == kOpCount, "kOpCount counts every Op");
static_assert(TableInOrder(), "one row per Op, in order, names and fields distinct");
static_assert(std::ranges::all_of(kOperations, Complete), "every row states every trait");

}  // namespace

std::span<const Operation> Operations() { return kOperations; }

// There is no range check, so the argument must be a real enumerator and not a number cast from
// outside input.
const Operation& RowOf(Op op) { return kOperations[static_cast<std::size_t>(op)]; }

const Operation* OperationOf(const pb::WorkdirRequest& request) {
  // The case is 0 when no operation is set. Complete refuses field numbers of 0 or less, so that
  // value matches no row and the result is null.
  const int field = static_cast<int>(request.operation_case());
  for (const Operation& o : kOperations) {
    if (o.field_number == field) return &o;
  }
  return nullptr;
}

// The comparison is exact, including case and spaces. Empty text finds nothing, because Complete
// refuses a row without a name.
const Operation* FindOperation(std::string_view name) {
  for (const Operation& o : kOperations) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The role is a pointer to one of PathField's flags, such as &PathField::locks, so one function
// serves all three. A request that names no known operation gives an empty list, the same answer
// as an operation without such a path.
std::vector<std::string> PathsWith(const pb::WorkdirRequest& request, bool PathField::*role) {
  std::vector<std::string> out;
  const Operation* o = OperationOf(request);
  if (o == nullptr) return out;
  for (const PathField& p : o->paths) {
    if (!(p.*role)) continue;
    // The vector returned by values is a temporary that lives until the loop ends and belongs to
    // nobody else, so its strings can be moved out.
    for (std::string& v : p.values(request)) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace korvanth::worker::workdir::operation
