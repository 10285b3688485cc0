/*
 * Pins the array parser, the progression overlap test, validation, the sbatch line and the
 * idempotency key to exact texts and values. Most tests walk a table, and the job cases start from
 * the small valid specification of Minimal and change what they need. Error messages are compared
 * whole, so rewording one breaks its case. Keys are checked twice, against stored literals and
 * against a Python encoder run as a child process, which therefore has to be available when the
 * tests run.
 */
#include "hpc/jobspec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "util/json.h"

namespace korvanth::hpc {
namespace {

// One accepted expression with its expected expansion. The expected cardinality has no field
// because the loop takes it from the size of indices.
struct ArrayOk {
  std::string expr;
  int64_t max;
  std::vector<int64_t> indices;
  std::string normalized;
  int64_t limit;
};

TEST(ParseHPCArrayExpression, Accepts) {
  // The normalized text keeps the written end, not the last index reached: "1-9:3" stops at 7,
  // since 10 is past 9, yet stays "1-9:3". A step of 1, leading zeros, a plus sign and blanks
  // around terms are dropped. Terms are neither sorted nor merged, so "3,1-2" expands to 3, 1, 2,
  // and two interleaved ranges are accepted because they share no index.
  const std::vector<ArrayOk> cases = {
      {"1-10:3", 100, {1, 4, 7, 10}, "1-10:3", 0},
      {"1-9:3", 100, {1, 4, 7}, "1-9:3", 0},
      {"1-5:1", 100, {1, 2, 3, 4, 5}, "1-5", 0},
      {"  3 , 1-2 %4 ", 100, {3, 1, 2}, "3,1-2", 4},
      {"007", 100, {7}, "7", 0},
      {"+5", 100, {5}, "5", 0},
      {"1-10:2,2-10:2", 100, {1, 3, 5, 7, 9, 2, 4, 6, 8, 10}, "1-10:2,2-10:2", 0},
  };
  for (const ArrayOk& c : cases) {
    auto r = ParseHPCArrayExpression(c.expr, c.max);
    // The assertion ends the test before r is dereferenced without a value. The streamed message
    // is evaluated on failure alone, so error() is not called on a success.
    ASSERT_TRUE(r.has_value()) << c.expr << ": " << r.error().message();
    EXPECT_EQ(r->indices, c.indices) << c.expr;
    EXPECT_EQ(r->cardinality, static_cast<int64_t>(c.indices.size())) << c.expr;
    EXPECT_EQ(r->normalized, c.normalized) << c.expr;
    EXPECT_EQ(r->concurrency_limit, c.limit) << c.expr;
  }
  // The maximum is inclusive: 1000 indices pass with a maximum of 1000, while the CardinalityLimit
  // test has 1001 refused.
  auto thousand = ParseHPCArrayExpression("1-1000", 1000);
  ASSERT_TRUE(thousand.has_value());
  EXPECT_EQ(thousand->cardinality, 1000);
}

TEST(ParseHPCArrayExpression, Refuses) {
  // Some messages depend on the order of the checks. "-1" is split at the dash, so it fails on an
  // empty range start and not as a negative index. "1-0" fails on the sign of its end before the
  // end is compared with the start. Blanks inside a range are not trimmed, so "1 - 5" has the
  // start "1 ". The twenty nines do not fit in int64_t and read as an invalid index.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1-5,3", "array indices overlap"},
      {"2,2", "array indices overlap"},
      {"0", "array index must be positive: 0"},
      {"-1", "invalid array range start \"\""},
      {"5-3", "array range end 3 is before start 5"},
      {"1-5:0", "array step must be positive: 0"},
      {"1 - 5", "invalid array range start \"1 \""},
      {"1-5:2:1", "invalid array range \"1-5:2:1\""},
      {"1-2-3", "invalid array range \"1-2-3\""},
      {"a", "invalid array index \"a\""},
      {"1-b", "invalid array range end \"b\""},
      {"1-5:x", "invalid array step \"x\""},
      {"1-0", "array range end must be positive: 0"},
      {"1,,2", "array expression contains an empty index or range"},
      {"%5", "array expression must not be empty before concurrency limit"},
      {"1-5%0", "array concurrency limit must be a positive integer"},
      {"1-5%2%3", "array concurrency must use one terminal %limit suffix"},
      {"", "array expression must not be empty"},
      {"   ", "array expression must not be empty"},
      {"99999999999999999999", "invalid array index \"99999999999999999999\""},
  };
  for (const auto& [expr, text] : cases) {
    auto r = ParseHPCArrayExpression(expr, 100);
    ASSERT_FALSE(r.has_value()) << expr;
    EXPECT_EQ(r.error().message(), text) << expr;
    // A malformed or overlapping expression must not carry the cardinality kind, or callers that
    // test for it would report too many indices.
    EXPECT_FALSE(r.error().Is(kErrArrayCardinalityExceeded)) << expr;
  }
  // The expression itself is valid, so the refusal can come from the zero maximum alone.
  EXPECT_EQ(ParseHPCArrayExpression("1", 0).error().message(),
            "maximum array cardinality must be positive");
}

TEST(ParseHPCArrayExpression, CardinalityLimit) {
  auto over = ParseHPCArrayExpression("1-1001", 1000);
  ASSERT_FALSE(over.has_value());
  // The text after the last colon is the message of the wrapped kind. The number before it is the
  // exact count, 1001.
  EXPECT_EQ(over.error().message(),
            "array cardinality 1001 exceeds maximum 1000: array cardinality exceeds maximum");
  EXPECT_TRUE(over.error().Is(kErrArrayCardinalityExceeded));

  // The pair test runs before the cardinality failure.
  auto overlap = ParseHPCArrayExpression("1-600,500-1000", 1000);
  // The terms hold 600 and 501 indices, 1101 in all, so the limit is exceeded as well, but the
  // overlap is the error reported.
  ASSERT_FALSE(overlap.has_value());
  EXPECT_EQ(overlap.error().message(), "array indices overlap");

  std::string many;
  // Each term counts 2^63-1 indices, so the sum leaves int64_t at the second term and the message
  // gives no exact count. With 1025 terms the expression is one past the bound of the pairwise
  // overlap test, so the cardinality error is returned although all terms are identical.
  for (int i = 0; i < 1025; ++i) many += (i ? "," : "") + std::string("1-9223372036854775807");
  auto overflow = ParseHPCArrayExpression(many, 1000);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(),
            "array cardinality exceeds maximum 1000: array cardinality exceeds maximum");
  EXPECT_TRUE(overflow.error().Is(kErrArrayCardinalityExceeded));

