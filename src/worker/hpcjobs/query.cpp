/*
 * Runs one step of scheduler queries and turns the answers into observations and evidence for each
 * job. Commands run in order, and each leaves an audit snapshot; complete output with exit code 0
 * is pooled by logical binary and parsed once per pool. Jobs whose answers were missing, cut or
 * unreadable are collected along the way, and their observations are downgraded at the end.
 * Snapshots go to the tracker only after parsing, because parsing may still add lines to them.
 */
#include "worker/hpcjobs/query.h"

#include <fmt/format.h>

#include <set>

#include "worker/hpcjobs/tracker.h"

namespace korvanth::worker::hpcjobs {

namespace {

constexpr std::string_view kAuditMarker = "... (scheduler query audit truncated)";
constexpr size_t kAuditPieces = 300;
// With the 37-byte marker and its newline this makes 524288 bytes, so a cut text stays within 512
// KiB.
constexpr size_t kAuditKeepBytes = 524250;

struct Execution {
  hpc::QuerySnapshot snapshot{};
  std::vector<hpc::JobRef> refs{};
  std::string group{};
  bool success = false;
};

struct ParseGroup {
  std::string logical_binary{};
  std::string stdout_text{};
  std::vector<hpc::JobRef> refs{};
  bool overflow = false;
};

// Truncation drops the oldest text, so the line just added survives even when the audit was
// already full.
void AppendLine(std::string& stderr_text, std::string_view line) {
  if (!stderr_text.empty()) stderr_text += '\n';
  stderr_text += line;
  stderr_text = TruncateSchedulerQueryAudit(stderr_text);
}

}  // namespace

// Keeps the end of the text. The marker takes one of the 300 lines, so 301 lines become the marker
// plus the last 299. A trailing newline counts as starting one more, empty, piece.
std::string TruncateSchedulerQueryAudit(std::string_view text) {
  bool cut = false;
  std::string_view kept = text;
  // Count pieces from the end: the start of the last 299 of them.
  size_t pieces = 1;
  for (char c : text) pieces += c == '\n';
  if (pieces > kAuditPieces) {
    size_t seen = 0;
    size_t pos = text.size();
    while (pos > 0) {
      --pos;
      if (text[pos] == '\n' && ++seen == kAuditPieces - 1) {
        kept = text.substr(pos + 1);
        break;
      }
    }
    cut = true;
  }
  if (kept.size() > kAuditKeepBytes) {
    // Moves the cut forward past UTF-8 continuation bytes, so the kept part does not begin inside
    // a character.
    size_t start = kept.size() - kAuditKeepBytes;
    while (start < kept.size() && (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80) ++start;
    kept = kept.substr(start);
    cut = true;
  }
  if (!cut) return std::string(text);
  std::string out(kAuditMarker);
  if (!kept.empty()) {
    out += '\n';
    out += kept;
  }
  return out;
}

// The result is sorted by id without duplicates. Since emplace never overwrites, the first ref
// seen for an id wins, and existing ones go before added ones.
std::vector<hpc::JobRef> MergeQueryRefs(const std::vector<hpc::JobRef>& existing,
                                        const std::vector<hpc::JobRef>& added) {
  std::map<std::string, hpc::JobRef> by_id;
  for (const hpc::JobRef& r : existing) by_id.emplace(r.id, r);
  for (const hpc::JobRef& r : added) by_id.emplace(r.id, r);
  std::vector<hpc::JobRef> out;
  for (auto& [id, r] : by_id) out.push_back(std::move(r));
  return out;
}

QueryStepOutcome RunQueryStepWithEvidence(const Context& ctx, const QueryStepRuntime& runtime,
                                          const hpc::SchedulerDriver& driver,
                                          const std::vector<hpc::JobRef>& refs,
                                          const std::vector<hpc::QueryCommand>& commands,
                                          std::string_view purpose) {
  QueryStepOutcome out;
  std::set<std::string> incomplete;
  std::vector<Execution> executions;
  std::vector<ParseGroup> groups;
  const size_t total = commands.size();
  const int64_t timeout_millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime.query_timeout).count();

  for (size_t n = 0; n < total; ++n) {
    const hpc::QueryCommand& cmd = commands[n];
    Execution ex;
    // A command that names no refs of its own answers for all refs of the step.
    ex.refs = cmd.refs.empty() ? refs : cmd.refs;
    ex.group = cmd.logical_binary;
    const std::string line = RenderShellCommand(cmd.binary, cmd.args);
    sandbox::ExecOptions options =
        SchedulerExecOptions(cmd.env, runtime.query_timeout, runtime.exec_ctx);
    options.capture_machine_output = true;
    options.machine_output_byte_limit = kQueryCaptureLimit;
    Result<sandbox::CommandResult> ran =
        runtime.executor != nullptr
            ? runtime.executor->RunDirect(ctx, line, options)
            : Result<sandbox::CommandResult>(Fail("scheduler executor is not configured"));
    hpc::QuerySnapshot& snap = ex.snapshot;
    snap.at = Time::NowUTC();
    snap.step = fmt::format("{}:{}/{}", purpose, n + 1, total);
    snap.command = line;
    snap.logical_binary = cmd.logical_binary;
    snap.resolved_binary = cmd.binary;
    snap.args = cmd.args;
    snap.timeout_millis = timeout_millis;
    // Stays -1 when the command gave no result, which sets it apart from a real exit code.
    snap.exit_code = -1;
    auto mark_incomplete = [&] {
      for (const hpc::JobRef& r : ex.refs) incomplete.insert(r.id);
    };
    if (!ran) {
      snap.stderr_text = TruncateSchedulerQueryAudit(ran.error().message());
      hpc::SchedulerError classified =
          driver.ClassifyError(cmd.logical_binary, "", ran.error().message(), -1);
      for (const hpc::JobRef& r : ex.refs) {
        out.evidence[r.id].push_back({false, classified.kind, classified.message});
      }
      mark_incomplete();
      executions.push_back(std::move(ex));
      continue;
    }
    const sandbox::CommandResult& res = *ran;
    snap.stdout_text = TruncateSchedulerQueryAudit(res.stdout_text);
    snap.stderr_text = TruncateSchedulerQueryAudit(res.stderr_text);
    snap.exit_code = res.exit_code;
    // Evidence follows the exit code alone: a truncated answer with exit code 0 still counts as a
    // successful attempt, though its jobs become incomplete.
    QueryAttemptEvidence ev{.success = true};
    if (res.exit_code != 0) {
      hpc::SchedulerError classified =
          driver.ClassifyError(cmd.logical_binary, res.stdout_text, res.stderr_text, res.exit_code);
      ev = {false, classified.kind, classified.message};
    }
    for (const hpc::JobRef& r : ex.refs) out.evidence[r.id].push_back(ev);
    if (res.stdout_truncated || res.stderr_truncated) {
      AppendLine(snap.stderr_text,
                 fmt::format("scheduler query output truncated (stdout={}, stderr={}); observation "
                             "incomplete",
                             res.stdout_truncated, res.stderr_truncated));
      mark_incomplete();
      executions.push_back(std::move(ex));
      continue;
    }
    if (res.exit_code != 0) {
      mark_incomplete();
      executions.push_back(std::move(ex));
      continue;
    }
    ParseGroup* group = nullptr;
    for (ParseGroup& g : groups) {
      if (g.logical_binary == cmd.logical_binary) group = &g;
    }
    if (group == nullptr) {
      groups.push_back({.logical_binary = cmd.logical_binary});
      group = &groups.back();
    }
    group->refs = MergeQueryRefs(group->refs, ex.refs);
    const bool sep = !group->stdout_text.empty() && !res.stdout_text.empty();
    // Overflow is sticky. Once an output has been left out, a later, smaller one must not be
    // added, or the pool would have a gap in the middle.
    if (group->overflow ||
        group->stdout_text.size() + (sep ? 1 : 0) + res.stdout_text.size() > kQueryAggregateLimit) {
      group->overflow = true;
    } else {
      if (sep) group->stdout_text += '\n';
      group->stdout_text += res.stdout_text;
    }
    ex.success = true;
    executions.push_back(std::move(ex));
  }

  for (ParseGroup& g : groups) {
    auto mark_group = [&] {
      for (const hpc::JobRef& r : g.refs) incomplete.insert(r.id);
    };
    if (g.overflow) {
      mark_group();
      const std::string line = fmt::format(
          "scheduler query aggregate output exceeded {}-byte limit; observation incomplete",
          kQueryAggregateLimit);
      for (Execution& ex : executions) {
        if (ex.group == g.logical_binary) AppendLine(ex.snapshot.stderr_text, line);
      }
      continue;
    }
    auto parsed = driver.ParseQueryOutput(g.logical_binary, g.stdout_text, g.refs);
    if (!parsed) {
      mark_group();
      for (Execution& ex : executions) {
        // Only executions whose output went into the pool get the parser's message; failed ones
        // already carry their own error.
        if (ex.success && ex.group == g.logical_binary) {
          AppendLine(ex.snapshot.stderr_text, parsed.error().message());
        }
      }
      continue;
    }
    std::set<std::string> covered;
    for (const hpc::JobRef& r : g.refs) covered.insert(r.id);
    for (auto& [id, state] : *parsed) {
      // Drops jobs the parser reports but no pooled command asked about. When two binaries
      // describe the same job, the group parsed later replaces the earlier observation.
      if (covered.contains(id)) out.observations[id] = std::move(state);
    }
  }

  if (runtime.tracker != nullptr) {
    for (const Execution& ex : executions) {
      std::vector<std::string> ids;
      for (const hpc::JobRef& r : ex.refs) ids.push_back(r.id);
      runtime.tracker->AppendQuerySnapshot(ids, ex.snapshot);
    }
  }
  // One failed command is enough to downgrade a job that another command described. If one binary
  // reports a terminal status and a second one fails for that job, the observation stays but is
  // marked incomplete and its status is emptied, so partial evidence cannot end the job.
  // Non-terminal statuses are kept.
  for (const std::string& id : incomplete) {
    auto it = out.observations.find(id);
    if (it == out.observations.end()) continue;
    it->second.observation_complete = false;
    if (driver.IsTerminal(it->second.native_status)) it->second.native_status.clear();
  }
  return out;
}

}  // namespace korvanth::worker::hpcjobs
