/*
 * Reads the text of state.json straight into a Run through simdjson, and answers false wherever
 * the slower decoder has to decide. FastDecodeRun parses the text, turns away ambiguous keys and
 * hands the root to FastReadRun. Every record type has a constant table of keys and reader
 * functions; ReadObject matches each key of the text against the table and calls the reader, which
 * ends in a Read overload or descends into a nested record, map or list. A false anywhere travels
 * straight up, and the target may then be partly filled, so the caller must discard it.
 */
#include "pipeline/run_fast.h"

#include <simdjson.h>

#include <array>
#include <limits>

#include "pipeline/hpc_records.h"
#include "pipeline/json_fields.h"
#include "util/fastjson/fastjson.h"
#include "util/text.h"

namespace korvanth::pipeline {
namespace fast {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// One value into a field, as ReadField and its kin read it: null leaves a
// scalar as it was and empties a list or map. False for anything else than
// the plain forms (another type, a number that is no exact int64, a time
// that does not parse).
bool Read(element v, std::string& out) {
  if (v.is_null()) return true;
  std::string_view text;
  if (v.get_string().get(text) != simdjson::SUCCESS) return false;
  // Copies the characters, because the view points into the parser's memory, which is gone once
  // FastDecodeRun returns.
  out.assign(text);
  return true;
}

bool Read(element v, int64_t& out) {
  if (v.is_null()) return true;
  // The type test must come first, as value_unsafe does no checking. A number written as 3.0 is a
  // double to simdjson and is refused although it is whole, and so is an integer above the int64
  // range.
  if (v.type() != element_type::INT64) return false;
  out = v.get_int64().value_unsafe();
  return true;
}

bool Read(element v, int& out) {
  int64_t wide = 0;
  // Null has to be handled before the int64 overload is called: that one accepts null and leaves
  // `wide` at 0, which would then overwrite `out`.
  if (v.is_null()) return true;
  // Checked before narrowing. With a 32-bit int, 3000000000 is a valid int64 but is refused here
  // instead of being cut down.
  if (!Read(v, wide) || wide < std::numeric_limits<int>::min() ||
      wide > std::numeric_limits<int>::max()) {
    return false;
  }
  out = static_cast<int>(wide);
  return true;
}

bool Read(element v, std::optional<int>& out) {
  // Null means "no value" and clears the field, unlike the plain int overload, which keeps what
  // was there.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  int value = 0;
  if (!Read(v, value)) return false;
  out = value;
  return true;
}

bool Read(element v, bool& out) {
  if (v.is_null()) return true;
  // Only true and false pass; 0, 1 and "true" are left to the reference decoder.
  if (v.type() != element_type::BOOL) return false;
  out = v.get_bool().value_unsafe();
  return true;
}

bool Read(element v, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  simdjson::dom::array array;
  if (v.get_array().get(array) != simdjson::SUCCESS) return false;
  std::vector<std::string> items;
  items.reserve(array.size());
  for (element item : array) {
    // The element is appended before it is read, so a null item stays as an empty string: ["a",
    // null] gives "a" and "".
    if (!Read(item, items.emplace_back())) return false;
  }
  // The new list replaces the old one in a single step, after every item has been read.
  out = std::move(items);
  return true;
}

bool Read(element v, Time& out) {
  if (v.is_null()) return true;
  std::string_view text;
  if (v.get_string().get(text) != simdjson::SUCCESS) return false;
  Result<Time> t = Time::ParseRFC3339(text);
  // A time that does not parse is no error at this point; the reference decoder meets the same
  // text again and settles the outcome.
  if (!t) return false;
  out = *t;
  return true;
}

bool Read(element v, std::optional<Time>& out) {
  // Null keeps an existing time here, whereas the optional int overload resets its field.
  if (v.is_null()) return true;
  Time t;
  if (!Read(v, t)) return false;
  out = t;
  return true;
}

bool Read(element v, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  simdjson::dom::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return false;
  std::map<std::string, std::string> map;
  for (simdjson::dom::key_value_pair field : object) {
    // The entry is created before the null test, so {"qc": null} yields the key "qc" with an empty
    // string instead of dropping the key.
    std::string& value = map[std::string(field.key)];
    if (field.value.is_null()) continue;
    if (!Read(field.value, value)) return false;
  }
  out = std::move(map);
  return true;
}

// One member of a record: its key and how its value is read.
template <class Record>
struct Member {
  std::string_view key;
  // A plain function pointer, so the tables can be compile-time constants. Lambdas used as readers
  // must therefore capture nothing.
  bool (*read)(element, Record&);
};

// Finds the record type that a pointer to member belongs to, so that Plain<&Run::id> yields a
// Member<Run> without naming Run again. This primary template has no body, so anything but a
// pointer to member fails to compile.
template <class>
struct MemberPointer;
template <class Record, class T>
struct MemberPointer<T Record::*> {
  using Owner = Record;
};

template <auto Field>
bool ReadMember(element v, typename MemberPointer<decltype(Field)>::Owner& out) {
  // The type of the field selects the Read overload. A field of a new type needs an overload
  // above, or a lambda in its table as query_history has.
  return Read(v, out.*Field);
}

// The member `key` read into the field `Field` by Read.
template <auto Field>
constexpr Member<typename MemberPointer<decltype(Field)>::Owner> Plain(std::string_view key) {
  return {key, &ReadMember<Field>};
}

bool IsASCIIText(std::string_view s) {
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool EqualASCIIFold(std::string_view a, std::string_view b) {
  // Besides being quick, the length test keeps b[i] within bounds in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (util::LowerASCII(a[i]) != util::LowerASCII(b[i])) return false;
  }
  return true;
}

// The members of the record object `v` into `out` through `members`, listed
// in the order the writer puts them (so the search for the next key mostly
// hits at once). A key matches exactly or else without regard to ASCII case;
// another key is ignored, unless it holds non-ASCII bytes, which might fold
// to a member's name (the caller has already refused objects with keys that
// repeat or differ only in ASCII case).
template <class Record, size_t N>
bool ReadObject(element v, const std::array<Member<Record>, N>& members, Record& out) {
  simdjson::dom::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return false;
  // Where the search for the next key starts: one past the member found last.
  size_t next = 0;
  for (simdjson::dom::key_value_pair field : object) {
    size_t found = N;
    for (size_t n = 0; n < N && found == N; ++n) {
      // Wraps around so that every member is tried once: with five members and `next` at 3, the
      // order is 3, 4, 0, 1, 2. Keys in another order are still found, only with more comparisons.
      const size_t i = (next + n) % N;
      if (members[i].key == field.key) found = i;
    }
    // Runs only when no exact match exists, so a differently cased spelling never takes precedence
    // over the exact name.
    for (size_t i = 0; i < N && found == N; ++i) {
      if (EqualASCIIFold(members[i].key, field.key)) found = i;
    }
    if (found == N) {
      // U+017F, the long s, is such a case: Unicode folding maps it to "s", which the ASCII
      // comparison above does not see.
      if (!IsASCIIText(field.key)) return false;
      continue;
    }
    // Members read before the failing one keep their new values in `out`.
    if (!members[found].read(field.value, out)) return false;
    // May become N after the last member; the modulo above brings it back to 0.
    next = found + 1;
  }
  return true;
}

// A nested record: null leaves it as it is.
template <class T>
bool ReadNested(element v, T& out, bool (*read)(element, T&)) {
  // T is deduced from both the field and the reader, so pairing a field with the reader of another
  // record type does not compile.
  return v.is_null() || read(v, out);
}

// A map of records; null empties it, a null item is a default record.
template <class T>
bool ReadRecordMap(element v, std::map<std::string, T>& out, bool (*read)(element, T&)) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  simdjson::dom::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return false;
  std::map<std::string, T> items;
  for (simdjson::dom::key_value_pair field : object) {
    // Creating the item first is what gives a null entry its default record; the key itself is
    // kept.
    T& item = items[std::string(field.key)];
    if (field.value.is_null()) continue;
    if (!read(field.value, item)) return false;
  }
  out = std::move(items);
  return true;
}

// A list of records; null empties it, a null item is a default record.
template <class T>
bool ReadRecordList(element v, std::vector<T>& out, bool (*read)(element, T&)) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  simdjson::dom::array array;
  if (v.get_array().get(array) != simdjson::SUCCESS) return false;
  // Default records are made up front and filled by position.
  std::vector<T> items(array.size());
  size_t i = 0;
  for (element item : array) {
    if (!item.is_null() && !read(item, items[i])) return false;
    // Also counts null items, so in [null, {...}] the object lands in items[1] and the list keeps
    // its length and order.
    ++i;
  }
  out = std::move(items);
  return true;
}

