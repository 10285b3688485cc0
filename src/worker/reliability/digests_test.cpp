/*
 * Pins the canonical JSON and SHA-256 digests of hook scripts, hook manifests and preflight
 * evidence to literal bytes, and checks how a verdict becomes a check status and how failed checks
 * become a summary. AddStage and GoldenPipeline build the pipelines for the hook tests, and Check
 * builds the records for the check digest and summary tests. Expected digests are either stored
 * constants or Sha256Hex of a JSON text written out in the test, so a changed member name, member
 * order or escape shows up as a failure. The tests share builders and constants but no mutable
 * state, so they can run in any order.
 */
#include "worker/reliability/digests.h"

#include <gtest/gtest.h>

#include "util/json.h"
#include "util/sha256.h"

namespace korvanth::worker::reliability {
namespace {

using OJson = nlohmann::ordered_json;

// Appends to `p` and returns a pointer into it, so the pointer is of use only while `p` lives. The
// id and scripts are stored untrimmed, which lets a test hand over padded ids and blank scripts.
v1::StageDefinition* AddStage(v1::PipelineDefinition& p, std::string id, std::string name,
                              std::string pre, std::string post, int sort_order) {
  v1::StageDefinition* s = p.add_stages();
  s->set_id(std::move(id));
  s->set_name(std::move(name));
  s->set_pre_exec_script(std::move(pre));
  s->set_post_exec_script(std::move(post));
  s->set_sort_order(sort_order);
  return s;
}

// Two stages: "qc" (both hooks, id padded with blanks) and "align" (named
// only, a blank pre-hook and a post-hook with surrounding blank lines).
v1::PipelineDefinition GoldenPipeline() {
  v1::PipelineDefinition p;
  // This stage comes first in the message but has the higher sort_order, and "align" sorts before
  // "qc", so the manifest order can come from neither the message order nor a plain append.
  AddStage(p, "  qc  ", "Quality", "echo 'start' > log\n", "rm -f tmp", 2);
  // The empty id makes the trimmed name "align" the stage key. The pre-hook is blank and yields no
  // entry, while the post-hook keeps its surrounding newlines in the content digest.
  AddStage(p, "", " align ", "  \n", "\ncheck.sh\n", 1);
  return p;
}

// The bytes and digest below were computed independently of this code.
constexpr std::string_view kGoldenManifest =
    R"({"schema_version":"hook-manifest/v1","pipeline_definition_digest":"sha256:def1","entries":[)"
    R"({"stage_id":"align","hook_type":"post_exec","interpreter":"bash","content_digest":"sha256:53c03c13684047e43ed77288fd5d3f5159cbd9901888b50b16b3cf53c8dbdbb8"},)"
    R"({"stage_id":"qc","hook_type":"post_exec","interpreter":"bash","content_digest":"sha256:30161feba0cc3302727cba43a9cf3a70bbce6a3dc40af5ec6319a05154546ea6"},)"
    R"({"stage_id":"qc","hook_type":"pre_exec","interpreter":"bash","content_digest":"sha256:443705157b080ad2fd1c4cdf48fc9910091fd2a03e3d92a636ee8c5b349bacf8"}]})";
// Covers the bytes of kGoldenManifest, so the two constants must change together. Within "qc" the
// post_exec entry precedes pre_exec because 'o' sorts before 'r'.
constexpr std::string_view kGoldenManifestDigest =
    "sha256:7e98893d8d14c5dcda02bbbea0345ceef11b17539649c35092f920d5e4b23fbd";

TEST(HookManifest, GoldenBytesAndDigest) {
  v1::PipelineDefinition p = GoldenPipeline();
  EXPECT_EQ(EncodeJSON(BuildHookManifest(&p, "sha256:def1")), kGoldenManifest);
  EXPECT_EQ(HookManifestDigest(&p, "sha256:def1"), kGoldenManifestDigest);
}

TEST(HookManifest, DigestDoesNotDependOnStageOrderOrSortOrder) {
  v1::PipelineDefinition reversed;
  v1::PipelineDefinition golden = GoldenPipeline();
  // Walks the two stages backwards: "align" (i = 1) is added first with sort_order 99, then "qc"
  // (i = 0) with 100. Both the message order and the sort_order values now differ from the golden
  // pipeline, yet the digest must stay the same.
  for (int i = golden.stages_size() - 1; i >= 0; --i) {
    *reversed.add_stages() = golden.stages(i);
    reversed.mutable_stages(reversed.stages_size() - 1)->set_sort_order(100 - i);
  }
  EXPECT_EQ(HookManifestDigest(&reversed, "sha256:def1"), kGoldenManifestDigest);
}

// A stage with blank scripts, a pipeline without stages and a null pipeline must all encode alike,
// with `entries` as null and not as [], since the two would hash differently.
TEST(HookManifest, NoHooksGivesNullEntries) {
  const std::string expected =
      R"({"schema_version":"hook-manifest/v1","pipeline_definition_digest":"d","entries":null})";
  v1::PipelineDefinition blank_only;
  AddStage(blank_only, "s", "", " \t\n", "", 0);
  v1::PipelineDefinition no_stages;
  const v1::PipelineDefinition* cases[] = {&blank_only, &no_stages, nullptr};
  for (const v1::PipelineDefinition* p : cases) {
    EXPECT_EQ(EncodeJSON(BuildHookManifest(p, "d")), expected);
    EXPECT_EQ(HookManifestDigest(p, "d"), "sha256:" + Sha256Hex(expected));
  }
  // The definition digest is still covered.
  EXPECT_NE(HookManifestDigest(nullptr, "d"), HookManifestDigest(nullptr, "e"));
}

// Starts from one script digest and changes one part at a time: script, stage key, then hook type.
TEST(HookManifest, OneChangedByteChangesTheDigests) {
  const std::string base = HookContentDigest("qc", "pre_exec", "echo hi\n");
  // The length is given because a view built from the bare literal would end at the first NUL. It
  // adds up as 16 for the tag, 2 for the key, 8 for the hook type, 8 for the script and 3
  // separators, 37 in all.
  EXPECT_EQ(base, "sha256:" +
                      Sha256Hex(std::string_view("korvanth-hook/v1\0qc\0pre_exec\0echo hi\n", 37)));
  // One blank before the newline is enough: trimming or normalising scripts before hashing would
  // make this comparison fail.
  EXPECT_NE(HookContentDigest("qc", "pre_exec", "echo hi \n"), base);
  EXPECT_NE(HookContentDigest("qd", "pre_exec", "echo hi\n"), base);
  EXPECT_NE(HookContentDigest("qc", "post_exec", "echo hi\n"), base);
  // The NUL separators keep a shift between parts from colliding.
  EXPECT_NE(HookContentDigest("q", "cpre_exec", "echo hi\n"), base);

  v1::PipelineDefinition changed = GoldenPipeline();
  // Stage 0 is "qc". A trailing blank changes the script's content digest, and through that entry
  // the digest of the whole manifest.
  changed.mutable_stages(0)->set_post_exec_script("rm -f tmp ");
  EXPECT_NE(HookManifestDigest(&changed, "sha256:def1"), kGoldenManifestDigest);
}

TEST(CanonicalJSON, EscapeVectors) {
  // An ordered object keeps insertion order, so the expected text lists the members as they are
  // assigned here and not alphabetically.
  OJson v = OJson::object();
  v["html"] = "a<b>&c";
  v["line_sep"] = "x\u2028y\u2029z";
  v["bad_utf8"] = std::string("\xff");
  // The three numbers pin the switch in notation: 1e20 is written out in full digits, 1e21 takes
  // an exponent with a plus sign, and 1e-7 has no padded exponent such as 1e-07.
  v["big"] = 1e21;
  v["small"] = 1e-7;
  v["plain"] = 1e20;
  v["ctl"] = std::string("\b\f\n\r\t\x01\"\\");
  const std::string expected =
      R"({"html":"a\u003cb\u003e\u0026c","line_sep":"x\u2028y\u2029z","bad_utf8":"\ufffd",)"
      R"("big":1e+21,"small":1e-7,"plain":100000000000000000000,"ctl":"\b\f\n\r\t\u0001\"\\"})";
  EXPECT_EQ(EncodeJSON(v), expected);
  EXPECT_EQ(CanonicalDigest(v), Sha256Hex(expected));
  EXPECT_EQ(PrefixedCanonicalDigest(v), "sha256:" + Sha256Hex(expected));

