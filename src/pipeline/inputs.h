// The stage inputs manifest: at the start of a stage every upstream input it
// declares is checked against the output manifest its producer left in the
// run record, opened beneath its scope root without following links, and
// verified by size and SHA-256; the validated absolute paths are written, by
// input alias, to a JSON file that hooks, scripts and the stage agent read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "pipeline/definition.h"
#include "pipeline/run_view.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::pipeline {

inline constexpr int kStageManifestSchemaVersion = 2;
inline constexpr size_t kStageInputHashChunk = 1 << 20;

struct StageInputReference {
  std::string scope{};
  std::string path{};    // absolute path of the validated file
  std::string sha256{};  // lower-case hex of the digest computed now
  std::string media_type{};
  int64_t size = 0;  // bytes read while hashing
};

struct StageInputManifestBinding {
  std::string stage_id{};
  std::string stage_name{};
  std::string output{};
  StageInputReference reference{};
};

struct StageInputSource {
  std::string stage_name{};
  std::string stage_run_id{};
  std::string attempt_id{};
  std::map<std::string, StageInputReference> outputs{};
};

struct StageInputsManifest {
  int schema_version = kStageManifestSchemaVersion;
  std::string run_id{};
  std::string stage_id{};
  std::map<std::string, StageInputManifestBinding> inputs{};  // by alias
  std::map<std::string, StageInputSource> stages{};           // by producer key
};

// The JSON bytes of a manifest: two-space indentation, members in field
// order, map entries ascending, empty fields left out where they may be, one
// line feed at the end.
std::string EncodeStageInputsManifest(const StageInputsManifest& manifest);

// An output as its producer recorded it; `path` is relative to its scope root.
struct RecordedOutput {
  std::string scope{};
  std::string path{};
  std::string sha256{};
  std::string media_type{};
  int64_t size = 0;
};

struct HashResult {
  std::string digest;  // raw bytes
  int64_t bytes = 0;
};

// Reads a whole stream and digests it. Must stop, with the context's error,
// soon after the context ends.
using StageInputHasher = std::function<Result<HashResult>(const Context&, int fd)>;

// SHA-256 over everything readable from `fd`, read in 1 MiB chunks through
// one buffer; the context is checked before and after every read.
Result<HashResult> HashStageInput(const Context& ctx, int fd);

// The 32 bytes of a hex SHA-256 text (trimmed, either case).
Result<std::string> DecodeSHA256(std::string_view text);

// True when the cleaned path is the cleaned base or lies beneath it; both
// must be absolute or both relative, else false.
bool PathWithinBase(std::string_view path, std::string_view base);

struct StageInputLocation {
  std::string base;      // absolute directory the file is opened beneath
  std::string relative;  // path from base
  std::string absolute;  // base joined with relative
};

// Where a producer's recorded output lies, by the run's layout and the
// output's scope.
Result<StageInputLocation> ResolveStageInputLocation(const RunView& run,
                                                     std::string_view producer_key,
                                                     const RecordedOutput& recorded);

// Opens, measures and hashes one recorded output and checks it against the
// record; the reference for the manifest on success. A null hasher means
// HashStageInput.
Result<StageInputReference> ValidateStageInputReference(const Context& ctx, int schema_version,
                                                        const StageInputLocation& location,
                                                        const RecordedOutput& recorded,
                                                        const StageInputHasher& hasher);

// The manifest of `stage`: every declared input checked and its file
// verified. The first failure ends the build; there is no partial manifest.
Result<StageInputsManifest> BuildStageInputsManifestWithHasher(const Context& ctx,
                                                               const Pipeline& pipeline,
                                                               const RunView& run,
                                                               const Stage& stage,
                                                               const StageInputHasher& hasher);

// Writes one run file (the state store's confined writer), when the store
// offers one.
using WriteRunFileFunc =
    std::function<Status(std::string_view path, std::string_view data, mode_t mode)>;

// Builds the manifest of `stage` and writes it whole at `inputs_file` (the
// run's StageInputsFile for the stage; empty fails with "resolve upstream
// input manifest path"), through `write_run_file` when given, else with the
// confined atomic writer beneath the run work directory. Nothing is written
// when the build fails.
Status PrepareStageInputs(const Context& ctx, const Pipeline& pipeline, const RunView& run,
                          const Stage& stage, std::string_view inputs_file,
                          const WriteRunFileFunc& write_run_file,
                          const StageInputHasher& hasher = nullptr);

}  // namespace korvanth::pipeline
