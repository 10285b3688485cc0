/*
 * Asks a language model for the pipeline parameters that a project's PROJECT.md states, and keeps
 * those that come with a quote found in that text. One system prompt carries the rules, the
 * declared parameters and the document; Schema describes the wanted answer and Decode reads it.
 * The answer lands in a record of its own, and values move from there to the result one by one as
 * they pass the checks.
 */
#include "cmd/project_params.h"

#include <algorithm>
#include <set>

#include "util/json.h"
#include "util/text.h"

namespace korvanth::cmd {
namespace {

using nlohmann::json;

// A JSON object of texts into `out`; null empties it.
Status ReadTextMap(const json& object, std::string_view key,
                   std::map<std::string, std::string>& out) {
  const json* v = util::FindKeyFold(object, key);
  // An absent key is no error and leaves `out` as it was, whereas a null one empties it.
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  // Names the type of the offending value but the key of the whole map: {"params": {"threads":
  // 16}} reports a number in field params. One such value fails the whole map, so numbers have to
  // arrive as text, "16".
  auto mismatch = [&](const json& value) {
    return Fail(Errorf("json: cannot unmarshal {} into field {} of type map[string]string",
                       value.type_name(), key));
  };
  if (!v->is_object()) return mismatch(*v);
  // Filled apart from `out`, so a mismatch halfway leaves the old contents in place; on success
  // the new map replaces them and is not merged in.
  std::map<std::string, std::string> decoded;
  for (const auto& [name, value] : v->items()) {
    if (!value.is_string()) return mismatch(value);
    decoded[name] = value.get<std::string>();
  }
  out = std::move(decoded);
  return {};
}

// Stops at the first field that fails, and fields read before it stay in `out`. The key names must
// match the properties in Schema.
Status Decode(const json& object, ExtractedPipelineParams& out) {
  KV_RETURN_IF_ERROR(ReadTextMap(object, "params", out.params));
  KV_RETURN_IF_ERROR(ReadTextMap(object, "evidence", out.evidence));
  KV_RETURN_IF_ERROR(util::ReadField(object, "missing_or_uncertain", out.missing_or_uncertain));
  return util::ReadField(object, "notes", out.notes);
}

// Leaves the keys open and demands text values, so an answer may hold names that no pipeline
// declares; the extraction drops them later.
json TextMapSchema(std::string_view description) {
  return {{"type", "object"},
          {"additionalProperties", {{"type", "string"}}},
          {"description", description}};
}

// Names no property as required, which fits the reader: the text maps may be absent without error.
// Unknown properties at the top level are ruled out.
json Schema() {
  return {
      {"type", "object"},
      {"properties",
       {{"params",
         TextMapSchema("Declared (canonical) pipeline parameter name to the extracted raw value "
                       "text. Only parameters with explicit evidence in PROJECT.md; the value "
                       "may be stated through Chinese labels, aliases, tables, JSON blocks or "
                       "prose.")},
        {"evidence",
         TextMapSchema("Parameter name to a short exact quote copied verbatim from PROJECT.md "
                       "that proves the value; the quote may use Chinese terms or an alias "
                       "instead of the canonical name.")},
        {"missing_or_uncertain",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description",
           "Declared parameter names that are absent, ambiguous, conflicting or not explicit "
           "enough to assign safely."}}},
        {"notes",
         {{"type", "string"},
          {"description",
           "Short notes on semantic mappings, Chinese terminology, conflicts or ambiguity that "
           "affect the extraction."}}}}},
      {"additionalProperties", false}};
}

// The demand for verbatim quotes is tied to the search in ExtractPipelineParamsFromProjectMD: a
// reworded quote is not found there and its value is lost. Change the two together. The blank line
// at the end parts the rules from the parameter list that follows.
constexpr char kRules[] =
    "Rules:\n"
    "- This is semantic extraction, not literal key matching only.\n"
    "- PROJECT.md may describe values with Chinese terminology, aliases, domain phrases, tables, "
    "JSON code blocks, Markdown lists or prose.\n"
    "- Map such descriptions to the canonical parameter names declared below.\n"
    "- Return only values that PROJECT.md explicitly supports.\n"
    "- Do not guess, do not infer values from convention alone, and do not invent values.\n"
    "- When PROJECT.md gives conflicting values for a parameter, omit it and explain the "
    "conflict briefly in notes.\n"
    "- When a parameter is absent or ambiguous, omit it from params and put its canonical name "
    "into missing_or_uncertain.\n"
    "- Keep values as short raw texts; they are validated later.\n"
    "\n"
    "Output JSON structure:\n"
    "- params: declared canonical parameter name to the extracted raw value text, only for "
    "parameters with explicit evidence.\n"
    "- evidence: parameter name to the exact quote copied verbatim from PROJECT.md that proves "
    "the value.\n"
    "- missing_or_uncertain: declared parameter names that are absent, ambiguous, conflicting "
    "or not explicit enough to assign safely.\n"
    "- notes: short notes on semantic mappings, Chinese terminology, conflicts or ambiguity.\n"
    "\n"
    "Evidence requirements:\n"
    "- Every extracted parameter needs an exact quote copied verbatim from PROJECT.md.\n"
    "- The quote may use Chinese labels or synonyms and need not contain the canonical key.\n"
    "- Omit any parameter for which there is no such quote.\n"
    "\n"
    "Semantic mapping rules:\n"
    "- Match by meaning, using each parameter's description, type and the surrounding context.\n"
    "- Canonical keys are fixed; the wording in PROJECT.md may vary.\n"
    "- Examples: \"参考基因组: hg38\" or \"reference genome: GRCh38\" maps to ref_genome; "
    "\"线程数: 16\" or \"use 16 cores\" maps to threads; \"项目目录: /data/p1\" or \"run "
    "directory: /data/p1\" maps to project_dir, only where the run directory is explicit.\n"
    "- When a value is mentioned several times, prefer the most direct explicit statement.\n"
    "\n";

}  // namespace

