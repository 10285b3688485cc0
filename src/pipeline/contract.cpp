/*
 * Turns declared and reported stage outputs into one normal form, compares them, and then looks
 * for the files on disk. Both JSON sources pass through ParseMappingObject and
 * NormalizeStageOutputReference, so different spellings of the same output compare equal.
 * ValidateStageOutputContract drives the whole check: it parses the declaration, parses the
 * report, compares names and references, expands each root through the run's parameters and globs
 * beneath the stage's work directory. The first failure ends the check and is returned as the
 * error.
 */
#include "pipeline/contract.h"

#include <sys/stat.h>

#include <cerrno>

#include "util/filepath.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::pipeline {
namespace fp = util::filepath;
namespace {

// Expects trimmed text. The tests after Clean catch paths that climb out only once they are
// resolved: "a/../../x" becomes "../x" and is refused, while "a/../b" becomes "b" and passes. A
// path that cleans to "." is refused too, as it names the directory itself.
bool UnsafeRelative(std::string_view trimmed) {
  if (trimmed.starts_with("/") || trimmed.find('\\') != std::string_view::npos) return true;
  const std::string cleaned = fp::Clean(trimmed);
  return cleaned == "." || cleaned == ".." || cleaned.starts_with("../");
}

Result<StageOutputMapping> ParseMappingObject(const nlohmann::json& object) {
  StageOutputMapping out;
  for (const auto& [name, value] : object.items()) {
    if (name.empty() || IsReservedOutputName(name)) {
      return Fail(Errorf("output mapping logical name {} is invalid", util::Quote(name)));
    }
    // These defaults serve the short form, where a plain string is the path. A null value leaves
    // the path empty, so normalisation rejects it below.
    std::string scope = "stage", root, path;
    if (value.is_string() || value.is_null()) {
      if (value.is_string()) path = value.get<std::string>();
    } else {
      // The lambda gathers the errors of the object form in one place, so that each gets the same
      // prefix with the output's name.
      auto shape = [&]() -> Status {
        if (!value.is_object()) return Fail("json: cannot unmarshal value into an object");
        for (const auto& [key, member] : value.items()) {
          if (!util::EqualFold(key, "scope") && !util::EqualFold(key, "root") &&
              !util::EqualFold(key, "path")) {
            return Fail(Errorf("json: unknown field {}", util::Quote(key)));
          }
        }
        // Drops the short form's default, so an object has to name its scope itself; an empty
        // scope fails normalisation with "scope must be stage".
        scope.clear();
        KV_RETURN_IF_ERROR(util::ReadField(value, "scope", scope));
        KV_RETURN_IF_ERROR(util::ReadField(value, "root", root));
        KV_RETURN_IF_ERROR(util::ReadField(value, "path", path));
        return {};
      }();
      if (!shape) {
        return Fail(Errorf("output mapping {} must be a scope/path object: {}", util::Quote(name),
                           shape.error()));
      }
    }
    auto ref = NormalizeStageOutputReference(scope, root, path);
    if (!ref) return Fail(Errorf("output mapping {}: {}", util::Quote(name), ref.error()));
    out[name] = std::move(*ref);
  }
  return out;
}

}  // namespace

Result<StageOutputMapping> ParseStageOutputMapping(std::string_view text) {
  if (util::TrimSpace(text).empty()) return StageOutputMapping{};
  auto doc = util::ParseJSON(text);
  if (!doc) return Fail(Errorf("output mapping must be a JSON object: {}", doc.error()));
  if (doc->is_null()) return StageOutputMapping{};
  if (!doc->is_object()) {
    return Fail(Errorf("output mapping must be a JSON object: {}",
                       Error("json: cannot unmarshal value into an object")));
  }
  return ParseMappingObject(*doc);
}

// Stricter than the parser for declarations: blank text is a decode error here, and a missing or
// null "outputs" is refused instead of counting as an empty mapping.
Result<StageOutputMapping> ParseSubmittedStageOutputMapping(std::string_view text) {
  auto doc = util::ParseJSON(text);
  if (!doc) return Fail(Errorf("decode stage output: {}", doc.error()));
  if (!doc->is_object()) {
    return Fail(
        Errorf("decode stage output: {}", Error("json: cannot unmarshal value into an object")));
  }
  const nlohmann::json* outputs = util::FindKeyFold(*doc, "outputs");
  if (outputs != nullptr && !outputs->is_null() && !outputs->is_object()) {
    return Fail(
        Errorf("decode stage output: {}", Error("json: cannot unmarshal outputs into an object")));
  }
  if (outputs == nullptr || outputs->is_null()) {
    return Fail("stage output must contain an outputs object");
  }
  return ParseMappingObject(*outputs);
}

Result<StageOutputReference> NormalizeStageOutputReference(std::string_view scope_in,
                                                           std::string_view root_in,
                                                           std::string_view path_in) {
  const std::string scope = util::TrimSpace(scope_in);
  const std::string root = util::TrimSpace(root_in);
  const std::string path = util::TrimSpace(path_in);
  if (scope != "stage") return Fail("scope must be stage");
  StageOutputReference out{scope, "", ""};
  if (!root.empty()) {
    KV_ASSIGN_OR_RETURN(std::string name, StageOutputRootParameter(root));
    // Storing the "$NAME" form makes "${PARAM_OUT}" and "$PARAM_OUT" equal when references are
    // compared.
    out.root = "$" + name;
  }
  if (path.empty() || UnsafeRelative(path)) return Fail("path must be a relative file path");
  out.path = fp::Clean(path);
  if (out.path.find("**") != std::string::npos) {
    return Fail("path must not use recursive glob **");
  }
  return out;
}

