// The scheduler-neutral description of one batch job, its validation, the
// idempotency key that keeps a stage from submitting the same job twice, the
// job-array expression parser every scheduler driver shares.
//
// The key is stored in run records and compared across restarts: the bytes
// it is computed over are pinned by tests and must not change.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvanth::hpc {

// Wrapped by both cardinality failures of ParseHPCArrayExpression, so callers
// can tell "too many indices" from a malformed expression with Error::Is.
inline constexpr ErrorKind kErrArrayCardinalityExceeded{"array cardinality exceeds maximum"};

// The markers between which the LSF and SGE drivers embed inline scripts.
inline constexpr std::string_view kReservedHeredocMarkers[] = {"__LSF_EOF__", "__SGE_EOF__"};

struct HPCJobSpec {
  std::string script;  // a path, or the content when script_inline
  bool script_inline = false;
  std::string partition;  // legacy name of the queue
  std::string queue;      // preferred over partition
  std::string scheduler_type;
  int64_t nodes = 0;
  int64_t ntasks_per_node = 0;
  int64_t cpus_per_task = 0;
  int64_t gpus = 0;
  std::string gpu_type;
  std::string memory;
  int64_t walltime_minutes = 0;
  std::string job_name;
  std::string output_path;
  std::string error_path;
  std::string work_dir;
  std::map<std::string, std::string> environment;
  std::vector<std::string> modules;
  std::string dependency;
  std::string array;
  std::string qos;
  std::string account;
  std::vector<std::string> extra_args;
  std::map<std::string, std::string> native_options;
  // Added by the drivers when they apply their defaults; never serialised,
  // but part of the idempotency key.
  std::map<std::string, std::string> runtime_options;

  // queue trimmed when it is not blank, else partition trimmed.
  std::string EffectiveQueue() const;
  // scheduler_type as it is when not empty, else the fallback.
  std::string EffectiveSchedulerType(std::string_view fallback) const;
  // "queue %q conflicts with legacy partition %q" when both, trimmed, are set
  // and differ.
  Status ValidateQueueAliases() const;
  // The full check; the first failure wins.
  Status Validate() const;
  // 32 lower-case hexadecimal characters: the first half of the SHA-256 of
  // {"spec":<ToJSON()>,"runtime_options":{...}} in compact form.
  std::string IdempotencyKey() const;
  // The record in field order, empty fields left out as the table says.
  nlohmann::ordered_json ToJSON() const;
  // One sbatch command line; the work directory is used when work_dir is empty.
  std::string BuildSbatchCommand(std::string_view default_work_dir) const;
};

// The same operations on a specification that may be absent (null).
std::string EffectiveQueue(const HPCJobSpec* spec);
std::string EffectiveSchedulerType(const HPCJobSpec* spec, std::string_view fallback);
Status ValidateQueueAliases(const HPCJobSpec* spec);  // null: "job spec is required"
Status Validate(const HPCJobSpec* spec);
std::string IdempotencyKey(const HPCJobSpec* spec);  // null: spec and options are null

// One parsed term of an array expression: an arithmetic progression.
struct HPCArrayInterval {
  int64_t start = 0;
  int64_t last = 0;  // the last index actually reached
  int64_t step = 1;
  int64_t count = 1;
};

struct HPCArrayExpression {
  std::vector<int64_t> indices;  // every index once, in expression order
  int64_t cardinality = 0;
  std::string normalized;         // canonical text without the limit
  int64_t concurrency_limit = 0;  // the number after "%", or 0
};

// Parses and expands an array expression such as "1-10:3,20%4". Never
// expands an expression whose cardinality exceeds max_cardinality: overlaps
// of such an expression are decided arithmetically (up to 1024 terms).
Result<HPCArrayExpression> ParseHPCArrayExpression(std::string_view expression,
                                                   int64_t max_cardinality);

// Whether two progressions share an index, exactly (no overflow).
bool HPCArrayIntervalsOverlap(const HPCArrayInterval& a, const HPCArrayInterval& b);

}  // namespace korvanth::hpc
