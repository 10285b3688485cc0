/*
 * Recognises a batch submission in a shell command's text and output and turns it into a
 * JobObservation. ExtractJobObservation first requires the word sbatch, then reads the job number
 * from the output through ParseObservedJobIDExact and the script and options from the command
 * itself, and drops the result when none of these yields anything. The command is split at spaces,
 * not parsed as shell, so the values are textual readings of it.
 */
#include "sandbox/job_observation.h"

#include <vector>

#include "util/text.h"
#include "util/time.h"

namespace korvanth::sandbox {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number of a line "  4242;cluster  ", or empty.
std::string JobIDOfLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  const size_t start = i;
  while (i < line.size() && IsDigit(line[i])) ++i;
  // After its blanks a line must begin with digits, so prose such as "Submitted batch job 4242"
  // gives no number.
  if (i == start) return {};
  const std::string_view number = line.substr(start, i - start);
  if (i < line.size() && line[i] == ';') {
    const size_t after = ++i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    // A semicolon needs a cluster name behind it: "4242;" is refused, "4242;east" gives 4242.
    if (i == after) return {};
  }
  while (i < line.size() && IsBlank(line[i])) ++i;
  // Text left after the number or cluster refuses the whole line, so "4242 files copied" is not
  // taken for a job.
  return i == line.size() ? std::string(number) : std::string();
}

// Strips every leading and trailing quote of either kind, paired or not, since splitting at blanks
// can leave a quote on one side only.
std::string Unquote(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

// Fields split at single blanks, as written (empty fields kept).
std::vector<std::string_view> SplitBlank(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t sp = text.find(' ', start);
    out.push_back(text.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

std::string ExtractObservedScript(std::string_view command) {
  const std::vector<std::string_view> fields = SplitBlank(command);
  // Walks from the end, so "sbatch -p gpu run.sh" gives run.sh; options and the empty fields of
  // doubled blanks are passed over.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->empty() || it->front() == '-') continue;
    // Slurm's rule: the submit program itself is not the script.
    if (ToLower(*it).find("sbatch") != std::string::npos) return {};
    return Unquote(*it);
  }
  return {};
}

std::string ExtractObservedFlag(std::string_view command, std::string_view short_flag,
                                std::string_view long_flag) {
  const std::vector<std::string_view> fields = SplitBlank(command);
  const std::string short_eq = std::string(short_flag) + "=";
  const std::string long_eq = std::string(long_flag) + "=";
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string_view f = fields[i];
    // The first match wins. With the flag as the last field there is no value to take and the
    // result is empty.
    if (f == short_flag || f == long_flag) {
      return i + 1 < fields.size() ? Unquote(fields[i + 1]) : std::string();
    }
    if (f.starts_with(short_eq)) return Unquote(f.substr(short_eq.size()));
    if (f.starts_with(long_eq)) return Unquote(f.substr(long_eq.size()));
  }
  return {};
}

}  // namespace

std::string ParseObservedJobIDExact(std::string_view stdout_text, std::string_view stderr_text) {
  // The line feed keeps the last stdout line and the first stderr line apart: "42" and "7" would
  // otherwise read as 427.
  const std::string text = TrimSpace(std::string(stdout_text) + "\n" + std::string(stderr_text));
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = std::string_view(text).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    if (std::string id = JobIDOfLine(line); !id.empty()) return id;
    if (nl == std::string::npos) return {};
    start = nl + 1;
  }
}

std::optional<JobObservation> ExtractJobObservation(std::string_view command_in,
                                                    const CommandResult& result) {
  const std::string command = TrimSpace(command_in);
  // Slurm's rule, whatever scheduler runs: only a command that names sbatch
  // is taken for a shell submission, and its job starts as submitted.
  if (command.empty() || ToLower(command).find("sbatch") == std::string::npos) {
    return std::nullopt;
  }
  JobObservation obs;
  obs.command = command;
  obs.scheduler_type = "slurm";     // Slurm's rule: the submit program it names is Slurm's
  obs.native_status = "SUBMITTED";  // Slurm's rule: its word for a job just submitted
  obs.normalized_status = "queued";
  obs.submitted_at = Time::Now().FormatRFC3339();
  obs.external_job_id = ParseObservedJobIDExact(result.stdout_text, result.stderr_text);
  obs.submit_script_ref = ExtractObservedScript(command);
  obs.stdout_path = ExtractObservedFlag(command, "-o", "--output");
  obs.stderr_path = ExtractObservedFlag(command, "-e", "--error");
  obs.queue_name = ExtractObservedFlag(command, "-p", "--partition");
  obs.job_name = ExtractObservedFlag(command, "-J", "--job-name");
  // Naming sbatch is not enough: "which sbatch" printing /usr/bin/sbatch has no script, option or
  // number, and gives no observation.
  if (obs.submit_script_ref.empty() && obs.stdout_path.empty() && obs.stderr_path.empty() &&
      obs.queue_name.empty() && obs.job_name.empty() && obs.external_job_id.empty()) {
    return std::nullopt;
  }
  return obs;
}

}  // namespace korvanth::sandbox
