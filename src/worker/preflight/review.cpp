/*
 * Turns a dispatch into a PreflightResult. RunPreflightReview finds the directory to review in,
 * builds the reviewers once and walks the stages; each stage goes through its command templates,
 * job template, pre hook and post hook in that order. The helpers share one StageReview per stage,
 * append their checks to the same result and return whether they passed; a blank job template or
 * hook adds no check and counts as passed. The overall status is settled before AttestPreflight,
 * which comes last because it works on the finished result.
 */
#include "worker/preflight/review.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "review/exec_reviewer.h"
#include "review/exec_rules.h"
#include "review/hpc_reviewer.h"
#include "review/rules.h"
#include "sandbox/config.h"
#include "sandbox/executor.h"
#include "setup/executor_ops.h"
#include "util/json.h"
#include "util/logging/logger.h"
#include "util/text.h"
#include "worker/preflight/jobspec_json.h"
#include "worker/reliability/digests.h"
#include "worker/taskreview/preflight_templates.h"
#include "worker/taskreview/reviewers.h"
#include "worker/workdir/resolve.h"

namespace korvanth::worker::preflight {
namespace {

std::shared_ptr<util::logging::Logger> Log() { return util::logging::Root(); }

// Without an executor backend the resolver gets no policy and works from the configuration alone.
workdir::Resolver ResolverFor(const PreflightDeps& deps) {
  workdir::Resolver::Options o;
  o.config = deps.config;
  if (deps.executors != nullptr) o.policy = deps.executors->policy_resolver();
  return workdir::Resolver(std::move(o));
}

// The reviewers of one review and what keeps them working: the local sandbox
// executor their rules were built from and, when the LLM reviewer
// investigates as the dispatch's user, that user's executor (closed by its
// own destructor, after the reviewers that reach it through their tools).
struct Reviewers {
  std::shared_ptr<sandbox::Executor> local;
  taskexec::RunningExecutor user_executor;
  std::shared_ptr<const review::ExecReviewer> commands;
  std::shared_ptr<const review::HPCReviewer> jobs;