bool ReadQueryEntry(element v, QuerySnapshotEntry& out) {
  using E = QuerySnapshotEntry;
  // The keys "stdout" and "stderr" go to stdout_text and stderr_text, because stdout and stderr
  // are macros in the C library. The table is built at compile time, and its length reaches
  // ReadObject through the array type.
  static constexpr auto kMembers = std::to_array<Member<E>>({
      Plain<&E::at>("at"),
      Plain<&E::step>("step"),
      Plain<&E::command>("command"),
      Plain<&E::logical_binary>("logical_binary"),
      Plain<&E::resolved_binary>("resolved_binary"),
      Plain<&E::args>("args"),
      Plain<&E::timeout_millis>("timeout_millis"),
      Plain<&E::stdout_text>("stdout"),
      Plain<&E::stderr_text>("stderr"),
      Plain<&E::exit_code>("exit_code"),
  });
  return ReadObject(v, kMembers, out);
}

bool ReadJob(element v, HPCJobState& out) {
  using J = HPCJobState;
  // Almost all members go through Plain; query_history holds records, for which no Read overload
  // exists, so its lambda hands the list to ReadRecordList with ReadQueryEntry.
  static constexpr auto kMembers = std::to_array<Member<J>>({
      Plain<&J::job_id>("job_id"),
      Plain<&J::run_id>("run_id"),
      Plain<&J::stage_run_id>("stage_run_id"),
      Plain<&J::attempt_id>("attempt_id"),
      Plain<&J::stage_name>("stage_name"),
      Plain<&J::scheduler_type>("scheduler_type"),
      Plain<&J::job_name>("job_name"),
      Plain<&J::queue_name>("queue_name"),
      Plain<&J::account_name>("account_name"),
      Plain<&J::native_status>("native_status"),
      Plain<&J::normalized_status>("normalized_status"),
      Plain<&J::submitted_at>("submitted_at"),
      Plain<&J::stdout_path>("stdout_path"),
      Plain<&J::stderr_path>("stderr_path"),
      Plain<&J::submit_script_ref>("submit_script_ref"),
      Plain<&J::quota_reservation_ref>("quota_reservation_ref"),
      Plain<&J::requested_memory>("requested_memory"),
      Plain<&J::idempotency_key>("idempotency_key"),
      Plain<&J::node_count>("node_count"),
      Plain<&J::gpu_count>("gpu_count"),
      Plain<&J::walltime_minutes>("walltime_minutes"),
      Plain<&J::array_spec>("array_spec"),
      Plain<&J::array_expected_count>("array_expected_count"),
      Plain<&J::array_observed_count>("array_observed_count"),
      Plain<&J::array_queued_count>("array_queued_count"),
      Plain<&J::array_running_count>("array_running_count"),
      Plain<&J::array_paused_count>("array_paused_count"),
      Plain<&J::array_done_count>("array_done_count"),
      Plain<&J::array_failed_count>("array_failed_count"),
      Plain<&J::submitted_command>("submitted_command"),
      Plain<&J::submit_binary>("submit_binary"),
      Plain<&J::submit_resolved_binary>("submit_resolved_binary"),
      Plain<&J::submit_timeout_millis>("submit_timeout_millis"),
      Plain<&J::submit_args>("submit_args"),
      Plain<&J::submit_stdout>("submit_stdout"),
      Plain<&J::submit_stderr>("submit_stderr"),
      Plain<&J::submit_exit_code>("submit_exit_code"),
      Plain<&J::cancel_state>("cancel_state"),
      Plain<&J::cancel_requested_at>("cancel_requested_at"),
      Plain<&J::cancel_command_at>("cancel_command_at"),
      Plain<&J::cancel_error>("cancel_error"),
      Plain<&J::cancel_attempt_ambiguous>("cancel_attempt_ambiguous"),
      Plain<&J::last_cancel_logical_binary>("last_cancel_logical_binary"),
      Plain<&J::last_cancel_resolved_binary>("last_cancel_resolved_binary"),
      Plain<&J::last_cancel_args>("last_cancel_args"),
      Plain<&J::last_cancel_timeout_millis>("last_cancel_timeout_millis"),
      Plain<&J::last_query_at>("last_query_at"),
      Plain<&J::last_query_command>("last_query_command"),
      Plain<&J::last_query_stdout>("last_query_stdout"),
      Plain<&J::last_query_stderr>("last_query_stderr"),
      Plain<&J::last_query_step>("last_query_step"),
      Member<J>{"query_history",
                [](element value,
                   J& job) { return ReadRecordList(value, job.query_history, &ReadQueryEntry); }},
  });
  return ReadObject(v, kMembers, out);
}

