// Verdict time of the exec review (default configuration, no LLM reviewer)
// for a one-line pipeline and for a long script. Two texts alternate so that
// no review reuses the parse of the one before.
#include <benchmark/benchmark.h>

#include <string>

#include "review/exec_reviewer.h"
#include "review/exec_rules.h"
#include "util/context.h"

namespace {

using korvanth::Context;
namespace review = korvanth::review;

std::string Pipeline() {
  std::string s =
      "cd /data/run1 && find . -name '*.bam' -size +1G | xargs -n1 samtools index 2>/dev/null; "
      "ls -la results/ | grep -v tmp | sort -k5 -n | tail -20 | awk '{print $5, $9}' > sizes.txt"
      " && wc -l sizes.txt && echo done";
  while (s.size() < 200) s += " ";
  return s.substr(0, 200);
}

std::string Script() {
  std::string s = "#!/bin/bash\nset -euo pipefail\nOUT=results\nmkdir -p \"$OUT\"\n";
  for (int i = 0; s.size() < 20 * 1024; ++i) {
    std::string n = std::to_string(i);
    s += "for f in data/sample" + n + "_*.fastq.gz; do\n"
         "  base=$(basename \"$f\" .fastq.gz)\n"
         "  if [ -f \"$OUT/$base.done\" ]; then echo skip \"$base\"; continue; fi\n"
         "  zcat \"$f\" | head -n 4000 | wc -l > \"$OUT/$base.count\"\n"
         "  python run.py --input \"$f\" --output \"$OUT/$base.tsv\" --threads 4\n"
         "  grep -c '^@' \"$OUT/$base.tsv\" || true\n"
         "done\n";
  }
  return s;
}

void Review(benchmark::State& state, const std::string& text) {
  auto reviewer = review::NewExecReviewer(review::DefaultExecRules(nullptr), nullptr);
  review::ReviewContext a, b;
  a.command = text;
  b.command = text + " ";
  bool flip = false;
  for (auto _ : state) {
    review::Verdict v = reviewer->Review(Context::Background(), flip ? a : b);
    benchmark::DoNotOptimize(v);
    flip = !flip;
  }
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_Pipeline200(benchmark::State& state) { Review(state, Pipeline()); }
void BM_Script20K(benchmark::State& state) { Review(state, Script()); }

BENCHMARK(BM_Pipeline200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Script20K)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