  Reviewers() = default;
  // Deleting the copies also leaves the type without a move, so BuildReviewers fills an object its
  // caller already owns, and the member order that governs destruction stays tied to one place.
  Reviewers(const Reviewers&) = delete;
  Reviewers& operator=(const Reviewers&) = delete;
};

// The user's executor for the LLM reviewer's investigation tools; empty in a
// mode without executors. A failure leaves the reviewer without a model, so
// what the rules leave open fails closed as "no-reviewer".
Result<taskexec::RunningExecutor> StartUserExecutor(const Context& ctx,
                                                    const v1::TaskDispatch& dispatch,
                                                    const PreflightDeps& deps,
                                                    const std::string& root) {
  // The empty executor is returned as a success, so BuildReviewers keeps the model client here;
  // only an error makes it drop the client.
  if (deps.executors == nullptr || !deps.executors->enabled()) {
    return taskexec::RunningExecutor();
  }
  const config::Config* cfg = deps.config.get();
  return deps.executors->StartTask(
      ctx, taskexec::TaskUser::FromDispatch(dispatch),
      [cfg, &root](const executor::Policy&) -> Result<executor::HandlerConfig> {
        return taskexec::BasicHandlerConfig(cfg, root);
      });
}

// Fills `out` in dependency order: the sandbox configuration, the local executor, the optional
// user executor, then the reviewers that use them. Nothing is returned, because a missing model or
// user executor weakens the review to rules alone instead of stopping it.
void BuildReviewers(const Context& ctx, const v1::TaskDispatch& dispatch, const PreflightDeps& deps,
                    const std::string& root, Reviewers& out) {
  const config::Config* cfg = deps.config.get();
  // One sandbox configuration, shared by the local executor and the command rules, so both work
  // from the same settings. It is a copy of the configured section or the defaults when there is
  // none.
  auto box = std::make_shared<const sandbox::Config>(
      cfg != nullptr && cfg->sandbox ? *cfg->sandbox : sandbox::DefaultConfig());
  out.local = sandbox::NewExecutor(box);
  std::shared_ptr<core::providers::Client> client =
      deps.model_client ? deps.model_client() : nullptr;

  taskreview::ReviewerOptions options;
  options.task_context.workdir = root;
  options.task_context.home_dir = root;
  // The user's executor serves only the model's investigation, so none is started when there is no
  // client.
  if (client != nullptr) {
    Result<taskexec::RunningExecutor> user = StartUserExecutor(ctx, dispatch, deps, root);
    if (!user) {
      Log()->Warnw("preflight review executor unavailable, reviewing by rules alone", "component",
                   "worker", "task_id", dispatch.task_id(), "error", user.error().message());
      client = nullptr;
    } else {
      // The executor moves into `out` before its operations are handed to the dispatcher, since
      // the local `user` ends with this block while the reviewer goes on using them.
      out.user_executor = std::move(*user);
      options.dispatcher = setup::NewExecutorCommandDispatcher(out.user_executor.operations());
    }
  }
  out.commands = taskreview::NewTaskExecReviewer(out.local, review::DefaultExecRules(box),
                                                 std::move(client), std::move(options));

  review::HPCReviewerConfig hpc;
  // Without a configuration the limits keep the defaults of HPCReviewerConfig; a partition or
  // queue list that is not configured becomes an empty list.
  if (cfg != nullptr) {
    hpc.max_nodes = cfg->hpc.max_nodes;
    hpc.max_gpus = cfg->hpc.max_gpus;
    hpc.max_walltime_days = cfg->hpc.max_walltime_days;
    hpc.allowed_partitions = cfg->hpc.allowed_partitions.value_or(std::vector<std::string>{});
    hpc.allowed_queues = cfg->hpc.allowed_queues.value_or(std::vector<std::string>{});
  }
  out.jobs = review::NewHPCReviewer(hpc);
}

// What every check of a stage shares.
struct StageReview {
  // Holds references only, so it must not outlive the loop pass in RunPreflightReview that owns
  // the stage key.
  const Context& ctx;
  const v1::TaskDispatch& dispatch;
  const Reviewers& reviewers;
  const std::string& root;
  const std::string& stage_key;
  v1::PreflightResult& result;
};

// Appends a check; true when it passed.
bool AddCheck(const StageReview& s, std::string_view type, std::string status, std::string rule,
              std::string reason, std::string evidence) {
  v1::PreflightCheckResult* c = s.result.add_checks();
  c->set_stage_id(s.stage_key);
  c->set_check_type(std::string(type));
  c->set_status(std::move(status));
  c->set_rule_id(std::move(rule));
  c->set_reason(std::move(reason));
  c->set_evidence_json(std::move(evidence));
  // Read back from the stored check because `status` has been moved from. Any status other than
  // passed gives false, so infra_failed fails the review as well.
  return c->status() == reliability::kCheckPassed;
}

// The fields common to job and hook reviews; the caller adds the command or the job spec.
review::ReviewContext ReviewRequest(const StageReview& s) {
  review::ReviewContext rc;
  rc.run_id = s.dispatch.run().run_id();
  rc.stage_name = s.stage_key;
  rc.task_id = s.dispatch.task_id();
  rc.workdir = s.root;
  rc.home_dir = s.root;
  return rc;
}

bool ReviewCommandTemplates(const StageReview& s, const v1::StageDefinition& stage) {
  taskreview::StageTemplateReview review{.commands = s.reviewers.commands.get(),
                                         .run_id = s.dispatch.run().run_id(),
                                         .task_id = s.dispatch.task_id(),
                                         .review_dir = s.root};
  std::vector<v1::PreflightCheckResult> checks;
  // The template reviewer collects its checks in a vector of its own, and they are moved into the
  // result whether or not they passed, so a failed template is still reported.
  const bool passed =
      taskreview::ReviewStageCommandTemplates(s.ctx, review, stage, s.stage_key, checks);
  for (v1::PreflightCheckResult& c : checks) *s.result.add_checks() = std::move(c);
  return passed;
}

// Tries decoding, then validation, then the rules, and stops at the first that fails, so a
// template adds at most one check. For example, "null" decodes to the empty job and therefore
// fails as "schema", not as "invalid-json".
bool ReviewJobTemplate(const StageReview& s, const v1::StageDefinition& stage) {
  if (TrimSpace(stage.hpc_job_spec_template_json()).empty() ||
      taskreview::StageExplicitlyDisablesHPCSubmission(stage.expected_actions_json())) {
    return true;
  }
  Result<hpc::HPCJobSpec> spec = DecodeHPCJobSpec(stage.hpc_job_spec_template_json());
  if (!spec) {
    return AddCheck(s, kCheckHPCJobSpec, "failed", "invalid-json", spec.error().message(), "");
  }
  if (Status valid = spec->Validate(); !valid) {
    return AddCheck(s, kCheckHPCJobSpec, "failed", "schema", valid.error().message(), "");
  }
  review::ReviewContext rc = ReviewRequest(s);
  // The job is reviewed by its spec, without the directories that ReviewRequest filled in.
  rc.workdir.clear();
  rc.home_dir.clear();
  rc.job_spec = std::make_shared<const hpc::HPCJobSpec>(std::move(*spec));
  review::Verdict v = s.reviewers.jobs->Review(s.ctx, rc);
  // Only a block decision fails the check; the full verdict goes into the evidence either way.
  std::string status(v.decision == sandbox::Decision::kBlock ? reliability::kCheckFailed
                                                             : reliability::kCheckPassed);
  return AddCheck(s, kCheckHPCJobSpec, std::move(status), v.rule_id, v.reason,
                  EncodeJSON(v.ToJSON()));
}

// Computed once per review, so the evidence of every hook names the same manifest and bundles.
struct HookDigests {
  std::string manifest;
  reliability::BundleDigests bundles;
};

bool ReviewHook(const StageReview& s, const HookDigests& digests, std::string_view check_type,
                std::string_view hook_type, const std::string& script) {
  // Trimming only decides whether there is a script. The reviewer and the content digest both get
  // the text untrimmed, so the digest covers the text that was reviewed.
  if (TrimSpace(script).empty()) return true;
  review::ReviewContext rc = ReviewRequest(s);
  rc.command = script;
  review::Verdict v = s.reviewers.commands->Review(s.ctx, rc);
  nlohmann::ordered_json evidence = nlohmann::ordered_json::object();
  evidence["schema_version"] = kHookReviewEvidenceSchema;
  evidence["hook_type"] = hook_type;
  evidence["content_digest"] = reliability::HookContentDigest(s.stage_key, hook_type, script);
  evidence["hook_manifest_digest"] = digests.manifest;
  evidence["deterministic_bundle_digest"] = digests.bundles.deterministic_bundle_digest;
  evidence["llm_bundle_digest"] = digests.bundles.llm_bundle_digest;
  evidence["verdict"] = v.ToJSON();
  return AddCheck(s, check_type, reliability::PreflightCheckStatus(v), v.rule_id, v.reason,
                  EncodeJSON(evidence));
}

}  // namespace

Duration ResolvePreflightTimeout(const config::Config* config) {
  if (config == nullptr) return kMaxPreflightTimeout;
  Result<Duration> d = ParseDuration(TrimSpace(config->reliability.preflight_timeout));
  // The parse result is tested first because the later comparisons read its value. With the 15
  // minute cap, a configured 10 minutes stands, while 20 minutes or 0 gives 15.
  if (!d || *d <= Duration::zero() || *d >= kMaxPreflightTimeout) return kMaxPreflightTimeout;
  return *d;
}

Result<std::string> PreflightReviewRoot(const Context& ctx, const v1::TaskDispatch& dispatch,
                                        const PreflightDeps& deps) {
  if (!dispatch.has_run()) return Fail("preflight review identity is missing");
  const v1::RunContext& run = dispatch.run();
  const workdir::Resolver resolver = ResolverFor(deps);
  // The SSH home is returned without the stat below, which looks at this host's file system and
  // could not vouch for a remote directory.
  if (resolver.IsSSHUserMode()) {
    if (deps.executors == nullptr) {
      return Fail(Errorf("preflight review ssh identity: {}",
                         "no executor backend for workdir.mode=ssh_user"));
    }
    taskexec::SSHIdentities& ssh = deps.executors->ssh();
    Result<taskexec::SSHIdentity> identity = ssh.Resolve(
        run.user_id(), run.ssh_username(), run.ssh_private_key(), run.ssh_key_fingerprint());
    if (!identity) return Fail(Error::Wrap("preflight review ssh identity", identity.error()));
    Result<std::string> home = ssh.HomeFor(ctx, *identity);
    if (!home) return Fail(Error::Wrap("preflight review ssh home", home.error()));
    return *home;
  }
  std::string home = TrimSpace(resolver.ResolveRunHome(run.user_id(), run.linux_username()));
  if (home.empty()) return Fail("preflight review identity cannot be resolved");
  struct stat st {};
  // stat follows symbolic links, so a home that links to an existing directory is accepted.
  if (::stat(home.c_str(), &st) != 0) {
    return Fail(Errorf("preflight review directory is unavailable: stat {}: {}", home,
                       std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("preflight review directory is not a directory");
  return home;
}

v1::PreflightResult RunPreflightReview(const Context& ctx, const v1::TaskDispatch& dispatch,
                                       const PreflightDeps& deps) {
  reliability::Reliability& rel = *deps.reliability;
  v1::PreflightResult result = rel.BeginPreflightResult(dispatch);
  // A result that already carries an error goes back as it is, with no stage reviewed and no
  // attestation.
  if (!result.error().empty()) return result;

  Result<std::string> root = PreflightReviewRoot(ctx, dispatch, deps);
  if (!root) {
    result.set_deterministic_status(std::string(reliability::kCheckFailed));
    result.set_error(root.error().message());
    return result;
  }

  // Declared after `root` and so destroyed before it; the stage reviews borrow both.
  Reviewers reviewers;
  BuildReviewers(ctx, dispatch, deps, *root, reviewers);
  const HookDigests digests{reliability::HookManifestDigest(
                                &dispatch.pipeline(), dispatch.run().pipeline_definition_digest()),
                            rel.CurrentBundleDigests()};

  bool passed = true;
  for (const v1::StageDefinition& stage : dispatch.pipeline().stages()) {
    const std::string key = reliability::StageKeyFromDefinition(stage);
    const StageReview s{ctx, dispatch, reviewers, *root, key, result};
    // `&=` does not short-circuit, so a failed check does not keep the later ones from running and
    // the result lists the problems of every stage.
    passed &= ReviewCommandTemplates(s, stage);
    passed &= ReviewJobTemplate(s, stage);
    passed &=
        ReviewHook(s, digests, kCheckPreHook, reliability::kHookPreExec, stage.pre_exec_script());
    passed &= ReviewHook(s, digests, kCheckPostHook, reliability::kHookPostExec,
                         stage.post_exec_script());
  }
  // When everything passed, the status is left as BeginPreflightResult set it.
  if (!passed) result.set_deterministic_status(std::string(reliability::kCheckFailed));
  rel.AttestPreflight(dispatch, result);
  return result;
}

}  // namespace korvanth::worker::preflight
