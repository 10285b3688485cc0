// The two identity files of a run directory of the isolated layout:
// runtime/run-manifest.json (who the run is) and inputs/input-snapshot.json
// (the project files its parameters named, with their digests, as they were
// when the directory was first prepared). Other programs read both and the
// platform checks the run manifest's SHA-256, so the bytes are fixed:
// members in the order below, two-space indentation, one final newline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvanth::worker::runs {

inline constexpr std::string_view kRunManifestFile = "runtime/run-manifest.json";
inline constexpr std::string_view kInputSnapshotFile = "inputs/input-snapshot.json";
inline constexpr int64_t kRunManifestSchemaVersion = 1;

struct RunWorkdirManifest {
  int64_t schema_version = kRunManifestSchemaVersion;
  std::string run_id{};
  std::string project_id{};
  std::string project_workdir_name{};
  std::string run_workdir_name{};
  std::string workdir_mode{};
  std::string created_at{};  // UTC, RFC 3339 with the fraction's trailing zeros dropped
};

struct RunInputReference {
  std::string scope = "project";
  std::string path{};  // relative to the project work directory, cleaned
  int64_t size = 0;
  std::string sha256{};
};

struct RunInputSnapshot {
  int64_t schema_version = 1;
  std::string run_id{};
  std::string project_id{};
  std::vector<RunInputReference> inputs;  // sorted by path; [] when empty
};

// The file forms: indented by two spaces, "<>&" escaped, one newline.
std::string EncodeRunWorkdirManifest(const RunWorkdirManifest& manifest);
std::string EncodeRunInputSnapshot(const RunInputSnapshot& snapshot);

// Decodes a run manifest (keys case-insensitive, unknown ones ignored, a
// value of the wrong type an error).
Result<RunWorkdirManifest> DecodeRunWorkdirManifest(std::string_view data);

}  // namespace korvanth::worker::runs