  // A stage key holding the HTML characters is hashed escaped.
  v1::PipelineDefinition p;
  // The escaping must also hold for text that reaches the encoder through a stage id, because the
  // manifest digest is taken over the escaped form.
  AddStage(p, "a<&>", "", "true", "", 0);
  const std::string manifest = EncodeJSON(BuildHookManifest(&p, ""));
  EXPECT_NE(manifest.find(R"("stage_id":"a\u003c\u0026\u003e")"), std::string::npos) << manifest;
}

// Parameters follow the member order of the digested record: stage, type, status, rule, reason,
// evidence.
v1::PreflightCheckResult Check(std::string stage, std::string type, std::string status,
                               std::string rule, std::string reason, std::string evidence) {
  v1::PreflightCheckResult c;
  c.set_stage_id(std::move(stage));
  c.set_check_type(std::move(type));
  c.set_status(std::move(status));
  c.set_rule_id(std::move(rule));
  c.set_reason(std::move(reason));
  c.set_evidence_json(std::move(evidence));
  return c;
}

// Unlike the manifest's `entries`, an empty check list is encoded as [] and not as null.
TEST(PreflightChecksDigest, EmptyListDigestsBrackets) {
  google::protobuf::RepeatedPtrField<v1::PreflightCheckResult> none;
  EXPECT_EQ(PreflightChecksDigest(none), "sha256:" + Sha256Hex("[]"));
}

