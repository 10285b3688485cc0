/*
 * Gives hooks, preflight checks and their evidence one fixed text each and hashes it with SHA-256.
 * Hook scripts are hashed one by one, the hashes are collected in a sorted manifest, and the
 * manifest is hashed in turn. Check results are sorted and hashed likewise, and the evidence
 * envelope carries that digest beside those the caller passes in. The last two functions turn a
 * review verdict into a check status and describe the first check that did not pass.
 */
#include "worker/reliability/digests.h"

#include <algorithm>
#include <vector>

#include "util/json.h"
#include "util/sha256.h"
#include "util/text.h"

namespace korvanth::worker::reliability {

using OJson = nlohmann::ordered_json;

// An ordered_json is written in the order its members were added, so two values with equal members
// added in different orders get different digests. The nlohmann::json overload sorts members by
// key.
std::string CanonicalDigest(const OJson& value) { return Sha256Hex(EncodeJSON(value)); }
std::string CanonicalDigest(const nlohmann::json& value) { return Sha256Hex(EncodeJSON(value)); }
std::string PrefixedCanonicalDigest(const OJson& value) {
  return "sha256:" + CanonicalDigest(value);
}
std::string PrefixedCanonicalDigest(const nlohmann::json& value) {
  return "sha256:" + CanonicalDigest(value);
}
// Hashes the bytes as they are, without JSON encoding: the text x is hashed as one byte, not as
// "x" in quotes.
std::string PrefixedBytesDigest(std::string_view bytes) { return "sha256:" + Sha256Hex(bytes); }

// The id wins over the name, both trimmed: id "  " with name " build " gives "build". When both
// are blank the key is empty.
std::string StageKeyFromDefinition(const v1::StageDefinition& stage) {
  std::string id = TrimSpace(stage.id());
  if (!id.empty()) return id;
  return TrimSpace(stage.name());
}

std::string HookContentDigest(std::string_view stage_key, std::string_view hook_type,
                              std::string_view script) {
  // The tag names the kind and version of this digest; the NUL bytes keep
  // the parts apart, so no shift of bytes between them gives the same input.
  std::string input("korvanth-hook/v1");
  // Added with push_back because appending the literal "\0" as a C string would add nothing.
  input.push_back('\0');
  input.append(stage_key);
  input.push_back('\0');
  input.append(hook_type);
  input.push_back('\0');
  // The script goes in untrimmed, so even an added newline at its end changes the digest.
  input.append(script);
  return PrefixedBytesDigest(input);
}

namespace {

struct ManifestEntry {
  std::string stage_id;
  std::string hook_type;
  std::string content_digest;
};

}  // namespace

// A null pipeline gives the same manifest as one without hooks.
OJson BuildHookManifest(const v1::PipelineDefinition* pipeline,
                        std::string_view pipeline_definition_digest) {
  std::vector<ManifestEntry> entries;
  if (pipeline != nullptr) {
    for (const v1::StageDefinition& stage : pipeline->stages()) {
      const std::string key = StageKeyFromDefinition(stage);
      // The pairs hold pointers into the stage, so the scripts are not copied to be looked at.
      for (auto [type, script] : {std::pair{kHookPreExec, &stage.pre_exec_script()},
                                  std::pair{kHookPostExec, &stage.post_exec_script()}}) {
        // Trimming only decides whether there is a hook; the digest below takes the script
        // unchanged.
        if (TrimSpace(*script).empty()) continue;
        entries.push_back({key, std::string(type), HookContentDigest(key, type, *script)});
      }
    }
  }
  // Sorting makes the digest independent of the order of stages with different keys. Stages that
  // share a key keep their pipeline order within a hook type, because the sort is stable.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.stage_id != b.stage_id) return a.stage_id < b.stage_id;
    return a.hook_type < b.hook_type;
  });
  // The order of these assignments is the order in the hashed text, so moving one changes every
  // manifest digest.
  OJson manifest = OJson::object();
  manifest["schema_version"] = kHookManifestSchema;
  manifest["pipeline_definition_digest"] = pipeline_definition_digest;
  if (entries.empty()) {
    // No hooks is written as null, not as [], and the two hash differently.
    manifest["entries"] = nullptr;
  } else {
    OJson list = OJson::array();
    for (const ManifestEntry& e : entries) {
      OJson item = OJson::object();
      item["stage_id"] = e.stage_id;
      item["hook_type"] = e.hook_type;
      item["interpreter"] = "bash";
      item["content_digest"] = e.content_digest;
      list.push_back(std::move(item));
    }
    manifest["entries"] = std::move(list);
  }
  return manifest;
}

std::string HookManifestDigest(const v1::PipelineDefinition* pipeline,
                               std::string_view pipeline_definition_digest) {
  return PrefixedCanonicalDigest(BuildHookManifest(pipeline, pipeline_definition_digest));
}