  std::string fewer;
  // One term fewer brings the expression back within the pairwise test, and the same repeated
  // range is now reported as an overlap.
  for (int i = 0; i < 1024; ++i) fewer += (i ? "," : "") + std::string("1-9223372036854775807");
  EXPECT_EQ(ParseHPCArrayExpression(fewer, 1000).error().message(), "array indices overlap");
}

TEST(HPCArrayIntervalsOverlap, Progressions) {
  struct Case {
    HPCArrayInterval a, b;
    bool overlap;
  };
  const int64_t big = INT64_MAX;
  // Overlapping ranges are not enough, the progressions must meet on an index: 3, 9, 15 and 5, 15
  // meet at 15, while odd and even numbers never do. The cases near INT64_MAX fail if an
  // implementation steps or multiplies past the end of the type.
  const std::vector<Case> cases = {
      {{1, 9, 2, 5}, {2, 10, 2, 5}, false},  // odd and even
      {{1, 10, 3, 4}, {4, 4, 1, 1}, true},   // 4 is in 1,4,7,10
      {{1, 10, 3, 4}, {5, 5, 1, 1}, false},
      {{3, 99, 6, 17}, {5, 95, 10, 10}, true},                 // 15 is in both
      {{1, 1, 1, 1}, {2, 2, 1, 1}, false},                     // disjoint ranges
      {{1, big - 1, 2, big / 2}, {2, big - 2, 2, 1}, false},   // huge, no overflow
      {{big - 1, big - 1, 1, 1}, {1, big, big - 2, 2}, true},  // 1 and big-1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HPCArrayIntervalsOverlap(c.a, c.b), c.overlap) << c.a.start << " " << c.b.start;
    // Overlap is symmetric, so each pair is also tried with its arguments swapped.
    EXPECT_EQ(HPCArrayIntervalsOverlap(c.b, c.a), c.overlap) << c.a.start << " " << c.b.start;
  }
}

