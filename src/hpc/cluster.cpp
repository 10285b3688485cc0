/*
 * Turns the text of scheduler listings into node and queue records, in small steps that a driver's
 * parser can combine. Text is split into lines, and fields become numbers or state words that fall
 * back to 0 or "unknown" when they cannot be read. Queues come either from a listing of their own,
 * with zero counts, or from SummarizeClusterQueues, which needs the nodes' states normalised
 * first. The functions share no state.
 */
#include "hpc/cluster.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/text.h"

namespace korvanth::hpc {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// A bin_path of slashes alone leaves dir empty, so "/" and "sinfo" give "/sinfo".
std::string ClusterExecutable(std::string_view bin_path, std::string_view name) {
  if (bin_path.empty()) return std::string(name);
  std::string dir(bin_path);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/" + std::string(name);
}

// The view points into the listing's own string, so it must not outlive that entry.
std::string_view ListingOutput(const ClusterListing& listing, const std::string& key) {
  auto it = listing.find(key);
  return it == listing.end() ? std::string_view() : std::string_view(it->second);
}

void AddQueueName(ClusterNode& node, const std::string& queue) {
  for (const std::string& q : node.queue_names) {
    if (q == queue) return;
  }
  node.queue_names.push_back(queue);
}

bool IsHeaderOrRule(const std::string& first, std::initializer_list<std::string_view> headers) {
  if (first.starts_with("-")) return true;
  for (std::string_view h : headers) {
    if (EqualFold(first, h)) return true;
  }
  return false;
}

ClusterQueue ActiveQueue(std::string name) {
  ClusterQueue q;
  q.name = std::move(name);
  q.state = "active";
  return q;
}

std::vector<ClusterNode> SortedNodes(const std::map<std::string, ClusterNode>& by_name) {
  std::vector<ClusterNode> out;
  for (const auto& [name, node] : by_name) out.push_back(node);
  return out;
}

std::vector<ClusterQueue> ListedQueues(std::string_view text, std::string_view header) {
  std::vector<ClusterQueue> queues;
  for (const std::string& line : NonEmptyLines(text)) {
    std::vector<std::string> f = Fields(line);
    // The size test comes first, so f[0] exists when it is read.
    if (f.size() < 2 || IsHeaderOrRule(f[0], {header})) continue;
    queues.push_back(ActiveQueue(f[0]));
  }
  std::stable_sort(queues.begin(), queues.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return queues;
}

std::vector<std::string> NonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Text ending in a newline gets one more pass with start equal to the size, which substr allows
  // and the blank test drops; the next start lies past the end and stops the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!TrimSpace(line).empty()) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

int32_t ParseClusterInt(std::string_view text) {
  std::string t = TrimSpace(text);
  t = TrimSuffix(std::move(t), "(null)");
  t = TrimSuffix(std::move(t), "(none)");
  t = TrimSpace(t);
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Only one sign is taken off: from_chars accepts a minus itself, so without this test "+-5"
  // would be read as -5.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return 0;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return static_cast<int32_t>(negative ? -value : value);
}

int64_t ParseMemoryMb(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.empty() || t == "-") return 0;
  double factor = 1;
  switch (t.back()) {
    case 'G':
    case 'g':
      factor = 1024;
      t.pop_back();
      break;
    case 'K':
    case 'k':
      factor = 1.0 / 1024;
      t.pop_back();
      break;
    case 'M':
    case 'm':
      t.pop_back();
      break;
    default:
      break;
  }
  t = TrimSpace(t);
  if (t.empty()) return 0;
  char* end = nullptr;
  double value = std::strtod(t.c_str(), &end);
  // The number must fill the whole text, so "12x" gives 0 and not 12.
  if (end != t.c_str() + t.size()) return 0;
  double mb = value * factor;
  // Converting a double outside the int64_t range is undefined, so infinities, NaN and values near
  // 2^63 stop here. The cast then drops the fraction: "1536K" is 1.5 and gives 1.
  if (!std::isfinite(mb) || std::fabs(mb) >= 9.2e18) return 0;
  return static_cast<int64_t>(mb);
}

std::string NormalizeNodeState(std::string_view text) {
  std::string s = ToLower(TrimSpace(text));
  // The first match wins, so a text with both "down" and "drain" is "down". "ok" must be the whole
  // word, since "broken" contains it.
  if (Contains(s, "idle") || s == "ok") return "idle";
  if (Contains(s, "mix")) return "mixed";
  if (Contains(s, "alloc") || Contains(s, "busy")) return "allocated";
  if (Contains(s, "down") || Contains(s, "unavail")) return "down";
  if (Contains(s, "drain") || Contains(s, "maint")) return "drained";
  return "unknown";
}

// A node counts once for each entry in queue_names, which AddQueueName keeps free of repeats. An
// unknown state raises only the total: idle, mixed and unknown nodes give total 3, idle 1,
// allocated 1, down 0.
std::vector<ClusterQueue> SummarizeClusterQueues(const std::vector<ClusterNode>& nodes) {
  std::map<std::string, ClusterQueue> by_name;
  for (const ClusterNode& node : nodes) {
    for (const std::string& name : node.queue_names) {
      auto [it, created] = by_name.try_emplace(name, ActiveQueue(name));
      ClusterQueue& q = it->second;
      q.total_nodes += 1;
      const std::string& state = node.state;
      if (state == "idle") {
        q.idle_nodes += 1;
      } else if (state == "mixed" || state == "allocated") {
        q.allocated_nodes += 1;
      } else if (state == "down" || state == "drained") {
        q.down_nodes += 1;
      }
    }
  }
  std::vector<ClusterQueue> out;
  for (auto& [name, q] : by_name) out.push_back(std::move(q));
  return out;
}

}  // namespace korvanth::hpc
