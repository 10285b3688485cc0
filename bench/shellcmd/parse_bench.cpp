// Parse time of a typical command line and of a 20 KB script.

#include <benchmark/benchmark.h>

#include <string>

#include "shellcmd/commands.h"
#include "shellcmd/parser.h"
#include "shellcmd/printer.h"

namespace {

// About 200 characters: a pipeline with quoting, a substitution and redirections.
const std::string kLine =
    "cd /data/run42 && bwa mem -t 8 -R '@RG\\tID:s1\\tSM:s1' ref.fa \"${SAMPLE}_R1.fq.gz\" "
    "\"${SAMPLE}_R2.fq.gz\" 2>bwa.log | samtools sort -@ 4 -o \"$(basename \"$SAMPLE\").bam\" - "
    "&& samtools index out.bam";

// A script block of the common constructs; repeated to 20 KB.
const char kBlock[] = R"(# align one sample
align_sample() {
  local sample=$1 threads=${2:-8}
  if [[ ! -f "${sample}_R1.fq.gz" ]]; then
    echo "missing reads for $sample" >&2
    return 1
  fi
  bwa mem -t "$threads" ref.fa "${sample}_R1.fq.gz" "${sample}_R2.fq.gz" \
    | samtools sort -@ "$threads" -o "$sample.bam" -
  samtools index "$sample.bam"
}
for s in $(cut -f1 samples.tsv); do
  case $s in
    ctrl*) echo "control $s" ;;
    *) align_sample "$s" 16 || exit 1 ;;
  esac
done
while IFS=$'\t' read -r chrom start end; do
  (( n++ ))
  echo "$chrom:$start-$end"
done < regions.bed
cat <<END > summary.txt
samples: $(wc -l < samples.tsv)
date: `date +%F`
END
)";

// Appends whole copies of kBlock, so no construct or here-document is cut in the middle. kBlock
// ends in a newline, which keeps each END alone on its line and starts the next copy on a fresh
// one.
std::string Script() {
  // The size is tested before each append, so the result is at least 20480 bytes and may pass that
  // by less than one block: at 20479 bytes another full copy still goes in.
  std::string s;
  while (s.size() < 20 * 1024) s += kBlock;
  return s;
}

void BM_ParseLine(benchmark::State& state) {
  for (auto _ : state) {
    // The result is local to the loop body, so its destruction is timed along with the parse.
    auto tree = korvanth::shellcmd::Parse(kLine);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_ParseLine);

// Takes the same input as BM_ParseLine, so the two rates compare directly.
void BM_ParseCommandsLine(benchmark::State& state) {
  for (auto _ : state) {
    auto cmds = korvanth::shellcmd::ParseCommands(kLine);
    benchmark::DoNotOptimize(cmds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_ParseCommandsLine);

void BM_ParseScript20K(benchmark::State& state) {
  // Built once before the loop, which keeps the string's assembly out of the timing.
  const std::string script = Script();
  for (auto _ : state) {
    auto tree = korvanth::shellcmd::Parse(script);
    benchmark::DoNotOptimize(tree);
  }
  // Uses the script's real length, not the nominal 20 KB, so the overshoot does not skew the rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_ParseScript20K);

void BM_PrintScript20K(benchmark::State& state) {
  // Parsed once up front, so the loop times only printing from the same tree.
  auto tree = korvanth::shellcmd::Parse(Script());
  for (auto _ : state) {
    std::string text = korvanth::shellcmd::Print(*tree);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PrintScript20K);

}  // namespace

BENCHMARK_MAIN();
