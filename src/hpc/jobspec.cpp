/*
 * Checks a job spec, turns it into JSON, a stable key and an sbatch command line, and parses array
 * expressions into explicit indices. Validation and command building are separate steps:
 * BuildSbatchCommand quotes its values but does not call Validate. The key is a hash of the JSON,
 * so what ToJSON writes, and in which order, decides which jobs count as the same. Array parsing
 * bounds the number of indices before it expands them, so a huge range costs no memory.
 */
#include "hpc/jobspec.h"

#include <charconv>
#include <unordered_set>

#include "env/injection.h"
#include "hpc/drivertext.h"
#include "shellcmd/quote.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/sha256.h"
#include "util/text.h"

namespace korvanth::hpc {
namespace {

// Blanks are in the set, so a module name is always one word. Slash, dot and hyphen are not, so a
// name such as "gcc/12.1" passes.
constexpr std::string_view kShellMeta = " \t\n'\"\\$;&|<>*?()[]{}#`";
// The pair test grows with the square of the terms: 1024 of them make 1024*1023/2 = 523776 pairs.
constexpr size_t kMaxPairTestTerms = 1024;

// Accepts ASCII letters, digits and underscore, with no digit in front. The ranges are spelled out
// so that the result does not depend on the locale.
bool ValidEnvKey(std::string_view key) {
  if (key.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(key[0])) return false;
  for (char c : key) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A marker does harm only as a full line, so the four tests cover each place a line can stand: the
// whole script, its first line, one in the middle and an unterminated last one. A marker within a
// longer line is accepted.
Status ValidateInlineScriptSafety(std::string_view script) {
  for (std::string_view marker : kReservedHeredocMarkers) {
    const std::string m(marker);
    if (script == marker) {
      return Fail(fmt::format("inline script must not equal reserved heredoc marker {}", Quote(m)));
    }
    if (script.starts_with(m + "\n")) {
      return Fail(
          fmt::format("inline script must not start with reserved heredoc marker {}", Quote(m)));
    }
    if (script.find("\n" + m + "\n") != std::string_view::npos) {
      return Fail(fmt::format(
          "inline script must not contain reserved heredoc marker {} on its own line", Quote(m)));
    }
    if (script.ends_with("\n" + m)) {
      return Fail(
          fmt::format("inline script must not end with reserved heredoc marker {}", Quote(m)));
    }
  }
  return {};
}

// The cut comes before the hex encoding, so 16 bytes of digest become 32 characters.
std::string Sha256Prefix16Hex(std::string_view data) {
  return HexLower(util::Sha256(data).substr(0, 16));
}

// A decimal integer with an optional sign, as a whole text.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  // The sign is taken off by hand because from_chars accepts no sign for an unsigned type. The
  // digit loop below then refuses a second one, as in "+-5".
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse as unsigned so that the most negative value is representable.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Only digits are left at this point, so a failure means the number does not fit 64 bits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative side reaches one further than the positive: a magnitude of 2^63 is allowed here
    // and becomes INT64_MIN. The subtraction is done unsigned, where wrapping is defined; negating
    // a signed value would overflow for that number.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// 128 bits hold the products of two 64-bit values that the overlap test needs. __extension__ keeps
// pedantic builds from warning about the type.
__extension__ typedef __int128 Int128;

// Returns g = gcd(a, b) and sets x and y so that a*x + b*y = g. Each round keeps old_r = a*old_s +
// b*old_t true, so the coefficients are ready when the remainder reaches 0. For 6 and 4 it returns
// 2 with x = 1 and y = -1. Either coefficient may be negative, which the caller has to allow for.
Int128 ExtendedGcd(Int128 a, Int128 b, Int128& x, Int128& y) {
  Int128 old_r = a, r = b, old_s = 1, s = 0, old_t = 0, t = 1;
  while (r != 0) {
    Int128 q = old_r / r;
    Int128 tmp = old_r - q * r;
    old_r = r;
    r = tmp;
    tmp = old_s - q * s;
    old_s = s;
    s = tmp;
    tmp = old_t - q * t;
    old_t = t;
    t = tmp;
  }
  x = old_s;
  y = old_t;
  return old_r;
}

// A parsed term in two forms: numbers for counting and overlap tests, and text for the normalized
// expression.
struct Term {
  HPCArrayInterval interval;
  std::string canonical;
};

// Reads "n", "a-b" or "a-b:step", all of them at least 1. Blanks around the term are dropped but
// not those inside, so "1 - 5" is refused by ParseInt. The text is rebuilt from the numbers, which
// turns "007" into "7".
Result<Term> ParseTerm(std::string_view raw) {
  // The trimmed copy needs a name of its own, since the views taken below point into it.
  const std::string term_text = TrimSpace(raw);
  std::string_view term = term_text;
  if (term.empty()) return Fail("array expression contains an empty index or range");
  const std::string quoted = Quote(term);
  std::vector<std::string_view> parts = Split(term, '-');
  if (parts.size() == 1) {
    std::optional<int64_t> idx = ParseInt(term);
    if (!idx) return Fail(fmt::format("invalid array index {}", quoted));
    if (*idx < 1) return Fail(fmt::format("array index must be positive: {}", *idx));
    return Term{{*idx, *idx, 1, 1}, std::to_string(*idx)};
  }
  if (parts.size() > 2) return Fail(fmt::format("invalid array range {}", quoted));
  std::optional<int64_t> start = ParseInt(parts[0]);
  if (!start) return Fail(fmt::format("invalid array range start {}", Quote(parts[0])));
  if (*start < 1) return Fail(fmt::format("array range start must be positive: {}", *start));
  std::vector<std::string_view> pieces = Split(parts[1], ':');
  if (pieces.size() > 2) return Fail(fmt::format("invalid array range {}", quoted));
  std::optional<int64_t> end = ParseInt(pieces[0]);
  if (!end) return Fail(fmt::format("invalid array range end {}", Quote(pieces[0])));
  if (*end < 1) return Fail(fmt::format("array range end must be positive: {}", *end));
  if (*end < *start)
    return Fail(fmt::format("array range end {} is before start {}", *end, *start));
  int64_t step = 1;
  if (pieces.size() == 2) {
    std::optional<int64_t> st = ParseInt(pieces[1]);
    if (!st) return Fail(fmt::format("invalid array step {}", Quote(pieces[1])));
    if (*st < 1) return Fail(fmt::format("array step must be positive: {}", *st));
    step = *st;
  }
  HPCArrayInterval iv;
  iv.start = *start;
  iv.step = step;
  // For 1-10:4 this gives 9/4+1 = 3 indices, and the last is 10 - 9%4 = 9: that is 1, 5 and 9.
  // Both ends are at least 1, so neither the difference nor the added 1 can overflow.
  iv.count = (*end - *start) / step + 1;
  iv.last = *end - (*end - *start) % step;
  // The end is kept as written, not moved back to the last index: 1-10:4 stays "1-10:4". A step of
  // 1 is dropped, so "1-5:1" and "1-5" read the same.
  std::string canonical = std::to_string(*start) + "-" + std::to_string(*end);
  if (step != 1) canonical += ":" + std::to_string(step);
  return Term{iv, std::move(canonical)};
}

// Attaches the cardinality error as a cause, so a caller can recognize it without matching the
// message text.
Error CardinalityError(std::string text) {
  return Error::WithCauses(std::move(text), {Error(kErrArrayCardinalityExceeded)});
}

}  // namespace

// queue wins over partition. A queue of blanks only counts as unset and falls through.
std::string HPCJobSpec::EffectiveQueue() const {
  std::string q = TrimSpace(queue);
  return q.empty() ? TrimSpace(partition) : q;
}

std::string HPCJobSpec::EffectiveSchedulerType(std::string_view fallback) const {
  return scheduler_type.empty() ? std::string(fallback) : scheduler_type;
}

// Both names may be set as long as they agree after trimming.
Status HPCJobSpec::ValidateQueueAliases() const {
  std::string q = TrimSpace(queue);
  std::string p = TrimSpace(partition);
  if (!q.empty() && !p.empty() && q != p) {
    return Fail(fmt::format("queue {} conflicts with legacy partition {}", Quote(q), Quote(p)));
  }
  return {};
}

// Stops at the first problem found. Zero passes for the counts because it means "not set" to
// ToJSON and BuildSbatchCommand alike.
Status HPCJobSpec::Validate() const {
  KV_RETURN_IF_ERROR(ValidateQueueAliases());
  if (TrimSpace(partition).empty() && TrimSpace(queue).empty()) {
    return Fail("partition (or queue) is required");
  }
  if (TrimSpace(script).empty()) return Fail("script is required");
  if (nodes < 0) return Fail("nodes must be non-negative");
  if (gpus < 0) return Fail("gpus must be non-negative");
  if (walltime_minutes < 0) return Fail("walltime_minutes must be non-negative");
  for (const std::string* path : {&output_path, &error_path, &work_dir}) {
    // Matches the two dots anywhere, not only as a path component, so a name like "run..1" is
    // refused as well.
    if (path->find("..") != std::string::npos) {
      return Fail(fmt::format("path traversal not allowed: {}", *path));
    }
  }
  // Without script_inline the script field goes to sbatch as a bare argument rather than as text,
  // so these content checks do not apply to it.
  if (script_inline) {
    if (script.find("\n---\n") != std::string::npos) {
      return Fail(
          "script content must not contain the reserved sentinel \"\\n---\\n\" on a line by "
          "itself; remove or reformat it");
    }
    KV_RETURN_IF_ERROR(ValidateInlineScriptSafety(script));
  }
  for (const auto& [key, value] : environment) {
    if (!ValidEnvKey(key)) {
      return Fail(fmt::format(
          "invalid environment key {}: keys must start with a letter or underscore and contain "
          "only letters, digits, or underscores",
          Quote(key)));
    }
    // The job's programs would load or run what such a variable names, which
    // no review of the script saw.
    if (env::IsCodeInjectingVariable(key)) {
      return Fail(fmt::format(
          "environment key {} is not accepted: it changes what the job's programs load or run; "
          "set it inside the job script, where it is reviewed",
          Quote(key)));
    }
  }
  for (const std::string& module : modules) {
    // Trimming serves the check alone; the stored name keeps its outer blanks. Inner blanks are
    // refused through kShellMeta.
    std::string name = TrimSpace(module);
    if (name.empty()) return Fail("module name must not be empty");
    if (name.find_first_of(kShellMeta) != std::string::npos) {
      return Fail(fmt::format(
          "invalid module name {}: module names must not contain shell metacharacters or "
          "whitespace",
          Quote(name)));
    }
  }
  return {};
}

// The key order is the order of the calls below, and IdempotencyKey hashes the result. Renaming,
// reordering or newly writing a key therefore changes the keys of specs that hold it.
// runtime_options is not written here.
nlohmann::ordered_json HPCJobSpec::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Unset values leave no key behind, so a new optional field does not alter the hash of specs
  // that do not use it.
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto num = [&j](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  auto map = [&j](const char* key, const std::map<std::string, std::string>& m) {
    if (m.empty()) return;
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m) o[k] = v;  // std::map iterates in byte order
    j[key] = std::move(o);
  };
  auto list = [&j](const char* key, const std::vector<std::string>& l) {
    if (!l.empty()) j[key] = l;
  };
  // script and partition are written even when empty, unlike the optional fields.
  j["script"] = script;
  if (script_inline) j["script_inline"] = true;
  j["partition"] = partition;
  text("queue", queue);
  text("scheduler_type", scheduler_type);
  num("nodes", nodes);
  num("ntasks_per_node", ntasks_per_node);
  num("cpus_per_task", cpus_per_task);
  num("gpus", gpus);
  text("gpu_type", gpu_type);
  text("memory", memory);
  num("walltime_minutes", walltime_minutes);
  text("job_name", job_name);
  text("output_path", output_path);
  text("error_path", error_path);
  text("work_dir", work_dir);
  map("environment", environment);
  list("modules", modules);
  text("dependency", dependency);
  text("array", array);
  text("qos", qos);
  text("account", account);
  list("extra_args", extra_args);
  map("native_options", native_options);
  return j;
}

std::string HPCJobSpec::IdempotencyKey() const { return hpc::IdempotencyKey(this); }

// Each free-text value passes through QuoteArg, so it reaches sbatch as one shell word. Counts
// that are zero or negative and empty texts add no option.
std::string HPCJobSpec::BuildSbatchCommand(std::string_view default_work_dir) const {
  std::vector<std::string> t = {"sbatch", "--partition=" + shellcmd::QuoteArg(partition)};
  auto text = [&t](std::string_view flag, const std::string& v) {
    if (!v.empty()) t.push_back(std::string(flag) + shellcmd::QuoteArg(v));
  };
  if (nodes > 0) t.push_back(fmt::format("--nodes={}", nodes));
  if (ntasks_per_node > 0) t.push_back(fmt::format("--ntasks-per-node={}", ntasks_per_node));
  if (cpus_per_task > 0) t.push_back(fmt::format("--cpus-per-task={}", cpus_per_task));
  if (gpus > 0) {
    t.push_back(gpu_type.empty()
                    ? fmt::format("--gres=gpu:{}", gpus)
                    : fmt::format("--gres=gpu:{}:{}", shellcmd::QuoteArg(gpu_type), gpus));
  }
  text("--mem=", memory);
  if (walltime_minutes > 0) {
    // Hours are not split into days: 90 minutes become 1:30:00 and 2880 become 48:00:00.
    t.push_back(fmt::format("--time={}:{:02}:00", walltime_minutes / 60, walltime_minutes % 60));
  }
  text("--job-name=", job_name);
  text("--output=", output_path);
  text("--error=", error_path);
  // The default directory stands in only when the spec names none; if both are empty the option is
  // left out.
  text("--chdir=", work_dir.empty() ? std::string(default_work_dir) : work_dir);
  text("--dependency=", dependency);
  text("--array=", array);
  text("--qos=", qos);
  text("--account=", account);
  // These must come before the script, as sbatch hands whatever follows the script name to the
  // script as its arguments.
  for (const std::string& a : extra_args) t.push_back(shellcmd::QuoteArg(a));
  t.push_back(script_inline ? "--wrap=" + shellcmd::QuoteArg(script) : shellcmd::QuoteArg(script));
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i > 0) out += ' ';
    out += t[i];
  }
  return out;
}

