// Verdict time of the exec review (default configuration, no LLM reviewer)
// for a one-line pipeline and for a long script, beside the time to parse
// the same texts into commands. Every iteration takes the next of 64
// distinct texts, so no review can reuse anything of the one before. At the
// end each review's time is printed as a multiple of its parse's. On a busy
// machine --benchmark_repetitions=10 --benchmark_enable_random_interleaving
// gives steadier ratios: the fastest repetition of each is compared.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "review/exec_reviewer.h"
#include "review/exec_rules.h"
#include "shellcmd/commands.h"
#include "util/context.h"

namespace {

using korvanth::Context;
namespace review = korvanth::review;

constexpr int kVariants = 64;

// 200 characters of allowed commands; variant n names other files.
std::string Pipeline(int n) {
  std::string d = std::to_string(n);
  std::string s = "cd /data/run" + d +
                  " && find . -name '*.bam' | xargs -n 1 md5sum "
                  "2>/dev/null; ls -la results" +
                  d +
                  "/ | grep -v tmp | sort -k5 -n | tail -20 | "
                  "awk '{print $5, $9}' > sizes" +
                  d + ".txt && wc -l sizes.txt";
  s += " && echo " + std::string(200 - 9 - s.size(), 'x');  // 200 characters
  return s;
}

std::string Script(int n) {
  std::string s =
      "#!/bin/bash\nset -euo pipefail\nOUT=results" + std::to_string(n) + "\nmkdir -p \"$OUT\"\n";
  for (int i = 0; s.size() < 20 * 1024; ++i) {
    std::string k = std::to_string(i);
    s += "for f in data/sample" + k +
         "_*.fastq.gz; do\n"
         "  base=${f##*/}; base=${base%.fastq.gz}\n"
         "  if [ -f \"$OUT/$base.done\" ]; then echo skip \"$base\"; fi\n"
         "  zcat \"$f\" | head -n 4000 | wc -l > \"$OUT/$base.count\"\n"
         "  python run.py --input \"$f\" --output \"$OUT/$base.tsv\" --threads 4\n"
         "  grep -c '^@' \"$OUT/$base.tsv\" || true\n"
         "done\n";
  }
  return s;
}

std::vector<std::string> Texts(std::string (*make)(int)) {
  std::vector<std::string> out;
  for (int i = 0; i < kVariants; ++i) out.push_back(make(i));
  return out;
}

void Review(benchmark::State& state, const std::vector<std::string>& texts) {
  auto reviewer = review::NewExecReviewer(review::DefaultExecRules(nullptr), nullptr);
  std::vector<review::ReviewContext> contexts(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    contexts[i].command = texts[i];
    contexts[i].workdir = "/data";  // the texts write inside it
    contexts[i].home_dir = "/home/u";
  }
  size_t next = 0;
  std::string decision;
  for (auto _ : state) {
    review::Verdict v = reviewer->Review(Context::Background(), contexts[next]);
    decision = korvanth::sandbox::DecisionText(v.decision);
    benchmark::DoNotOptimize(v);
    next = (next + 1) % contexts.size();
  }
  // The texts are allowed, so a review goes through every rule.
  state.SetLabel(std::to_string(texts[0].size()) + " bytes, " + decision);
}

void Parse(benchmark::State& state, const std::vector<std::string>& texts) {
  size_t next = 0;
  for (auto _ : state) {
    auto commands = korvanth::shellcmd::ParseCommands(texts[next]);
    benchmark::DoNotOptimize(commands);
    next = (next + 1) % texts.size();
  }
  state.SetLabel(std::to_string(texts[0].size()) + " bytes");
}

void BM_ReviewPipeline200(benchmark::State& state) { Review(state, Texts(Pipeline)); }
void BM_ParseCommandsPipeline200(benchmark::State& state) { Parse(state, Texts(Pipeline)); }
void BM_ReviewScript20K(benchmark::State& state) { Review(state, Texts(Script)); }
void BM_ParseCommandsScript20K(benchmark::State& state) { Parse(state, Texts(Script)); }

BENCHMARK(BM_ReviewPipeline200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseCommandsPipeline200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReviewScript20K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseCommandsScript20K)->Unit(benchmark::kMicrosecond);

// The console output, then the review/parse ratio of each text kind whose
// two benchmarks both ran.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // With repetitions, the fastest of each: the one least disturbed by
      // other work on the machine.
      auto [it, fresh] = cpu_us_.try_emplace(r.run_name.function_name, r.GetAdjustedCPUTime());
      if (!fresh) it->second = std::min(it->second, r.GetAdjustedCPUTime());
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* kind : {"Pipeline200", "Script20K"}) {
      auto review = cpu_us_.find(std::string("BM_Review") + kind);
      auto parse = cpu_us_.find(std::string("BM_ParseCommands") + kind);
      if (review == cpu_us_.end() || parse == cpu_us_.end() || parse->second <= 0) continue;
      std::printf("review/parse %-12s %8.2f us / %8.2f us = %.2fx\n", kind, review->second,
                  parse->second, review->second / parse->second);
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> cpu_us_;  // in the benchmarks' unit (microseconds)
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