Result<std::string> StageOutputRootParameter(std::string_view root) {
  std::string name = util::TrimSpace(root);
  if (name.starts_with("$")) name.erase(0, 1);
  if (name.starts_with("{")) name.erase(0, 1);
  if (name.ends_with("}")) name.pop_back();
  // "PARAM_" is 6 characters long, so a size of 6 or less means that no name follows the prefix.
  if (!name.starts_with("PARAM_") || name.size() <= 6) {
    return Fail("output root must be $PARAM_NAME or ${PARAM_NAME}");
  }
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return Fail(Errorf("output root parameter {} is invalid", util::Quote(name)));
    }
  }
  return name;
}

// Cuts the 6 characters of "PARAM_" and lowers the rest, so run parameters are found under
// lower-case keys.
Result<std::string> StageOutputParameterKey(std::string_view root) {
  KV_ASSIGN_OR_RETURN(std::string name, StageOutputRootParameter(root));
  return util::ToLower(name.substr(6));
}

Result<std::string> ExpandStageOutputRoot(const RunView& run, std::string_view root) {
  if (util::TrimSpace(root).empty()) return std::string(".");
  KV_ASSIGN_OR_RETURN(std::string key, StageOutputParameterKey(root));
  auto it = run.parameters.find(key);
  if (it == run.parameters.end()) {
    return Fail(Errorf("output root parameter {} is not set", util::Quote(key)));
  }
  const std::string value = util::TrimSpace(PlainText(it->second));
  if (value.empty()) return Fail(Errorf("output root parameter {} is empty", util::Quote(key)));
  // The value comes from the run and not from the declaration, so it needs the same path check. A
  // value of "." is refused; the "." result is reserved for a blank root.
  if (UnsafeRelative(value)) {
    return Fail(Errorf("output root parameter {} must be a safe relative path", util::Quote(key)));
  }
  return fp::Clean(value);
}

namespace {

// `pattern` matched beneath the literal directory `dir`: wildcard
// characters in the directory itself are escaped so that only the declared
// path is a pattern.
Result<std::vector<std::string>> MatchBeneath(const std::string& dir, const std::string& pattern) {
  std::string escaped;
  for (char c : dir) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return fp::Glob(escaped + "/" + pattern);
}

}  // namespace

// A missing current stage is an error, but a null pipeline, a stage the pipeline does not hold, or
// a stage without declared outputs passes before the report is even parsed.
Status ValidateStageOutputContract(const RunView* run, const Pipeline* pipeline,
                                   std::string_view submitted_output) {
  if (run == nullptr || run->current_stage.empty()) return Fail("no current stage set");
  if (pipeline == nullptr) return {};
  const Stage* stage = FindStageByKey(*pipeline, run->current_stage);
  if (stage == nullptr) return {};
  KV_ASSIGN_OR_RETURN(StageOutputMapping declared, ParseStageOutputMapping(stage->output_mapping));
  if (declared.empty()) return {};
  KV_ASSIGN_OR_RETURN(StageOutputMapping submitted,
                      ParseSubmittedStageOutputMapping(submitted_output));
  // With equal sizes, finding each declared name in the report is enough to prove that the report
  // has no extra names.
  if (declared.size() != submitted.size()) {
    return Fail(Errorf("stage output contract mismatch: expected {} outputs, got {}",
                       declared.size(), submitted.size()));
  }
  for (const auto& [name, want] : declared) {
    auto got = submitted.find(name);
    if (got == submitted.end()) {
      return Fail(Errorf("stage output contract mismatch: missing output {}", util::Quote(name)));
    }
    if (got->second != want) {
      using util::Quote;
      return Fail(
          Errorf("stage output contract mismatch for {}: expected scope={} root={} path={}, got "
                 "scope={} root={} path={}",
                 Quote(name), Quote(want.scope), Quote(want.root), Quote(want.path),
                 Quote(got->second.scope), Quote(got->second.root), Quote(got->second.path)));
    }
  }
  // The work directory is looked up by the stage's id, not by the key in current_stage. An empty
  // one must fail here, or the globs below would start at the file system's root.
  const std::string workdir = run->stage_dirs ? run->stage_dirs(stage->id).workdir : "";
  if (workdir.empty()) return Fail(Errorf("stage output workdir is missing for {}", stage->id));
  for (const auto& [name, ref] : declared) {
    KV_ASSIGN_OR_RETURN(std::string root, ExpandStageOutputRoot(*run, ref.root));
    const std::string dir = root == "." ? workdir : fp::Join({workdir, root});
    const std::string quoted = util::Quote(ref.path);
    auto matches = MatchBeneath(dir, ref.path);
    if (!matches) return Fail(Errorf("validate output {}: {}", quoted, matches.error()));
    if (matches->empty()) {
      return Fail(
          Errorf("required output {} does not exist beneath the stage output root", quoted));
    }
    // A wildcard may match several entries, and a single one that is not a regular file fails the
    // output.
    for (const std::string& match : *matches) {
      struct stat st {};
      // lstat does not follow a symbolic link in the last path component, so a link to a regular
      // file is refused as well.
      if (::lstat(match.c_str(), &st) != 0) {
        return Fail(
            Errorf("validate output {}: {}", quoted, util::PathError("lstat", match, errno)));
      }
      if (!S_ISREG(st.st_mode)) {
        return Fail(Errorf("required output {} must be a regular file", quoted));
      }
    }
  }
  return {};
}

}  // namespace korvanth::pipeline