bool ReadSubmission(element v, HPCSubmissionState& out) {
  using S = HPCSubmissionState;
  // Started_at and last_reconcile_at take the time overloads chosen by their field types, so a
  // badly formed time in one submission makes the whole fast read fail.
  static constexpr auto kMembers = std::to_array<Member<S>>({
      Plain<&S::token>("token"),
      Plain<&S::stage_name>("stage_name"),
      Plain<&S::scheduler_type>("scheduler_type"),
      Plain<&S::idempotency_key>("idempotency_key"),
      Plain<&S::effective_job_name>("effective_job_name"),
      Plain<&S::started_at>("started_at"),
      Plain<&S::state>("state"),
      Plain<&S::job_id>("job_id"),
      Plain<&S::quota_reservation_ref>("quota_reservation_ref"),
      Plain<&S::last_error>("last_error"),
      Plain<&S::last_reconcile_at>("last_reconcile_at"),
      Member<S>{"planned_job",
                [](element value, S& submission) {
                  // The planned job has the same shape as an entry of hpc_jobs and shares its
                  // reader; null leaves the default job in place.
                  return ReadNested(value, submission.planned_job, &ReadJob);
                }},
  });
  return ReadObject(v, kMembers, out);
}

bool FastReadRuntimeContext(element v, RuntimeContext& out) {
  using C = RuntimeContext;
  // Holds the same five keys as ReadRuntimeContext in run.cpp; a key added to one has to be added
  // to the other.
  static constexpr auto kMembers = std::to_array<Member<C>>({
      Plain<&C::org_id>("org_id"),
      Plain<&C::project_id>("project_id"),
      Plain<&C::worker_id>("worker_id"),
      Plain<&C::application_version_id>("application_version_id"),
      Plain<&C::runtime_bundle_dir>("runtime_bundle_dir"),
  });
  return ReadObject(v, kMembers, out);
}