TEST(PreflightChecksDigest, SortedByAllSixMembersWhateverTheInputOrder) {
  google::protobuf::RepeatedPtrField<v1::PreflightCheckResult> forward, backward;
  // The two checks differ in the sixth member alone, so a sort that stopped at an earlier member
  // would leave them in input order and the two lists would digest differently.
  const auto a = Check("s", "command_template", "passed", "r", "ok", R"({"b":1})");
  const auto b = Check("s", "command_template", "passed", "r", "ok", R"({"a":1})");
  *forward.Add() = a;
  *forward.Add() = b;
  *backward.Add() = b;
  *backward.Add() = a;
  // The evidence is carried as a string, hence its escaped quotes; it is not nested as JSON. The
  // {"a":1} record comes first although `forward` adds it second.
  const std::string expected =
      R"([{"stage_id":"s","check_type":"command_template","status":"passed","rule_id":"r",)"
      R"("reason":"ok","evidence_json":"{\"a\":1}"},)"
      R"({"stage_id":"s","check_type":"command_template","status":"passed","rule_id":"r",)"
      R"("reason":"ok","evidence_json":"{\"b\":1}"}])";
  EXPECT_EQ(PreflightChecksDigest(forward), "sha256:" + Sha256Hex(expected));
  EXPECT_EQ(PreflightChecksDigest(backward), PreflightChecksDigest(forward));
}

