/*
 * Turns run manifests and input snapshots into their file text and reads manifests back. Both
 * encoders fill an ordered JSON object and share one set of options, so the order of the
 * assignments is the order in the file. The decoder reads member by member and stops at the first
 * error.
 */
#include "worker/runs/manifest.h"

#include <nlohmann/json.hpp>

#include "util/json.h"

namespace korvanth::worker::runs {

namespace {
constexpr util::JsonEncodeOptions kFileForm{.escape_html = true, .indent = 2};
}  // namespace

std::string EncodeRunWorkdirManifest(const RunWorkdirManifest& m) {
  // ordered_json keeps insertion order, where plain nlohmann::json sorts by key. Moving an
  // assignment changes the bytes and with them the digest.
  nlohmann::ordered_json j;
  j["schema_version"] = m.schema_version;
  j["run_id"] = m.run_id;
  j["project_id"] = m.project_id;
  j["project_workdir_name"] = m.project_workdir_name;
  j["run_workdir_name"] = m.run_workdir_name;
  j["workdir_mode"] = m.workdir_mode;
  j["created_at"] = m.created_at;
  return util::EncodeJSON(j, kFileForm) + "\n";
}

std::string EncodeRunInputSnapshot(const RunInputSnapshot& s) {
  // Made an array from the start, because a default JSON value would be written as null when there
  // are no inputs.
  nlohmann::ordered_json inputs = nlohmann::ordered_json::array();
  for (const RunInputReference& r : s.inputs) {
    nlohmann::ordered_json item;
    item["scope"] = r.scope;
    item["path"] = r.path;
    item["size"] = r.size;
    item["sha256"] = r.sha256;
    inputs.push_back(std::move(item));
  }
  nlohmann::ordered_json j;
  j["schema_version"] = s.schema_version;
  j["run_id"] = s.run_id;
  j["project_id"] = s.project_id;
  j["inputs"] = std::move(inputs);
  return util::EncodeJSON(j, kFileForm) + "\n";
}

Result<RunWorkdirManifest> DecodeRunWorkdirManifest(std::string_view data) {
  KV_ASSIGN_OR_RETURN(nlohmann::json j, util::ParseJSON(data));
  if (!j.is_object()) {
    return Fail(
        Errorf("json: cannot unmarshal {} into value of type runWorkdirManifest", j.type_name()));
  }
  RunWorkdirManifest m;
  // Overrides the struct's default of 1, so that a version of 1 can only come from the file.
  m.schema_version = 0;
  KV_RETURN_IF_ERROR(util::ReadField(j, "schema_version", m.schema_version));
  KV_RETURN_IF_ERROR(util::ReadField(j, "run_id", m.run_id));
  KV_RETURN_IF_ERROR(util::ReadField(j, "project_id", m.project_id));
  KV_RETURN_IF_ERROR(util::ReadField(j, "project_workdir_name", m.project_workdir_name));
  KV_RETURN_IF_ERROR(util::ReadField(j, "run_workdir_name", m.run_workdir_name));
  KV_RETURN_IF_ERROR(util::ReadField(j, "workdir_mode", m.workdir_mode));
  KV_RETURN_IF_ERROR(util::ReadField(j, "created_at", m.created_at));
  return m;
}

}  // namespace korvanth::worker::runs