// This and the free functions below accept a null spec: the getters answer with an empty text or
// the fallback, the validators with an error.
std::string EffectiveQueue(const HPCJobSpec* spec) { return spec ? spec->EffectiveQueue() : ""; }

std::string EffectiveSchedulerType(const HPCJobSpec* spec, std::string_view fallback) {
  return spec ? spec->EffectiveSchedulerType(fallback) : std::string(fallback);
}

Status ValidateQueueAliases(const HPCJobSpec* spec) {
  if (!spec) return Fail("job spec is required");
  return spec->ValidateQueueAliases();
}

Status Validate(const HPCJobSpec* spec) {
  if (!spec) return Fail("job spec is required");
  return spec->Validate();
}

// Equal specs give equal keys. runtime_options is added beside the spec because ToJSON leaves it
// out, so two jobs differing only there get different keys. A null spec has a fixed key of its
// own, distinct from that of an empty spec, which writes objects instead of nulls.
std::string IdempotencyKey(const HPCJobSpec* spec) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (spec) {
    doc["spec"] = spec->ToJSON();
    nlohmann::ordered_json opts = nlohmann::ordered_json::object();
    for (const auto& [k, v] : spec->runtime_options) opts[k] = v;
    doc["runtime_options"] = std::move(opts);
  } else {
    doc["spec"] = nullptr;
    doc["runtime_options"] = nullptr;
  }
  return Sha256Prefix16Hex(EncodeJSON(doc));
}