// The base that Validate accepts: a script path and a queue given through partition. All else
// stays empty or zero, so an edit that sets queue to something other than "cpu" creates an alias
// conflict.
HPCJobSpec Minimal() {
  HPCJobSpec s;
  s.script = "run.sh";
  s.partition = "cpu";
  return s;
}

TEST(HPCJobSpec, Validate) {
  struct Case {
    std::string name;
    std::function<void(HPCJobSpec&)> edit;
    std::string error;  // empty: valid
  };
  // Each edit breaks one rule, or none when the error is empty. Aliases are compared trimmed, so "
  // gpu" and "gpu" agree. Any ".." in the work directory is refused, even inside a name such as
  // "a..b".
  const std::vector<Case> cases = {
      {"minimal", [](HPCJobSpec&) {}, ""},
      {"queue conflicts", [](HPCJobSpec& s) { s.queue = "gpu"; },
       "queue \"gpu\" conflicts with legacy partition \"cpu\""},
      {"same queue with blank",
       [](HPCJobSpec& s) {
         s.queue = " gpu";
         s.partition = "gpu";
       },
       ""},
      {"no queue", [](HPCJobSpec& s) { s.partition = "  "; }, "partition (or queue) is required"},
      {"no script", [](HPCJobSpec& s) { s.script = " "; }, "script is required"},
      {"nodes", [](HPCJobSpec& s) { s.nodes = -1; }, "nodes must be non-negative"},
      {"gpus", [](HPCJobSpec& s) { s.gpus = -1; }, "gpus must be non-negative"},
      {"walltime", [](HPCJobSpec& s) { s.walltime_minutes = -1; },
       "walltime_minutes must be non-negative"},
      {"tasks untested", [](HPCJobSpec& s) { s.ntasks_per_node = -3; }, ""},
      {"traversal", [](HPCJobSpec& s) { s.work_dir = "/data/a..b"; },
       "path traversal not allowed: /data/a..b"},
      {"sentinel",
       [](HPCJobSpec& s) {
         s.script_inline = true;
         s.script = "a\n---\nb";
       },
       "script content must not contain the reserved sentinel \"\\n---\\n\" on a line by "
       "itself; remove or reformat it"},
      {"marker at end",
       [](HPCJobSpec& s) {
         // The reserved marker gets a different message for each position: the whole script, its
         // first line, its last line or a line between. These rules apply to inline content, so
         // the same text is accepted when script_inline is false.
         s.script_inline = true;
         s.script = "echo hi\n__SGE_EOF__";
       },
       "inline script must not end with reserved heredoc marker \"__SGE_EOF__\""},
      {"marker equal",
       [](HPCJobSpec& s) {
         s.script_inline = true;
         s.script = "__LSF_EOF__";
       },
       "inline script must not equal reserved heredoc marker \"__LSF_EOF__\""},
      {"marker first",
       [](HPCJobSpec& s) {
         s.script_inline = true;
         s.script = "__LSF_EOF__\nls";
       },
       "inline script must not start with reserved heredoc marker \"__LSF_EOF__\""},
      {"marker line",
       [](HPCJobSpec& s) {
         s.script_inline = true;
         s.script = "ls\n__SGE_EOF__\nls";
       },
       "inline script must not contain reserved heredoc marker \"__SGE_EOF__\" on its own line"},
      {"path script keeps marker", [](HPCJobSpec& s) { s.script = "echo hi\n__SGE_EOF__"; }, ""},
      {"env key",
       [](HPCJobSpec& s) {
         s.environment = {{"1A", "x"}};
       },
       "invalid environment key \"1A\": keys must start with a letter or underscore and contain "
       "only letters, digits, or underscores"},
      {"module empty",
       [](HPCJobSpec& s) {
         // The valid first entry shows that the check goes on through the list, and that a blank
         // name counts as empty. The next case shows that a name is trimmed before it is quoted in
         // the message.
         s.modules = {"gcc", " "};
       },
       "module name must not be empty"},
      {"module meta", [](HPCJobSpec& s) { s.modules = {" gcc;rm "}; },
       "invalid module name \"gcc;rm\": module names must not contain shell metacharacters or "
       "whitespace"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    HPCJobSpec s = Minimal();
    c.edit(s);
    Status st = s.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  EXPECT_EQ(Validate(nullptr).error().message(), "job spec is required");
  EXPECT_EQ(EffectiveQueue(nullptr), "");
  EXPECT_EQ(EffectiveSchedulerType(nullptr, "sge"), "sge");
  HPCJobSpec q = Minimal();
  // The partition is still "cpu": EffectiveQueue prefers the trimmed queue and does not report the
  // conflict, which is left to validation.
  q.queue = " gpu ";
  EXPECT_EQ(q.EffectiveQueue(), "gpu");
  q.scheduler_type = "SLURM";
  EXPECT_EQ(q.EffectiveSchedulerType("pbs"), "SLURM");
}

TEST(HPCJobSpec, BuildSbatchCommand) {
  HPCJobSpec s = Minimal();
  // Zero counts and empty strings produce no option, and the default directory stands in for the
  // empty work_dir.
  EXPECT_EQ(s.BuildSbatchCommand("/w"), "sbatch --partition=cpu --chdir=/w run.sh");
  s.nodes = 2;
  s.gpus = 1;
  s.gpu_type = "a100";
  s.memory = "8G";
  // 125 minutes are two hours and five minutes, written 2:05:00.
  s.walltime_minutes = 125;
  s.job_name = "my job";
  s.work_dir = "/data";
  s.array = "1-3";
  // Extra arguments have to come before the script, since sbatch hands whatever follows a script
  // path to the script itself.
  s.extra_args = {"--exclusive"};
  s.script_inline = true;
  s.script = "echo hi";
  EXPECT_EQ(s.BuildSbatchCommand("/w"),
            "sbatch --partition=cpu --nodes=2 --gres=gpu:a100:1 --mem=8G --time=2:05:00 "
            "--job-name='my job' --chdir=/data --array=1-3 --exclusive --wrap='echo hi'");
  // The builder does not validate. The partition option and the script are written even when
  // empty, as '', so the words of the command stay in place, while --chdir disappears when both
  // directories are empty.
  HPCJobSpec empty;
  EXPECT_EQ(empty.BuildSbatchCommand(""), "sbatch --partition='' ''");
}

// Every field, for the independent encoder.
nlohmann::json CaseJSON(const HPCJobSpec& s) {
  // Empty fields and runtime_options are included, and nlohmann::json sorts its keys, so this
  // input reveals neither the field order nor which fields are left out. A field added to
  // HPCJobSpec must be added here too, or the Python side cannot take it into account.
  return {{"script", s.script},
          {"script_inline", s.script_inline},
          {"partition", s.partition},
          {"queue", s.queue},
          {"scheduler_type", s.scheduler_type},
          {"nodes", s.nodes},
          {"ntasks_per_node", s.ntasks_per_node},
          {"cpus_per_task", s.cpus_per_task},
          {"gpus", s.gpus},
          {"gpu_type", s.gpu_type},
          {"memory", s.memory},
          {"walltime_minutes", s.walltime_minutes},
          {"job_name", s.job_name},
          {"output_path", s.output_path},
          {"error_path", s.error_path},
          {"work_dir", s.work_dir},
          {"environment", s.environment},
          {"modules", s.modules},
          {"dependency", s.dependency},
          {"array", s.array},
          {"qos", s.qos},
          {"account", s.account},
          {"extra_args", s.extra_args},
          {"native_options", s.native_options},
          {"runtime_options", s.runtime_options}};
}

// Returns one key per case, in order, by feeding the cases to the script on standard input. If the
// process cannot be started the result is empty, which the caller's size check catches.
std::vector<std::string> PythonKeys(const nlohmann::json& cases) {
  std::string script = KV_TEST_DATA_DIR "/idempotency_key.py";
  // mkstemp writes the generated name into this buffer, so it must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kv_review_keys_XXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the child process reads it.
  std::ofstream(tmpl) << cases.dump();
  std::string cmd = "python3 " + script + " < " + tmpl;
  std::vector<std::string> keys;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[128];
    while (fgets(line, sizeof line, p)) keys.emplace_back(line, strnlen(line, 32));
    EXPECT_EQ(pclose(p), 0);
  }
  std::remove(tmpl);
  return keys;
}

TEST(HPCJobSpec, IdempotencyKey) {
  HPCJobSpec minimal = Minimal();
  // Shows the bytes that are hashed: fields in declaration order, no blanks, false and empty
  // fields left out, but runtime_options present even as an empty object.
  EXPECT_EQ(EncodeJSON(nlohmann::ordered_json{
                {"spec", minimal.ToJSON()}, {"runtime_options", nlohmann::ordered_json::object()}}),
            R"({"spec":{"script":"run.sh","partition":"cpu"},"runtime_options":{}})");

  HPCJobSpec html = Minimal();
  html.script_inline = true;
  // JSON encoders differ on whether they escape these characters, as they do for the two Unicode
  // separators below. Either choice is valid JSON but gives another hash.
  html.script = "a <b> && c";
  HPCJobSpec separators = Minimal();
  separators.job_name = "line\u2028para\u2029end";
  HPCJobSpec env_ab = Minimal();
  env_ab.environment["B"] = "2";
  env_ab.environment["A"] = "1";
  env_ab.native_options = {{"z", "1"}, {"a", "2"}};
  // Same content as env_ab, inserted in the opposite order. std::map iterates by key, so insertion
  // order must not reach the hash.
  HPCJobSpec env_ba = Minimal();
  env_ba.native_options = {{"a", "2"}, {"z", "1"}};
  env_ba.environment["A"] = "1";
  env_ba.environment["B"] = "2";
  HPCJobSpec runtime = Minimal();
  runtime.runtime_options = {{"memory_limit_mode", "per_cpu"}};
  // Sets the fields that the other cases leave empty. script_inline is covered by html,
  // environment and native_options by env_ab, runtime_options by runtime.
  HPCJobSpec full = Minimal();
  full.queue = "cpu";
  full.scheduler_type = "slurm";
  full.nodes = 2;
  full.ntasks_per_node = 4;
  full.cpus_per_task = 8;
  full.gpus = 1;
  full.gpu_type = "a100";
  full.memory = "16G";
  full.walltime_minutes = 90;
  full.job_name = "align";
  full.output_path = "out.log";
  full.error_path = "err.log";
  full.work_dir = "/data/run";
  full.modules = {"samtools/1.17", "bwa"};
  full.dependency = "afterok:1";
  full.array = "1-4%2";
  full.qos = "normal";
  full.account = "lab";
  full.extra_args = {"--exclusive", "--mail-type=END"};

  // A null pointer stands for the absent specification, which has a key of its own. A changed
  // literal here means that keys already held in run records no longer match.
  const std::vector<std::pair<const HPCJobSpec*, std::string>> golden = {
      {&minimal, "ddfad2cb32a6e351c60fb4e361a766ea"},
      {&html, "1db7424d1db895047c00bd3fb5c70cad"},
      {&separators, "c246429593d7b8a63abba2e8d8bb181e"},
      {&env_ab, "7dc3ca2787f938d1a5eb410c52a797ec"},
      {&runtime, "301b1199fd40f3d088006d75f1137161"},
      {&full, "41c7fa1da4a782f4741cba6f4e6cdd80"},
      {nullptr, "b0cc49ad19f66abf410da6b01671314f"}};
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& [spec, key] : golden) {
    cases.push_back(spec ? CaseJSON(*spec) : nlohmann::json(nullptr));
  }
  std::vector<std::string> python = PythonKeys(cases);
  // Must stop the test on a mismatch, because the loop indexes python by the position in golden.
  ASSERT_EQ(python.size(), golden.size());
  for (size_t i = 0; i < golden.size(); ++i) {
    std::string key = IdempotencyKey(golden[i].first);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key, python[i]) << "case " << i;
    // The literal catches a change made to both encoders at once, which the comparison with Python
    // would let through.
    EXPECT_EQ(key, golden[i].second) << "case " << i;
  }
  EXPECT_EQ(env_ab.IdempotencyKey(), env_ba.IdempotencyKey());
  // The two differ in runtime_options alone, which ToJSON leaves out, so the key has to add them
  // itself.
  EXPECT_NE(minimal.IdempotencyKey(), runtime.IdempotencyKey());

  // Each invalid UTF-8 byte is written as the escape \ufffd, as Go writes it.
  HPCJobSpec invalid = Minimal();
  // This case cannot join the golden table, because dump() in PythonKeys throws on invalid UTF-8.
  invalid.job_name = "a\xff";
  EXPECT_EQ(EncodeJSON(invalid.ToJSON()),
            R"({"script":"run.sh","partition":"cpu","job_name":"a\ufffd"})");
  EXPECT_EQ(invalid.IdempotencyKey(), "9a95dcdace6a6926f13eba5e51ea8bb9");
}

}  // namespace
}  // namespace korvanth::hpc