bool FastReadParameters(element v, RunParameters& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  simdjson::dom::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return false;
  RunParameters params;
  for (simdjson::dom::key_value_pair field : object) {
    // Goes through the same Untyped as ReadParameters, so numbers are doubles whichever decoder
    // handled the text. Parameters have no fixed type, hence the detour through a generic JSON
    // value instead of a table.
    params[std::string(field.key)] = Untyped(fastjson::ToSortedNlohmann(field.value));
  }
  out = std::move(params);
  return true;
}

// The run from its simdjson document, or false where the reference decode
// must decide.
bool FastReadRun(element v, Run& out) {
  // Follows the order in which RunFieldsLocked writes, so a file written by this program finds
  // nearly every key at the first comparison. Another order would still read correctly. The
  // lambdas cover the members that need their own reader: parameters, runtime_context and the two
  // record maps.
  static constexpr auto kMembers = std::to_array<Member<Run>>({
      Plain<&Run::id>("id"),
      Plain<&Run::pipeline_name>("pipeline_name"),
      Plain<&Run::status>("status"),
      Plain<&Run::current_stage>("current_stage"),
      Plain<&Run::completed_stages>("completed_stages"),
      Plain<&Run::stage_outputs>("stage_outputs"),
      Plain<&Run::stage_workdirs>("stage_workdirs"),
      Plain<&Run::stage_run_ids>("stage_run_ids"),
      Plain<&Run::stage_attempt_ids>("stage_attempt_ids"),
      Plain<&Run::stage_producer_invocation_ids>("stage_producer_invocation_ids"),
      Plain<&Run::stage_manifests>("stage_manifests"),
      Plain<&Run::run_output_manifest>("run_output_manifest"),
      Plain<&Run::run_manifest_digest>("run_manifest_digest"),
      Plain<&Run::run_manifest_schema_version>("run_manifest_schema_version"),
      Member<Run>{"parameters", [](element value,
                                   Run& run) { return FastReadParameters(value, run.parameters); }},
      Plain<&Run::work_dir>("work_dir"),
      Plain<&Run::project_work_dir>("project_work_dir"),
      Plain<&Run::run_work_dir>("run_work_dir"),
      Plain<&Run::workdir_mode>("workdir_mode"),
      Plain<&Run::home_dir>("home_dir"),
      Plain<&Run::started_at>("started_at"),
      Plain<&Run::paused_at>("paused_at"),
      Plain<&Run::completed_at>("completed_at"),
      Plain<&Run::pause_reason>("pause_reason"),
      Plain<&Run::pause_owner>("pause_owner"),
      Plain<&Run::pause_coordination_id>("pause_coordination_id"),
      Plain<&Run::pause_coordination_epoch>("pause_coordination_epoch"),
      Plain<&Run::pause_control_epoch>("pause_control_epoch"),
      Plain<&Run::pause_kind>("pause_kind"),
      Plain<&Run::pending_pause_reason>("pending_pause_reason"),
      Plain<&Run::pending_pause_kind>("pending_pause_kind"),
      Plain<&Run::session_id>("session_id"),
      Member<Run>{
          "runtime_context",
          [](element value,
             Run& run) { return ReadNested(value, run.runtime_context, &FastReadRuntimeContext); }},
      Plain<&Run::stage_sub_state>("stage_sub_state"),
      Member<Run>{
          "hpc_jobs",
          [](element value, Run& run) { return ReadRecordMap(value, run.hpc_jobs, &ReadJob); }},
      Member<Run>{
          "hpc_submissions",
          [](element value,
             Run& run) { return ReadRecordMap(value, run.hpc_submissions, &ReadSubmission); }},
  });
  // True means that every known member was read in a plain form; keys outside the table were
  // skipped.
  return ReadObject(v, kMembers, out);
}

}  // namespace
}  // namespace fast

bool FastDecodeRun(std::string_view text, Run& out) {
  // Must stay alive until the read is finished, since the elements refer to the parsed document
  // and do not own their data.
  fastjson::Parser parser;
  Result<simdjson::dom::element> root = parser.Parse(text);
  // The order matters. The parse result is tested before it is dereferenced, and ambiguous keys
  // are turned away before any field is read; otherwise "id" and "ID" in one object would both
  // write the same field and the later one would win unnoticed.
  return root && !fastjson::HasAmbiguousKeys(*root) && fast::FastReadRun(*root, out);
}

}  // namespace korvanth::pipeline