// The digest does not depend on the order in which the checks arrive.
std::string PreflightChecksDigest(
    const google::protobuf::RepeatedPtrField<v1::PreflightCheckResult>& checks) {
  struct Item {
    std::string key;
    OJson value;
  };
  std::vector<Item> items;
  items.reserve(checks.size());
  for (const v1::PreflightCheckResult& c : checks) {
    const std::string* members[] = {&c.stage_id(), &c.check_type(), &c.status(),
                                    &c.rule_id(),  &c.reason(),     &c.evidence_json()};
    // The same six members make up the sort key and the hashed value; a new one has to be added
    // here, in the loop bound and in the value below.
    Item item{std::string(), OJson::object()};
    for (size_t i = 0; i < 6; ++i) {
      // NUL sorts below every other byte, so stage "a" comes before stage "ab" whatever members
      // follow, as if the members were compared one by one.
      if (i > 0) item.key.push_back('\0');
      item.key.append(*members[i]);
    }
    item.value["stage_id"] = c.stage_id();
    item.value["check_type"] = c.check_type();
    item.value["status"] = c.status();
    item.value["rule_id"] = c.rule_id();
    item.value["reason"] = c.reason();
    item.value["evidence_json"] = c.evidence_json();
    items.push_back(std::move(item));
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.key < b.key; });
  // Starts as an array, so no checks hash as [], unlike the null of an empty hook manifest.
  OJson list = OJson::array();
  for (Item& item : items) list.push_back(std::move(item.value));
  return PrefixedCanonicalDigest(list);
}

OJson BuildPreflightEvidenceEnvelope(const v1::PreflightResult* result, std::string_view worker_id,
                                     std::string_view pipeline_definition_digest,
                                     std::string_view hook_manifest_digest,
                                     const BundleDigests& bundles) {
  // Static because r may refer to it; a null result thus gives the same envelope as a result with
  // nothing set.
  static const v1::PreflightResult kEmpty;
  const v1::PreflightResult& r = result != nullptr ? *result : kEmpty;
  OJson env = OJson::object();
  env["schema_version"] = kPreflightEvidenceSchema;
  env["worker_id"] = worker_id;
  env["plan_digest"] = r.plan_digest();
  env["pipeline_definition_digest"] = pipeline_definition_digest;
  env["hook_manifest_digest"] = hook_manifest_digest;
  env["deterministic_status"] = r.deterministic_status();
  env["exploratory_status"] = r.exploratory_status();
  // The checks enter only through their digest, so the envelope does not grow with their number.
  env["checks_digest"] = PreflightChecksDigest(r.checks());
  // Left out when empty: a result without an error has no such member in its text at all.
  if (!r.error().empty()) env["result_error"] = r.error();
  env["deterministic_bundle_digest"] = bundles.deterministic_bundle_digest;
  env["llm_bundle_digest"] = bundles.llm_bundle_digest;
  env["worker_capability_digest"] = bundles.worker_capability_digest;
  env["fixture_set_digest"] = r.fixture_set_digest();
  return env;
}

// Separates a refusal from a review that could not be carried out. The order matters: an allow
// passes before the rule id or the reason is looked at, and no verdict counts as failed.
std::string PreflightCheckStatus(const std::optional<review::Verdict>& verdict) {
  if (!verdict) return std::string(kCheckFailed);
  if (verdict->decision == sandbox::Decision::kAllow) return std::string(kCheckPassed);
  if (verdict->rule_id == "no-reviewer") return std::string(kCheckInfraFailed);
  // The reason text is searched only for agent verdicts, ignoring case, so "Review Timed Out"
  // counts as an infrastructure failure there, while the same words from another source remain a
  // plain failure.
  if (verdict->source == review::kSourceAgent) {
    const std::string reason = ToLower(verdict->reason);
    if (reason.find("timed out") != std::string::npos ||
        reason.find("agent error") != std::string::npos) {
      return std::string(kCheckInfraFailed);
    }
  }
  return std::string(kCheckFailed);
}

std::string PreflightFailureSummary(
    const google::protobuf::RepeatedPtrField<v1::PreflightCheckResult>& checks) {
  for (const v1::PreflightCheckResult& c : checks) {
    // Statuses are compared exactly, and one not named here, an empty one included, is reported as
    // a failure. The checks are read in the order given, not in the sorted order used for the
    // digest.
    if (c.status() == "passed" || c.status() == "warning" || c.status() == "optional_failed") {
      continue;
    }
    return "stage=" + c.stage_id() + " check=" + c.check_type() + " rule=" + c.rule_id() +
           " reason=" + c.reason();
  }
  return "";
}

}  // namespace korvanth::worker::reliability