std::string BuildProjectParamExtractionPrompt(std::string_view project_md,
                                              std::string_view pipeline_name,
                                              const pipeline::ParamDeclarations& defs) {
  std::string out = "Extract pipeline parameters for a project run.\n\nPipeline: ";
  out += pipeline_name;
  out += "\n\n";
  out += kRules;
  out += "Declared pipeline parameters:\n";
  for (const auto& [name, declared] : defs) {
    // A declaration may be null; its parameter is still listed, as type "string", not required and
    // without a description. A blank type reads "string" as well.
    std::string type = declared ? util::TrimSpace(declared->type) : std::string();
    std::string description = declared ? util::TrimSpace(declared->description) : std::string();
    out += "- " + name + "\n";
    out += "  - type: " + (type.empty() ? std::string("string") : type) + "\n";
    out +=
        std::string("  - required: ") + (declared && declared->required ? "true" : "false") + "\n";
    if (!description.empty()) out += "  - description: " + description + "\n";
  }
  out += "\nPROJECT.md:\n```markdown\n";
  out += project_md;
  // Without this a document lacking a final line break would have the closing fence stuck to its
  // last line.
  if (!project_md.ends_with('\n')) out += '\n';
  out += "```\n";
  return out;
}

std::vector<std::string> FilterKnownParamNames(const std::vector<std::string>& names,
                                               const pipeline::ParamDeclarations& defs) {
  // Drops duplicates and sorts: with "threads" declared, {" threads ", "threads", "foo"} gives
  // {"threads"}. Names are compared after trimming and with their letter case.
  std::set<std::string> kept;
  for (const std::string& name : names) {
    std::string trimmed = util::TrimSpace(name);
    if (!trimmed.empty() && defs.contains(trimmed)) kept.insert(std::move(trimmed));
  }
  return {kept.begin(), kept.end()};
}

Result<ExtractedPipelineParams> ExtractPipelineParamsFromProjectMD(
    const Context& ctx, StructuredPredictor* predictor, std::string_view project_md,
    std::string_view pipeline_name, const pipeline::ParamDeclarations& defs) {
  ExtractedPipelineParams result;
  // With no predictor, a blank document or no declared parameters there is nothing to ask, so the
  // result is empty but successful and no request is made.
  if (predictor == nullptr || util::TrimSpace(project_md).empty() || defs.empty()) return result;
  core::providers::Request request;
  request.SetSystemPrompt(BuildProjectParamExtractionPrompt(project_md, pipeline_name, defs));
  // Kept apart from `result`, so nothing unchecked reaches the caller. The target writes through
  // this pointer, so `answer` has to live until the prediction is done.
  ExtractedPipelineParams answer;
  core::providers::RecordTarget<ExtractedPipelineParams> target(&answer, Decode, Schema());
  // A failed prediction is returned as the error, without a partial result.
  KV_RETURN_IF_ERROR(predictor->StructuredPredict(ctx, request, &target));
  // Walks the declared names and not the answer's, so a name the model made up is never looked at.
  // A value without an evidence entry under the same name is skipped.
  for (const auto& [name, declared] : defs) {
    auto value = answer.params.find(name);
    auto quote = answer.evidence.find(name);
    if (value == answer.params.end() || quote == answer.evidence.end()) continue;
    std::string v = util::TrimSpace(value->second);
    std::string q = util::TrimSpace(quote->second);
    // The quote must occur in the document byte for byte once its ends are trimmed. For "threads:
    // 16" in the text, the quote " threads: 16 " passes and "Threads: 16" does not.
    if (v.empty() || q.empty() || project_md.find(q) == std::string_view::npos) continue;
    result.params[name] = std::move(v);
    result.evidence[name] = std::move(q);
  }
  // Notes are taken over without a quote. The list of missing names is the model's own, cut down
  // to declared names; a parameter dropped in the loop above is not added to it.
  result.notes = util::TrimSpace(answer.notes);
  result.missing_or_uncertain = FilterKnownParamNames(answer.missing_or_uncertain, defs);
  return result;
}

}  // namespace korvanth::cmd
