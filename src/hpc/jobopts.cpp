/*
 * Reads a job as its scheduler's option table describes it, so that the limits set in the script's
 * directive lines and in extra_args end up in one view. Words become ReadOption entries through
 * the table's rows, list options are broken up into entries per key, and the Folder merges them
 * into a copy of the spec, directives first. The first option that cannot be read or accepted ends
 * the work with an invalid job spec error. The scans for dependency ids and job commands use the
 * same table but are called on their own.
 */
#include "hpc/jobopts.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "env/injection.h"
#include "hpc/drivertext.h"
#include "util/text.h"

namespace korvanth::hpc {
namespace {

Error Refused(std::string message) { return InvalidJobSpec(std::move(message)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The words of a directive line as a shell would split them: blanks
// separate, quotes group, a backslash escapes the next byte.
Result<std::vector<std::string>> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() so that a quoted empty string still counts as a word; otherwise
  // an option's empty value would vanish and the next word would take its place.
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built in it.
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (c == '\'' || c == '"') {
      // A quoted part joins the characters around it: a'b c'd becomes the single word "ab cd". An
      // opening quote with no partner on the same line is an error.
      size_t end = line.find(c, i + 1);
      if (end == std::string_view::npos) return Fail(Refused("unbalanced quote"));
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

const OptionRow* Exact(std::span<const OptionRow> rows, std::string_view name) {
  for (const OptionRow& r : rows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

Result<const OptionRow*> LongRow(const SubmitOptionTable& t, std::string_view name) {
  // An exact name wins before prefixes are tried, so an option whose name begins a longer one is
  // not ambiguous.
  if (const OptionRow* r = Exact(t.long_options, name)) return r;
  if (t.long_prefixes && !name.empty()) {
    const OptionRow* found = nullptr;
    for (const OptionRow& r : t.long_options) {
      if (!r.name.starts_with(name)) continue;
      // Several rows may share a prefix as long as they agree in meaning and in how many values
      // they take, since the reading is then the same whichever is chosen. The first of them is
      // returned.
      if (found != nullptr && (found->meaning != r.meaning || found->values != r.values)) {
        return Fail(Refused(
            fmt::format("ambiguous {} option {}", t.program, Quote("--" + std::string(name)))));
      }
      if (found == nullptr) found = &r;
    }
    if (found != nullptr) return found;
  }
  return Fail(Refused(
      fmt::format("{} option {} is not accepted", t.program, Quote("--" + std::string(name)))));
}

// Only digits are accepted once outer blanks are trimmed, so a result is never negative. A sign,
// the empty text and a number beyond int64 all give null.
std::optional<int64_t> Number(std::string_view text) {
  text = Trim(text);
  if (text.empty() || !std::all_of(text.begin(), text.end(), IsDigit)) return std::nullopt;
  return ParseDecimalInt(text);
}

// The largest count of "N", "min-max", "a,b" or "min:max".
Result<int64_t> LargestCount(std::string_view shown, std::string_view text) {
  // Starts below any count that Number can return. "2-4" gives 4 and "1,8,3" gives 8; an empty
  // part, as in "4-", has no digits and is refused instead of being skipped.
  int64_t best = -1;
  std::string_view rest = text;
  while (true) {
    size_t cut = rest.find_first_of("-,:");
    std::string_view part = rest.substr(0, cut);
    std::optional<int64_t> n = Number(part);
    if (!n) return Fail(Refused(fmt::format("cannot read the count of {}", Quote(shown))));
    best = std::max(best, *n);
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  return best;
}

Result<int64_t> GpuCount(GpuForm form, std::string_view shown, std::string_view value, bool gres) {
  switch (form) {
    case GpuForm::kCount:
      return LargestCount(shown, value);
    case GpuForm::kLSF: {
      // A value without a "num=" attribute stands for one GPU. "mode=shared:num=2" gives 2.
      int64_t n = 1;
      for (std::string_view attr : Split(value, ':')) {
        attr = Trim(attr);
        if (attr.starts_with("num=")) {
          KV_ASSIGN_OR_RETURN(n, LargestCount(shown, attr.substr(4)));
        }
      }
      return n;
    }
    case GpuForm::kSlurm:
      break;
  }
  if (!gres) {
    // [type:]count
    std::string_view count =
        value.substr(value.rfind(':') == std::string_view::npos ? 0 : value.rfind(':') + 1);
    // Only the text after the last colon is read as the count, so "type:2" and "2" both give 2,
    // and a type without a number is refused.
    return LargestCount(shown, count);
  }
  // name[:type][:count][(S:..)], comma separated; only "gpu" counts.
  int64_t total = 0;
  for (std::string_view item : Split(value, ',')) {
    // The parenthesis goes first, because a colon inside it would otherwise be taken for one
    // between fields.
    item = item.substr(0, item.find('('));
    std::vector<std::string_view> parts = Split(item, ':');
    if (parts.empty() || Trim(parts[0]) != "gpu") continue;
    int64_t n = 1;
    if (parts.size() > 1) {
      // The last field is the count when it is a number. "gpu:2" gives 2; "gpu" and "gpu:name"
      // give 1; with three or more fields the last must be a number. "gpu:2,gpu:name,other:5" adds
      // up to 3.
      if (std::optional<int64_t> last = Number(parts.back())) {
        n = *last;
      } else if (parts.size() > 2) {
        return Fail(Refused(fmt::format("cannot read the GPU count of {}", Quote(shown))));
      }
    }
    total += n;
  }
  return total;
}

// Folds one limited value into the view; a value the view already holds
// differently is refused.
class Folder {
 public:
  // The table is held by reference and has to outlive the Folder. The spec is taken by value, so
  // folding does not touch the caller's copy.
  Folder(const SubmitOptionTable& t, HPCJobSpec spec) : t_(t) { view_.spec = std::move(spec); }

  // An option either changes the view, is recorded in it, is ignored or ends the read with an
  // error. Values folded earlier stay in the view, so the order of calls decides which of two
  // conflicting options is named in the message.
  Status Fold(const ReadOption& o) {
    switch (o.meaning) {
      case OptionMeaning::kFree:
        return {};
      case OptionMeaning::kIdentity:
        return Fail(Refused(fmt::format("{} {} changes who the job runs as; it is not accepted",
                                        o.where, Quote(o.shown))));
      case OptionMeaning::kRefused:
        return Fail(Refused(fmt::format("{} {} is not accepted", o.where, Quote(o.shown))));
      case OptionMeaning::kQueue: {
        std::string q = TrimSpace(o.value);
        if (q.empty())
          return Fail(Refused(fmt::format("{} {} names no queue", o.where, Quote(o.shown))));
        // Queue and partition are treated as one setting: the held value is the queue, or the
        // partition when the queue is empty, and a new value is written to both. A later option
        // under either name is thus compared with the same text.
        return Text(view_.spec.queue.empty() ? view_.spec.partition : view_.spec.queue, q, o,
                    "queue/partition", [this](std::string v) {
                      view_.spec.queue = v;
                      view_.spec.partition = std::move(v);
                    });
      }
      case OptionMeaning::kNodes: {
        KV_ASSIGN_OR_RETURN(int64_t n, LargestCount(o.shown, o.value));
        return Count(view_.spec.nodes, n, o, "nodes");
      }
      case OptionMeaning::kTasksPerNode: {
        KV_ASSIGN_OR_RETURN(int64_t n, LargestCount(o.shown, o.value));
        return Count(view_.spec.ntasks_per_node, n, o, "ntasks_per_node");
      }
      case OptionMeaning::kTasks: {
        KV_ASSIGN_OR_RETURN(int64_t n, LargestCount(o.shown, o.value));
        return Tasks(n);
      }
      case OptionMeaning::kSlots: {
        // A two-word option arrives joined by a blank, as in "name 4-8", so the count is what
        // follows the last blank, here 8. A value without a blank is the count itself.
        std::string_view v = o.value;
        size_t blank = v.rfind(' ');
        KV_ASSIGN_OR_RETURN(
            int64_t n,
            LargestCount(o.shown, blank == std::string_view::npos ? v : v.substr(blank + 1)));
        return Tasks(n);
      }
      case OptionMeaning::kGpus: {
        bool gres = o.shown.find("gres") != std::string::npos;
        KV_ASSIGN_OR_RETURN(int64_t n, GpuCount(t_.gpus, o.shown, o.value, gres));
        // A request for no GPUs leaves a count already held as it is; Count would report the 0 as
        // a conflict.
        if (n == 0) return {};
        return Count(view_.spec.gpus, n, o, "gpus");
      }
      case OptionMeaning::kWalltime: {
        auto minutes = ParseWalltimeMinutes(t_.walltime, o.value);
        if (!minutes) {
          return Fail(Refused(
              fmt::format("{} {}: {}", o.where, Quote(o.shown), minutes.error().message())));
        }
        return Count(view_.spec.walltime_minutes, *minutes, o, "walltime_minutes");
      }
      case OptionMeaning::kArray:
        return Array(TrimSpace(o.value), o);
      case OptionMeaning::kNameArray: {
        // The array is taken from the job name: "name[1-10]%2" gives "1-10%2", the part after the
        // bracket being kept only when it starts with "%". A name without a bracket asks for no
        // array.
        size_t open = o.value.find('[');
        if (open == std::string::npos) return {};
        size_t close = o.value.find(']', open);
        if (close == std::string::npos) {
          return Fail(Refused(fmt::format("{} {}: unclosed array", o.where, Quote(o.shown))));
        }
        std::string array = o.value.substr(open + 1, close - open - 1);
        std::string_view after = std::string_view(o.value).substr(close + 1);
        if (after.starts_with('%')) array += std::string(after);
        return Array(array, o);
      }
      case OptionMeaning::kDependency:
        // Dependencies and paths are collected, not compared, so an option given twice leaves two
        // entries.
        view_.dependencies.push_back(o.value);
        return {};
      case OptionMeaning::kPath:
        view_.paths.push_back({fmt::format("{} {}", o.where, Quote(o.shown)), o.value});
        return {};
      case OptionMeaning::kEnvironment:
        // Items are split at commas and blanks, so a value holding either
        // is read as more names than the scheduler sees: never fewer.
        for (std::string_view item : Split(o.value, ',')) {
          for (std::string_view word : Split(item, ' ')) {
            word = Trim(word);
            if (word.starts_with('~')) word.remove_prefix(1);  // LSF: not exported
            // The name ends at the first "=", or is the whole word when there is none: "A=1,B"
            // tests A and B.
            std::string_view name = word.substr(0, word.find('='));
            if (env::IsCodeInjectingVariable(name)) {
              return Fail(Refused(fmt::format(
                  "{} {} sets {}, which changes what the job's programs load or run; it is not "
                  "accepted",
                  o.where, Quote(o.shown), std::string(name))));
            }
          }
        }
        return {};
      case OptionMeaning::kList:
        // Emit hands list options to ReadList, which replaces them with entries for their keys, so
        // one that gets here whole has not been taken apart.
        return Fail(Refused(fmt::format("{} {} was not read", o.where, Quote(o.shown))));
    }
    return {};
  }

  // Callable only on an expiring Folder, because it moves the view out and leaves nothing useful
  // behind.
  SchedulerView Take() && { return std::move(view_); }

 private:
  // Sets a blank field, accepts a repeat of the same value and refuses a different one. Only the
  // held value is trimmed here, so the new one is compared as the caller passes it.
  template <class Set>
  Status Text(const std::string& current, const std::string& value, const ReadOption& o,
              std::string_view field, Set set) {
    if (TrimSpace(current).empty()) {
      set(value);
      return {};
    }
    if (TrimSpace(current) == value) return {};
    return Fail(Refused(fmt::format("{} {} conflicts with {} {}", o.where, Quote(o.shown), field,
                                    Quote(TrimSpace(current)))));
  }
  Status Count(int64_t& current, int64_t value, const ReadOption& o, std::string_view field) {
    // Zero or less means not set, so the first option supplies the value and later ones must agree
    // with it.
    if (current <= 0) {
      current = value;
      return {};
    }
    if (current == value) return {};
    return Fail(Refused(
        fmt::format("{} {} conflicts with {} {}", o.where, Quote(o.shown), field, current)));
  }
  // A total count: tasks per node large enough that nodes x tasks reach it.
  Status Tasks(int64_t total) {
    // An unset node count is taken as 1. The division rounds up: 10 tasks on 4 nodes give 3 per
    // node, enough for 12. The larger of this and the held figure stays, so a total does not
    // conflict with a per-node count.
    int64_t nodes = view_.spec.nodes > 0 ? view_.spec.nodes : 1;
    int64_t per = total / nodes + (total % nodes != 0 ? 1 : 0);
    view_.spec.ntasks_per_node = std::max(view_.spec.ntasks_per_node, per);
    return {};
  }
  Status Array(const std::string& value, const ReadOption& o) {
    if (value.empty())
      return Fail(Refused(fmt::format("{} {} names no array", o.where, Quote(o.shown))));
    return Text(view_.spec.array, value, o, "array",
                [this](std::string v) { view_.spec.array = std::move(v); });
  }

  const SubmitOptionTable& t_;
  SchedulerView view_;
};

// A list option read key by key: PBS "-l select=2:ngpus=1+1:ncpus=4" and
// "nodes=2:ppn=4", SGE "-l h_rt=1:00:00,gpu=2".
Status ReadList(const OptionRow& row, const ReadOption& o, std::vector<ReadOption>& out) {
  for (std::string_view item : Split(o.value, ',')) {
    item = Trim(item);
    // A doubled or trailing comma leaves an empty item, which asks for nothing.
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
    auto key_row = std::find_if(row.keys.begin(), row.keys.end(),
                                [key](const ListKey& k) { return k.name == key; });
    if (key_row == row.keys.end()) {
      // Whether an unlisted key is harmless is decided by the row: it is either passed over
      // without an entry or refused by name below.
      if (row.unknown_keys_free) continue;
      return Fail(
          Refused(fmt::format("{} {}: {} is not accepted", o.where, Quote(o.shown), Quote(key))));
    }
    ReadOption one{key_row->meaning, std::string(o.shown) + " " + std::string(key),
                   std::string(value), o.where};
    if (key == "select" || key == "nodes") {
      // Chunks joined by "+": "N:attr=v:attr=v" each; a bare host name
      // counts as one node.
      int64_t nodes = 0, gpus = 0, per_node = 0;
      // GPUs are multiplied by the chunk's count and added up, while tasks per node take the
      // largest chunk. "2:ngpus=1+1:ncpus=4" gives 3 nodes and 2 GPUs; "2:ppn=4+1:ppn=8" gives 3
      // nodes and 8 tasks per node.
      for (std::string_view chunk : Split(value, '+')) {
        std::vector<std::string_view> attrs = Split(chunk, ':');
        int64_t n = 1;
        if (!attrs.empty()) {
          if (std::optional<int64_t> count = Number(attrs[0])) n = *count;
        }
        nodes += n;
        for (size_t i = 1; i < attrs.size(); ++i) {
          std::string_view a = attrs[i];
          size_t aeq = a.find('=');
          std::string_view aname = a.substr(0, aeq);
          std::optional<int64_t> av =
              aeq == std::string_view::npos ? std::nullopt : Number(a.substr(aeq + 1));
          if (aname == "ngpus" || aname == "gpus") {
            if (!av) return Fail(Refused(fmt::format("cannot read {}", Quote(chunk))));
            gpus += n * *av;
          } else if (aname == "ppn" || aname == "mpiprocs") {
            if (!av) return Fail(Refused(fmt::format("cannot read {}", Quote(chunk))));
            per_node = std::max(per_node, *av);
          }
        }
      }
      // The totals leave as plain numbers under the option's own text, so the Folder checks them
      // like any other count and its messages show what was written. GPUs and tasks are left out
      // when the chunks name none.
      out.push_back({OptionMeaning::kNodes, one.shown, std::to_string(nodes), o.where});
      if (gpus > 0) out.push_back({OptionMeaning::kGpus, one.shown, std::to_string(gpus), o.where});
      if (per_node > 0) {
        out.push_back({OptionMeaning::kTasksPerNode, one.shown, std::to_string(per_node), o.where});
      }
      continue;
    }
    // Only "select" and "nodes" have an inner form that is read here; another key marked as a list
    // is refused, since its contents would go unchecked.
    if (key_row->meaning == OptionMeaning::kList) {
      return Fail(Refused(fmt::format("{} {} is not accepted", o.where, Quote(one.shown))));
    }
    out.push_back(std::move(one));
  }
  return {};
}

// Appends the option to out under its row's meaning. A list option can add several entries or
// none, so the size of out says nothing about how many words were read.
Status Emit(const OptionRow& row, std::string shown, std::string value, std::string_view where,
            std::vector<ReadOption>& out) {
  ReadOption o{row.meaning, std::move(shown), std::move(value), std::string(where)};
  if (row.meaning == OptionMeaning::kList) return ReadList(row, o, out);
  out.push_back(std::move(o));
  return {};
}

}  // namespace

// The same text means different times in different forms: "90" is 90 minutes for kLSF and kSlurm
// but 90 seconds otherwise, which becomes 2 minutes. Unlimited times are refused because no number
// could stand for them in the view.
Result<int64_t> ParseWalltimeMinutes(WalltimeForm form, std::string_view text) {
  std::string t = TrimSpace(text);
  auto bad = [&] { return Fail(Refused(fmt::format("cannot read the time limit {}", Quote(t)))); };
  if (t.empty()) return bad();
  std::string lower = LowerASCII(t);
  if (lower == "infinite" || lower == "unlimited") {
    return Fail(Refused(fmt::format("an unlimited time limit {} is not accepted", Quote(t))));
  }
  if (form == WalltimeForm::kLSF) {
    // What follows a slash is not part of the time. "1:30/name" gives 1 * 60 + 30 = 90 minutes,
    // and a single field is plain minutes.
    std::string_view v = std::string_view(t).substr(0, t.find('/'));
    std::vector<std::string_view> parts = Split(v, ':');
    if (parts.size() > 2) return bad();
    int64_t minutes = 0;
    for (std::string_view p : parts) {
      std::optional<int64_t> n = Number(p);
      // The cap keeps the later multiplications by 60 far below the int64 maximum; the caps on
      // days and on the fields further down do the same for seconds.
      if (!n || *n > 1'000'000'000) return bad();
      minutes = minutes * 60 + *n;
    }
    return minutes;
  }
  int64_t days = 0;
  std::string_view rest = t;
  size_t dash = rest.find('-');
  bool has_days = false;
  if (dash != std::string_view::npos) {
    // Only the kSlurm form has days before a dash; in the others a dash makes the limit
    // unreadable.
    if (form != WalltimeForm::kSlurm) return bad();
    std::optional<int64_t> d = Number(rest.substr(0, dash));
    if (!d || *d > 1'000'000) return bad();
    days = *d;
    rest = rest.substr(dash + 1);
    has_days = true;
  }
  std::vector<std::string_view> parts = Split(rest, ':');
  if (parts.empty() || parts.size() > 3) return bad();
  std::vector<int64_t> n;
  for (std::string_view p : parts) {
    std::optional<int64_t> v = Number(p);
    if (!v || *v > 1'000'000'000) return bad();
    n.push_back(*v);
  }
  int64_t seconds = 0;
  if (form == WalltimeForm::kSlurm) {
    // After a day count the first field is hours, not minutes: "1-12" is 86400 + 43200 seconds, or
    // 2160 minutes.
    if (has_days) {
      // d-h, d-h:m, d-h:m:s
      seconds = n[0] * 3600 + (n.size() > 1 ? n[1] * 60 : 0) + (n.size() > 2 ? n[2] : 0);
    } else if (n.size() == 1) {
      // Without days, one field is minutes, two are minutes and seconds, and three start with
      // hours. "90:30" is 5430 seconds and comes out as 91 minutes.
      seconds = n[0] * 60;
    } else if (n.size() == 2) {
      seconds = n[0] * 60 + n[1];
    } else {
      seconds = n[0] * 3600 + n[1] * 60 + n[2];
    }
  } else {
    // The fields are read in base 60 with the last one as seconds: "1:30:00" gives 5400 seconds,
    // or 90 minutes.
    for (int64_t v : n) seconds = seconds * 60 + v;
  }
  seconds += days * 86400;
  // Rounds up, so the view does not show less time than the job asks for; a single second counts
  // as one minute.
  return seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
}

// Goes through the words from left to right and tries each as a long option, then as a whole short
// name, then as bundled letters. A word that is none of these is an error, so a stray script name
// or argument is not passed over. The entries keep the order of the words.
Result<std::vector<ReadOption>> ReadSubmitOptions(const SubmitOptionTable& t,
                                                  std::span<const std::string> args,
                                                  std::string_view where) {
  std::vector<ReadOption> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves i past the value through the captured reference, so the outer loop does not read that
    // word again as an option. The word is taken as it stands, even when it begins with a dash.
    auto next = [&](std::string_view shown) -> Result<std::string> {
      if (i + 1 >= args.size()) {
        return Fail(Refused(fmt::format("{} {} lacks its value", where, Quote(shown))));
      }
      return args[++i];
    };
    // When the table has no long options, a word with two dashes goes on to the short-option code
    // below.
    if (arg.starts_with("--") && !t.long_options.empty()) {
      std::string_view body = std::string_view(arg).substr(2);
      if (body.empty()) {
        return Fail(Refused(fmt::format("{} {} is not accepted", where, Quote(arg))));
      }
      size_t eq = body.find('=');
      KV_ASSIGN_OR_RETURN(const OptionRow* row, LongRow(t, body.substr(0, eq)));
      std::string value;
      if (eq != std::string_view::npos) {
        // A row with a negative count passes both this test and the next: it takes a value after
        // "=" but does not consume the following word.
        if (row->values == 0) {
          return Fail(Refused(fmt::format("{} {} takes no value", where, Quote(arg))));
        }
        value = std::string(body.substr(eq + 1));
      } else if (row->values > 0) {
        KV_ASSIGN_OR_RETURN(value, next(arg));
      }
      KV_RETURN_IF_ERROR(Emit(*row, arg, std::move(value), where, out));
      continue;
    }
    if (!arg.starts_with('-') || arg.size() < 2) {
      return Fail(Refused(fmt::format("{} word {} is no {} option; only options are accepted",
                                      where, Quote(arg), t.program)));
    }
    std::string_view body = std::string_view(arg).substr(1);
    // The whole text after the dash is tried first, so a short name of several letters is found
    // before it could be read as a bundle.
    if (const OptionRow* row = Exact(t.short_options, body)) {
      std::string value;
      if (row->values >= 1) {
        KV_ASSIGN_OR_RETURN(value, next(arg));
      }
      // The two values are joined by one blank, the form that the kSlots case of Fold splits again
      // at its last blank.
      if (row->values == 2) {
        KV_ASSIGN_OR_RETURN(std::string second, next(arg));
        value += " " + second;
      }
      KV_RETURN_IF_ERROR(Emit(*row, arg, std::move(value), where, out));
      continue;
    }
    if (!t.short_attached) {
      return Fail(Refused(fmt::format("{} option {} is not accepted", t.program, Quote(arg))));
    }
    // One letter after another: flags bundle, a valued letter takes the
    // rest of the word (or the next word).
    for (size_t c = 0; c < body.size(); ++c) {
      const OptionRow* row = Exact(t.short_options, body.substr(c, 1));
      if (row == nullptr) {
        return Fail(Refused(fmt::format("{} option {} is not accepted", t.program,
                                        Quote("-" + std::string(1, body[c])))));
      }
      std::string shown = "-" + std::string(1, body[c]);
      if (row->values == 0 || row->values == -1) {
        KV_RETURN_IF_ERROR(Emit(*row, shown, "", where, out));
        continue;
      }
      if (row->values == 2) {
        return Fail(Refused(fmt::format("{} {} is not accepted in this form", where, Quote(arg))));
      }
      std::string value;
      // With a letter n that takes one value, "-n4" gives "4", and a bare "-n" takes the next
      // word.
      if (c + 1 < body.size()) {
        value = std::string(body.substr(c + 1));
      } else {
        KV_ASSIGN_OR_RETURN(value, next(shown));
      }
      KV_RETURN_IF_ERROR(Emit(*row, shown, std::move(value), where, out));
      // The value has used up the rest of the word, so no letters are left to read as flags.
      break;
    }
  }
  return out;
}

// Looks at each line of the script, wherever it stands, and reads each directive line separately,
// so an option and its value must share a line. The line number, counted from 1, goes into every
// entry and message.
Result<std::vector<ReadOption>> ReadScriptDirectives(const SubmitOptionTable& t,
                                                     std::string_view script) {
  std::vector<ReadOption> out;
  std::vector<std::string_view> lines = SplitLines(script);
  // The prefix has to end the line or be followed by a blank, so with the prefix "#TAG" a line
  // starting "#TAGS" is not a directive.
  auto starts = [](std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix)) return false;
    return line.size() == prefix.size() || line[prefix.size()] == ' ' ||
           line[prefix.size()] == '\t' || line[prefix.size()] == '\r';
  };
  for (size_t n = 0; n < lines.size(); ++n) {
    // Trimming first means that an indented directive is read as well.
    std::string_view line = Trim(lines[n]);
    const std::string where = fmt::format("script line {}", n + 1);
    // Tested ahead of the job's own prefix, so a directive line meant for another scheduler is
    // refused and not skipped as a comment.
    for (std::string_view foreign : t.foreign_directives) {
      if (starts(line, foreign)) {
        return Fail(Refused(fmt::format("{}: {} directives are not accepted in a {} job", where,
                                        foreign, t.program)));
      }
    }
    if (!starts(line, t.directive)) continue;
    KV_ASSIGN_OR_RETURN(std::vector<std::string> words,
                        SplitWords(line.substr(t.directive.size())));
    KV_ASSIGN_OR_RETURN(std::vector<ReadOption> read, ReadSubmitOptions(t, words, where));
    out.insert(out.end(), std::make_move_iterator(read.begin()),
               std::make_move_iterator(read.end()));
  }
  return out;
}

Result<SchedulerView> ReadJobAsScheduler(const SubmitOptionTable& t, const HPCJobSpec& spec,
                                         std::string_view script) {
  Folder folder(t, spec);
  KV_ASSIGN_OR_RETURN(std::vector<ReadOption> directives, ReadScriptDirectives(t, script));
  KV_ASSIGN_OR_RETURN(std::vector<ReadOption> extra,
                      ReadSubmitOptions(t, spec.extra_args, "extra_args"));
  // Both lists have been read in full by now, so an unreadable word in extra_args is reported
  // before any conflict among the directives. Folding starts from the spec's own values: a
  // directive that repeats one passes, one that differs is refused.
  for (const auto* list : {&directives, &extra}) {
    for (const ReadOption& o : *list) KV_RETURN_IF_ERROR(folder.Fold(o));
  }
  SchedulerView view = std::move(folder).Take();
  // The spec's own dependency comes last, after those found in options, and is added as written.
  if (!TrimSpace(spec.dependency).empty()) view.dependencies.push_back(spec.dependency);
  return view;
}

// Cuts the text into words at separators, drops the words the table knows and returns the rest in
// order, duplicates included. If the table lists "afterok", "afterok:12:34" gives "12" and "34".
Result<std::vector<std::string>> DependencyJobIDs(const SubmitOptionTable& t,
                                                  std::string_view dependency) {
  std::vector<std::string> ids;
  std::string word;
  auto flush = [&]() -> Status {
    // Separators in a row, as in "12 && 34", leave nothing between them and add no id.
    if (word.empty()) return {};
    std::string w = std::move(word);
    word.clear();
    if (std::find(t.dependency_words.begin(), t.dependency_words.end(), w) !=
        t.dependency_words.end()) {
      return {};
    }
    // A job id has to begin with a digit, so a dependency on a job name is refused, as is a
    // keyword the table does not list.
    if (!IsDigit(w[0])) {
      return Fail(Refused(fmt::format(
          "dependency word {} names no job id; only the task's own jobs may be named", Quote(w))));
    }
    ids.push_back(std::move(w));
    return {};
  };
  for (char c : dependency) {
    // Brackets, dots and "*" belong to a word, so an array id such as "12[3]" stays in one piece.
    bool part = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' ||
                c == '.' || c == '[' || c == ']' || c == '*' || c == '-';
    if (part) {
      word += c;
      continue;
    }
    KV_RETURN_IF_ERROR(flush());
    if (std::string_view(":,?&|!()= \t+").find(c) == std::string_view::npos) {
      return Fail(Refused(fmt::format("dependency {} is not accepted", Quote(dependency))));
    }
  }
  // The last word has no separator after it and would be lost without this call.
  KV_RETURN_IF_ERROR(flush());
  return ids;
}

// Scans words, not shell syntax, so a command name inside a comment or a string is found too. A
// dash or underscore belongs to the word while a slash ends it: "my-qsub" does not match "qsub",
// but "/usr/bin/qsub" does. The first match in script order is returned.
std::optional<std::string> ScriptJobCommand(const SubmitOptionTable& t, std::string_view script) {
  auto is_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '-';
  };
  size_t i = 0;
  while (i < script.size()) {
    if (!is_word(script[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < script.size() && is_word(script[end])) ++end;
    std::string_view word = script.substr(i, end - i);
    i = end;
    if (std::find(t.job_commands.begin(), t.job_commands.end(), word) == t.job_commands.end()) {
      continue;
    }
    // "scontrol show" only displays state, so it does not count and the scan goes on. The
    // character after "show" is checked too, so a longer word such as "showx" is still reported.
    if (word == "scontrol") {
      size_t next = script.find_first_not_of(" \t", end);
      if (next != std::string_view::npos && script.substr(next).starts_with("show") &&
          (next + 4 >= script.size() || !is_word(script[next + 4]))) {
        continue;
      }
    }
    return std::string(word);
  }
  return std::nullopt;
}

}  // namespace korvanth::hpc