// Tells whether two stepped ranges share an index without listing them, by solving s1 + d1*t = s2
// modulo d2. Both steps must be at least 1. For 1-10:3 and 2-10:4, g = 1 and x = -1, so t = -1
// becomes 3 and u = 1+3*3 = 10, which lies in both ranges.
bool HPCArrayIntervalsOverlap(const HPCArrayInterval& a, const HPCArrayInterval& b) {
  const Int128 s1 = a.start, l1 = a.last, d1 = a.step;
  const Int128 s2 = b.start, l2 = b.last, d2 = b.step;
  const Int128 lo = s1 > s2 ? s1 : s2;
  const Int128 hi = l1 < l2 ? l1 : l2;
  // The spans do not even meet.
  if (hi < lo) return false;
  Int128 x = 0, y = 0;
  const Int128 g = ExtendedGcd(d1, d2, x, y);
  // The ranges can meet only if their starts differ by a multiple of g. 1-9:2 and 2-10:2 differ by
  // 1 with g = 2: odd against even.
  if ((s2 - s1) % g != 0) return false;
  const Int128 m = d2 / g;
  // Both factors are reduced modulo m before the multiplication, which keeps the product within
  // 128 bits. The remainder takes the sign of the dividend, hence the correction on the next line.
  Int128 t = ((s2 - s1) / g % m) * (x % m) % m;
  if (t < 0) t += m;
  Int128 u = s1 + d1 * t;
  const Int128 lcm = d1 / g * d2;
  // u is the smallest common value from s1 on, and common values repeat every lcm. If b starts
  // later, u is raised by whole lcms to the first one at or above lo. For 1-20:2 and 9-20:3, u = 3
  // and lcm = 6, so it moves up once to 9.
  if (u < lo) u += (lo - u + lcm - 1) / lcm * lcm;
  return u <= hi;
}

