/*
 * Reads a program's words against its option specs and sorts them into options with their values,
 * operands and the place of "--". One routine, Read, serves both entry points: the strict one
 * stops at the first doubtful word and says why in bad, while the lenient one reads on. A mark in
 * a word's first byte tells that the word was produced at run time; small helpers test and strip
 * it. Hits point into specs and args, so both must outlive the result.
 */
#include "review/options.h"

#include <cctype>
#include <optional>

#include "review/hidden_commands.h"
#include "shellcmd/words.h"

namespace korvanth::review {

bool WordIsDynamic(std::string_view w) { return !w.empty() && w[0] == kWordDynamic; }
bool WordIsProduced(std::string_view w) {
  return !w.empty() && (w[0] == kWordDynamic || w[0] == kWordPattern);
}
std::string_view WordText(std::string_view w) { return WordIsProduced(w) ? w.substr(1) : w; }

// Goes by the first character after the mark. A dynamic "out$N" cannot turn into an option, but
// "$N" can, and so can a marked word with no text, of which nothing is known.
bool WordMayBeOption(std::string_view w) {
  if (!WordIsProduced(w)) return false;
  std::string_view t = w.substr(1);
  if (t.empty()) return true;
  char c = t[0];
  if (w[0] == kWordPattern) {
    // A pathname pattern expands to the names of files that exist, which
    // are operands however they are spelt: a name made to read as an
    // option has to be made first, by a command that is reviewed, and
    // what it can reach is the sandbox's to bound. A brace list is text
    // of its own, which may spell an option.
    return c == '-' || c == '{';
  }
  return c == '-' || c == '$' || c == shellcmd::kOpaqueByte || c == '*' || c == '?' || c == '[' ||
         c == '{';
}

// An exact name wins at once; otherwise a long name may be cut short. With cp's options "--re"
// fits --recursive and --reflink?, which differ in arg, so the result is null. Hits alike in arg
// and kind count as one and the last is returned: rm's "--ver" yields --version, not --verbose.
const OptSpec* FindOption(std::span<const OptSpec> specs, std::string_view name) {
  const OptSpec* prefix_hit = nullptr;
  int prefix_hits = 0;
  bool is_long = name.starts_with("--");
  for (const OptSpec& s : specs) {
    if (s.name == name) return &s;
    if (is_long && name.size() > 2 && s.name.starts_with("--") && s.name.starts_with(name)) {
      // Two names of one option (an alias) count once.
      if (!prefix_hit || prefix_hit->arg != s.arg || prefix_hit->kind != s.kind) ++prefix_hits;
      prefix_hit = &s;
    }
  }
  return prefix_hits == 1 ? prefix_hit : nullptr;
}

namespace {

// ReadOptions, or (lenient) ScanOptions.
OptRead Read(std::span<const std::string> args, std::span<const OptSpec> specs, OptMode mode,
             bool lenient) {
  OptRead out;
  auto fail = [&](std::string_view word, std::string_view why) {
    out.bad = "option ";
    out.bad += word;
    out.bad += ' ';
    out.bad += why;
    return out;
  };
  auto refused = [&](const OptSpec* spec) { return !lenient && (spec->kind & kOptRefused); };
  // Once false it stays false, and the remaining words are operands whatever they look like. "--",
  // an option marked kOptStops and, under kPosix, the first operand clear it.
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& marked = args[i];
    std::string_view w = WordText(marked);
    if (!options) {
      out.operands.push_back(i);
      continue;
    }
    if (w == "--" && (lenient || !WordIsProduced(marked))) {
      out.dashdash = true;
      out.dashdash_at = i;
      options = false;
      continue;
    }
    // An option written out whose value is produced at run time (-j$(nproc),
    // --jobs=$N): the option is known, only its value is not.
    if (!lenient && WordIsDynamic(marked) && w.size() > 2 && w[0] == '-' &&
        mode != OptMode::kWhole) {
      // The name must be written out in full and parted from its value: "--jobs=$N" gives "--jobs"
      // and "$N", while "--jobs$N" has no "=" and falls through to the refusal below.
      std::string_view name = w.starts_with("--") ? w.substr(0, w.find('=')) : w.substr(0, 2);
      bool joined = w.starts_with("--") ? w.find('=') != std::string_view::npos : true;
      bool literal_name =
          name.find_first_of(std::string_view("$\x03", 2)) == std::string_view::npos;
      const OptSpec* spec = literal_name && joined ? FindOption(specs, name) : nullptr;
      if (spec && spec->arg != OptArg::kNone && !(spec->kind & kOptRefused)) {
        OptHit hit{spec,         w.substr(name.size() + (w.starts_with("--") ? 1 : 0)),
                   true,         true,
                   kWordDynamic, i};
        out.options.push_back(hit);
        if (spec->kind & kOptStops) options = false;
        continue;
      }
    }
    // Has to come before the operand test, which would take "$X" for an operand although it may
    // expand to an option.
    if (!lenient && WordMayBeOption(marked)) {
      std::string shown;
      for (char c : w)
        shown += c == shellcmd::kOpaqueByte ? std::string("$(...)") : std::string(1, c);
      out.bad = "a word produced at run time (" + shown + ") stands where an option may";
      return out;
    }
    if (!w.starts_with('-') || w == "-") {
      out.operands.push_back(i);
      if (mode == OptMode::kPosix) options = false;
      continue;
    }
    // Advances the loop's own i, so the word taken is not read again, even when it looks like an
    // option: in "-S -o x" a value-taking -S gets "-o", and x is an operand.
    auto value_next = [&](OptHit& hit) -> bool {
      if (i + 1 >= args.size()) return false;
      ++i;
      hit.value = WordText(args[i]);
      hit.value_dynamic = WordIsProduced(args[i]);
      if (hit.value_dynamic) hit.value_mark = args[i][0];
      hit.has_value = true;
      return true;
    };
    // An option's value: the text joined to it, else (when it needs one)
    // the next word. False when a needed value is missing.
    auto take_value = [&](OptHit& hit, std::optional<std::string_view> joined) -> bool {
      if (joined) {
        hit.value = *joined;
        hit.has_value = true;
        hit.value_dynamic = WordIsProduced(marked);
        if (hit.value_dynamic) hit.value_mark = marked[0];
        return true;
      }
      return hit.spec->arg != OptArg::kRequired || value_next(hit);
    };
    if (mode == OptMode::kWhole || w.starts_with("--")) {
      size_t eq = w.find('=');
      std::string_view name = w.substr(0, eq);
      const OptSpec* spec = mode == OptMode::kWhole ? nullptr : FindOption(specs, name);
      if (mode == OptMode::kWhole) {
        std::string_view bare = name.starts_with("--") ? name.substr(1) : name;
        for (const OptSpec& s : specs) {
          if (s.name == bare || s.name == name) spec = &s;
        }
      }
      // Without a spec there is no telling whether a value follows, so the next word is read on
      // its own.
      if (lenient && !spec) continue;  // a flag
      if (!spec || refused(spec)) return fail(name, "is not known to be harmless");
      OptHit hit{spec, {}, false, false, 0, i};
      if (eq != std::string_view::npos && spec->arg == OptArg::kNone) {
        if (lenient) continue;
        return fail(name, "takes no value");
      }
      if (spec->arg != OptArg::kNone) {
        std::optional<std::string_view> joined;
        if (eq != std::string_view::npos) joined = w.substr(eq + 1);
        if (!take_value(hit, joined) && !lenient) return fail(name, "is missing its value");
      }
      out.options.push_back(hit);
      if (spec->kind & kOptStops) options = false;
      continue;
    }
    for (size_t k = 1; k < w.size(); ++k) {
      char letter[2] = {'-', w[k]};
      std::string_view name(letter, 2);
      const OptSpec* spec = nullptr;
      for (const OptSpec& s : specs) {
        if (s.name == name) spec = &s;
      }
      if (lenient && !spec) continue;  // a flag
      if (!spec || refused(spec)) return fail(k == 1 ? w : name, "is not known to be harmless");
      OptHit hit{spec, {}, false, false, 0, i};
      // Takes only the digits and lets the group go on. In perl's "-0777ne" d runs from 2 to 5,
      // the value is "777", and k becomes 4 so that the loop resumes at "n".
      if (spec->arg == OptArg::kOptional && (spec->kind & kOptDigits)) {
        size_t d = k + 1;
        while (d < w.size() && std::isdigit(static_cast<unsigned char>(w[d]))) ++d;
        hit.value = w.substr(k + 1, d - k - 1);
        hit.has_value = d > k + 1;
        out.options.push_back(hit);
        k = d - 1;
        continue;
      }
      // The rest of the word is the value, so the group ends here: sed's "-ie" is -i with the
      // suffix "e", not two options.
      if (spec->arg != OptArg::kNone) {
        std::optional<std::string_view> joined;
        if (k + 1 < w.size()) joined = w.substr(k + 1);
        if (!take_value(hit, joined) && !lenient) return fail(name, "is missing its value");
        out.options.push_back(hit);
        if (spec->kind & kOptStops) options = false;
        break;
      }
      out.options.push_back(hit);
      // Takes effect from the next word on; the letters left in this group are still read as
      // options.
      if (spec->kind & kOptStops) options = false;
    }
  }
  return out;
}

}  // namespace

OptRead ReadOptions(std::span<const std::string> args, std::span<const OptSpec> specs,
                    OptMode mode) {
  return Read(args, specs, mode, false);
}

// Never sets bad: a required value that is missing leaves a hit with has_value false.
OptRead ScanOptions(std::span<const std::string> args, std::span<const OptSpec> specs,
                    OptMode mode) {
  return Read(args, specs, mode, true);
}

}  // namespace korvanth::review
