/*
 * Runs the configured environment tools with --version and records whether each run succeeded and
 * which version it printed. ProbeEnv walks a fixed list of entries, and ProbeOne builds the
 * command, runs it under a timeout and turns the outcome into a ProbeResult. VerifiedTypes then
 * reduces those results to the type names that passed. Probes run one after another, so the
 * timeout bounds each probe rather than the whole pass.
 */
#include "config/probe.h"

#include <cctype>

#include "internal/procexec/procexec.h"
#include "shellcmd/quote.h"
#include "util/context.h"
#include "util/logging/slog.h"

namespace korvanth::config {
namespace {

namespace procexec = internal::procexec;

constexpr size_t kMaxStderr = 200;

// Without a module the binary is run directly, with no shell. A module needs bash because loading
// it changes that shell's environment, and the && chain stops before the version call if an
// earlier step fails.
procexec::Command BuildProbeCmd(const EnvTypeConfig& e) {
  procexec::Command cmd;
  std::string version_cmd = shellcmd::Join(e.bin, {"--version"});
  if (e.module.empty()) {
    cmd.path = e.bin;
    cmd.args = {e.bin, "--version"};
  } else if (!e.module_init.empty()) {
    cmd.path = "bash";
    cmd.args = {"bash", "-c",
                "source " + shellcmd::QuoteArg(e.module_init) + " && module load " +
                    shellcmd::QuoteArg(e.module) + " && " + version_cmd};
  } else {
    cmd.path = "bash";
    // With no init script to source, -l makes bash a login shell, so profile scripts get a chance
    // to define the module command.
    cmd.args = {"bash", "-lc",
                "module load " + shellcmd::QuoteArg(e.module) + " && " + version_cmd};
  }
  return cmd;
}

std::string FormatProbeErr(const Error& err, const std::string& stderr_text,
                           const EnvTypeConfig& e) {
  std::string text = err.message();
  if (!stderr_text.empty()) {
    std::string cut =
        stderr_text.size() > kMaxStderr ? stderr_text.substr(0, kMaxStderr) + "..." : stderr_text;
    text += ": " + cut;
  }
  if (!e.module.empty() && e.module_init.empty()) {
    text +=
        " (hint: set module_init to the path of your module system init script, e.g. "
        "/usr/share/modules/init/bash)";
  }
  return text;
}

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The first "digits.digits" with an optional ".digits" after it.
std::string FindVersion(std::string_view text) {
  auto digits_end = [&](size_t i) {
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsDigit(text[i]) || (i > 0 && IsDigit(text[i - 1]))) continue;
    size_t a = digits_end(i);
    if (a + 1 >= text.size() || text[a] != '.' || !IsDigit(text[a + 1])) continue;
    size_t b = digits_end(a + 1);
    if (b + 1 < text.size() && text[b] == '.' && IsDigit(text[b + 1])) b = digits_end(b + 1);
    return std::string(text.substr(i, b - i));
  }
  return "";
}

ProbeResult ProbeOne(const std::string& type, const EnvTypeConfig& e, Duration timeout) {
  ProbeResult r;
  r.type = type;
  r.source = e.module.empty() ? "path:" + e.bin : "module:" + e.module;
  procexec::Command cmd = BuildProbeCmd(e);
  std::string out, err;
  cmd.stdout_sink = [&](std::string_view chunk) { out.append(chunk); };
  cmd.stderr_sink = [&](std::string_view chunk) { err.append(chunk); };
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  Status st = procexec::Run(ctx, &cmd);
  cancel();
  if (!st) {
    r.status = std::string(kProbeFailed);
    r.error = FormatProbeErr(st.error(), err, e);
    slog::Warn("env probe failed", "env_type", r.type, "source", r.source, "error", r.error);
    return r;
  }
  r.version = FindVersion(out);
  // The status from Run alone decides this: output without a version still counts as verified,
  // with version left empty.
  r.status = std::string(kProbeVerified);
  slog::Info("env probe verified", "env_type", r.type, "source", r.source, "version", r.version);
  return r;
}

}  // namespace

std::vector<ProbeResult> ProbeEnv(const EnvConfig& env, Duration timeout) {
  std::vector<ProbeResult> results;
  for (const auto& [type, entry] :
       {std::pair<std::string, const EnvTypeConfig*>{"apptainer", &env.apptainer},
        {"singularity", &env.singularity},
        {"conda", &env.conda}}) {
    // An entry without a binary yields no result at all, not a failed one.
    if (entry->bin.empty()) continue;
    results.push_back(ProbeOne(type, *entry, timeout));
  }
  return results;
}

std::vector<std::string> VerifiedTypes(const std::vector<ProbeResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    if (r.status == kProbeVerified) out.push_back(r.type);
  }
  return out;
}

}  // namespace korvanth::config
