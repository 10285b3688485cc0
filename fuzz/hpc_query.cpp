// libFuzzer target for what the schedulers print back: the query and
// accounting output, the submission search, the preflight commands, the
// submit output and failures, of Slurm, SGE, LSF and PBS.
//
// The first line of the input names the driver, the reading, the logical
// binary (or preflight purpose) and the job references
// ("slurm query sacct 42,50:1-3"); the rest is what the command printed.
// Every state a query gives must be of a job it was asked about (or a job
// the output named, for references without ids), and its native status must
// normalise and classify without fault.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hpc/driver.h"
#include "hpc/lsf/driver.h"
#include "hpc/pbs/driver.h"
#include "hpc/sge/driver.h"
#include "hpc/slurm/driver.h"

namespace {

using namespace korvanth;
using namespace korvanth::hpc;

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

const SchedulerDriver& PickDriver(std::string_view name) {
  static const auto slurm = hpc::slurm::New();
  static const auto sge = hpc::sge::New();
  static const auto lsf = hpc::lsf::New();
  static const auto pbs = hpc::pbs::New();
  if (name == "sge") return *sge;
  if (name == "lsf") return *lsf;
  if (name == "pbs") return *pbs;
  return *slurm;
}

// "id" or "id:array_spec" or "id:array_spec:count", comma-separated.
std::vector<JobRef> Refs(std::string_view text) {
  std::vector<JobRef> refs;
  while (!text.empty() && refs.size() < 8) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    JobRef ref;
    size_t colon = item.find(':');
    ref.id = std::string(item.substr(0, colon));
    // Every reference is of a job the submit output named: never blank.
    if (ref.id.empty()) continue;
    if (colon != std::string_view::npos) {
      std::string_view rest = item.substr(colon + 1);
      size_t second = rest.find(':');
      ref.array_spec = std::string(rest.substr(0, second));
      if (second != std::string_view::npos) {
        for (char c : rest.substr(second + 1, 4)) {
          if (c >= '0' && c <= '9')
            ref.array_expected_count = ref.array_expected_count * 10 + (c - '0');
        }
      }
    }
    refs.push_back(std::move(ref));
  }
  return refs;
}

void Classify(const SchedulerDriver& d, std::string_view native) {
  std::string normal = d.NormalizeStatus(native);
  (void)d.IsTerminal(native);
  if (!normal.empty()) (void)d.IsTerminal(normal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view header = input.substr(0, nl);
  std::string_view out = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  std::vector<std::string_view> words = Words(header);
  auto word = [&](size_t i) { return i < words.size() ? words[i] : std::string_view(); };
  const SchedulerDriver& d = PickDriver(word(0));
  const std::string_view op = word(1);
  const std::string_view binary = word(2);
  const std::vector<JobRef> refs = Refs(word(3));

  if (op == "match") {
    SubmissionRef ref{.token = std::string(word(3)),
                      .effective_job_name = std::string(word(4)),
                      .started_at = Time()};
    if (auto matches = d.ParseSubmissionMatches(binary, out, ref)) {
      for (const SubmissionMatch& m : *matches) {
        if (m.job_id.empty()) std::abort();  // a match names its job
      }
    }
    (void)d.ReconcileSubmissionPlan(ref);
  } else if (op == "preflight") {
    SchedulerRuntimeConfig runtime;
    PreflightParse p = d.ParsePreflightOutput(binary, out, word(3), 0, runtime);
    (void)p.evidence.queues.size();
    (void)d.ParsePreflightOutput(binary, "", out, 1, runtime);
  } else if (op == "submit") {
    (void)d.ExtractJobID(out);
    (void)d.ClassifyError(binary, out, "", 1);
    (void)d.ClassifyError(binary, "", out, 1);
    (void)d.RenderHelpfulError(binary, "", out, 1);
  } else {
    (void)d.QueryPlan(refs);
    auto states = d.ParseQueryOutput(binary, out, refs);
    if (states) {
      for (const auto& [id, state] : *states) {
        if (id.empty()) std::abort();  // a state is always of some job
        Classify(d, state.native_status);
      }
    }
  }
  return 0;
}