// Takes comma-separated terms with an optional "%limit" at the end. Every term is parsed and the
// total checked before any index is produced.
Result<HPCArrayExpression> ParseHPCArrayExpression(std::string_view expression,
                                                   int64_t max_cardinality) {
  if (max_cardinality < 1) return Fail("maximum array cardinality must be positive");
  std::string expr = TrimSpace(expression);
  if (expr.empty()) return Fail("array expression must not be empty");
  HPCArrayExpression out;
  size_t percents = 0;
  for (char c : expr) percents += c == '%';
  if (percents > 1) return Fail("array concurrency must use one terminal %limit suffix");
  if (percents == 1) {
    size_t at = expr.find('%');
    std::optional<int64_t> limit = ParseInt(TrimSpace(std::string_view(expr).substr(at + 1)));
    if (!limit || *limit < 1) return Fail("array concurrency limit must be a positive integer");
    // Cuts the limit off, so the terms and the normalized text do not contain it: "1-3,7%2" gives
    // "1-3,7" and a limit of 2.
    expr = TrimSpace(std::string_view(expr).substr(0, at));
    if (expr.empty()) return Fail("array expression must not be empty before concurrency limit");
    out.concurrency_limit = *limit;
  }
  std::vector<Term> terms;
  int64_t cardinality = 0;
  bool overflow = false;
  for (std::string_view raw : Split(expr, ',')) {
    KV_ASSIGN_OR_RETURN(Term term, ParseTerm(raw));
    // After an overflow the remaining terms are still parsed, so a malformed one is reported ahead
    // of the size.
    if (!overflow) {
      int64_t sum = 0;
      if (__builtin_add_overflow(cardinality, term.interval.count, &sum)) {
        overflow = true;
      } else {
        cardinality = sum;
      }
    }
    terms.push_back(std::move(term));
  }
  if (overflow || cardinality > max_cardinality) {
    // The sum counts a repeated index twice, so an overlap may be what pushed it over the maximum.
    // With a maximum of 15, "1-10,5-14" sums to 20 and is reported as an overlap. Beyond
    // kMaxPairTestTerms the size alone is reported.
    if (terms.size() <= kMaxPairTestTerms) {
      for (size_t i = 0; i < terms.size(); ++i) {
        for (size_t j = i + 1; j < terms.size(); ++j) {
          if (HPCArrayIntervalsOverlap(terms[i].interval, terms[j].interval)) {
            return Fail("array indices overlap");
          }
        }
      }
    }
    if (overflow) {
      return Fail(
          CardinalityError(fmt::format("array cardinality exceeds maximum {}: {}", max_cardinality,
                                       kErrArrayCardinalityExceeded.text)));
    }
    return Fail(
        CardinalityError(fmt::format("array cardinality {} exceeds maximum {}: {}", cardinality,
                                     max_cardinality, kErrArrayCardinalityExceeded.text)));
  }
  std::unordered_set<int64_t> seen;
  // Memory is taken only now, when the count is known to be within the maximum.
  out.indices.reserve(static_cast<size_t>(cardinality));
  for (size_t i = 0; i < terms.size(); ++i) {
    const HPCArrayInterval& iv = terms[i].interval;
    for (int64_t m = 0; m < iv.count; ++m) {
      // Cannot overflow: m stays below count, so the index never passes the interval's last.
      int64_t idx = iv.start + m * iv.step;
      // A repeated index is an error and is not merged, so "5,5" fails. The indices keep the order
      // written: "7,1-3" yields 7, 1, 2, 3.
      if (!seen.insert(idx).second) return Fail("array indices overlap");
      out.indices.push_back(idx);
    }
    if (i > 0) out.normalized += ',';
    out.normalized += terms[i].canonical;
  }
  out.cardinality = cardinality;
  return out;
}

}  // namespace korvanth::hpc