TEST(PreflightEvidenceEnvelope, MembersInOrderAndErrorOmittedWhenEmpty) {
  v1::PreflightResult r;
  r.set_plan_digest("sha256:plan");
  r.set_deterministic_status("passed");
  r.set_exploratory_status("not_run");
  r.set_fixture_set_digest("fx");
  // Positional initialisation follows the declaration order of BundleDigests; swapping its fields
  // would swap these values without a compile error.
  BundleDigests b{"det", "llm", "cap"};
  // `r` has no checks, so the envelope must carry the digest of the empty list.
  const std::string checks = "sha256:" + Sha256Hex("[]");
  const std::string expected =
      R"({"schema_version":"preflight-evidence/v1","worker_id":"w1","plan_digest":"sha256:plan",)"
      R"("pipeline_definition_digest":"pdd","hook_manifest_digest":"hm",)"
      R"("deterministic_status":"passed","exploratory_status":"not_run","checks_digest":")" +
      checks +
      R"(","deterministic_bundle_digest":"det","llm_bundle_digest":"llm",)"
      R"("worker_capability_digest":"cap","fixture_set_digest":"fx"})";
  EXPECT_EQ(EncodeJSON(BuildPreflightEvidenceEnvelope(&r, "w1", "pdd", "hm", b)), expected);

  // A non-empty error adds result_error directly after checks_digest, which changes the envelope's
  // bytes.
  r.set_error("boom");
  const std::string with_error =
      EncodeJSON(BuildPreflightEvidenceEnvelope(&r, "w1", "pdd", "hm", b));
  EXPECT_NE(with_error.find(R"("checks_digest":")" + checks + R"(","result_error":"boom",)"),
            std::string::npos)
      << with_error;

  // Without a result the members taken from it are present as empty strings, and the checks digest
  // is still that of [].
  const std::string absent = EncodeJSON(BuildPreflightEvidenceEnvelope(nullptr, "w", "", "", {}));
  EXPECT_NE(absent.find(R"("plan_digest":"","pipeline_definition_digest":"")"), std::string::npos);
  EXPECT_NE(absent.find(checks), std::string::npos);
}

TEST(PreflightCheckStatus, Table) {
  // Returns the verdict already wrapped in an optional, so that rows with a verdict and the
  // std::nullopt row share one type.
  auto verdict = [](sandbox::Decision d, std::string source, std::string rule, std::string reason) {
    review::Verdict v;
    v.decision = d;
    v.source = std::move(source);
    v.rule_id = std::move(rule);
    v.reason = std::move(reason);
    return std::optional<review::Verdict>(v);
  };
  using sandbox::Decision;
  // The rows pin precedence. An allow passes even under the "no-reviewer" rule, the same rule on a
  // block is infra_failed, "TIMED OUT" matches whatever its case, and "timed out" from a rule
  // instead of an agent stays a plain failure.
  struct Case {
    std::optional<review::Verdict> verdict;
    std::string want;
  } cases[] = {
      {std::nullopt, "failed"},
      {verdict(Decision::kAllow, "rule", "no-reviewer", ""), "passed"},
      {verdict(Decision::kBlock, "rule", "no-reviewer", "no reviewer"), "infra_failed"},
      {verdict(Decision::kBlock, "agent", "", "Review TIMED OUT after 30s"), "infra_failed"},
      {verdict(Decision::kBlock, "agent", "", "agent error: 500"), "infra_failed"},
      {verdict(Decision::kBlock, "rule", "", "timed out"), "failed"},
      {verdict(Decision::kBlock, "agent", "", "deletes data"), "failed"},
      {verdict(Decision::kRedirect, "rule", "sched", ""), "failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(PreflightCheckStatus(c.verdict), c.want);
}

TEST(PreflightFailureSummary, FirstNotPassedCheck) {
  google::protobuf::RepeatedPtrField<v1::PreflightCheckResult> checks;
  *checks.Add() = Check("a", "command_template", "passed", "", "", "");
  *checks.Add() = Check("a", "pre_hook", "warning", "", "", "");
  *checks.Add() = Check("b", "hpc_job_spec", "optional_failed", "", "", "");
  // Warnings and optional failures do not count, so three checks without a real failure give an
  // empty summary.
  EXPECT_EQ(PreflightFailureSummary(checks), "");
  *checks.Add() = Check("c", "command_template", "failed", "invalid-json", "bad", "");
  *checks.Add() = Check("d", "post_hook", "infra_failed", "no-reviewer", "x", "");
  // Two checks now fail; the one added first is reported, even though the later one has a
  // different kind of failure.
  EXPECT_EQ(PreflightFailureSummary(checks),
            "stage=c check=command_template rule=invalid-json reason=bad");
}

}  // namespace
}  // namespace korvanth::worker::reliability
