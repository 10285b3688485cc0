#include "worker/taskreview/cluster_snapshot.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "sandbox/executor.h"
#include "util/text.h"

namespace korvanth::worker::taskreview {
namespace {

namespace v1 = ::worker::v1;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string TrimSuffix(std::string text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  return text;
}

void AddQueueName(v1::ClusterNode& node, const std::string& queue) {
  for (const std::string& q : node.queue_names()) {
    if (q == queue) return;
  }
  node.add_queue_names(queue);
}

// A header or separator line of a columned listing.
bool IsHeaderOrRule(const std::string& first, std::initializer_list<std::string_view> headers) {
  if (first.starts_with("-")) return true;
  for (std::string_view h : headers) {
    if (EqualFold(first, h)) return true;
  }
  return false;
}

v1::ClusterQueue ActiveQueue(std::string name) {
  v1::ClusterQueue q;
  q.set_name(std::move(name));
  q.set_state("active");
  return q;
}

void SortQueues(std::vector<v1::ClusterQueue>& queues) {
  std::stable_sort(queues.begin(), queues.end(),
                   [](const auto& a, const auto& b) { return a.name() < b.name(); });
}

std::vector<v1::ClusterNode> SortedNodes(const std::map<std::string, v1::ClusterNode>& by_name) {
  std::vector<v1::ClusterNode> out;
  for (const auto& [name, node] : by_name) out.push_back(node);
  return out;
}

// The queues named by the first field of each listing line.
std::vector<v1::ClusterQueue> ListedQueues(std::string_view text, std::string_view header) {
  std::vector<v1::ClusterQueue> queues;
  for (const std::string& line : NonEmptyLines(text)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 2 || IsHeaderOrRule(f[0], {header})) continue;
    queues.push_back(ActiveQueue(f[0]));
  }
  SortQueues(queues);
  return queues;
}

const std::string& OutputOf(const ClusterOutputs& outputs, const std::string& key) {
  static const std::string kEmpty;
  auto it = outputs.find(key);
  return it == outputs.end() ? kEmpty : it->second.stdout_text;
}

}  // namespace

std::vector<std::string> NonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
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
  if (end != t.c_str() + t.size()) return 0;
  double mb = value * factor;
  if (!std::isfinite(mb) || std::fabs(mb) >= 9.2e18) return 0;
  return static_cast<int64_t>(mb);
}

std::string NormalizeNodeState(std::string_view text) {
  std::string s = ToLower(TrimSpace(text));
  if (Contains(s, "idle") || s == "ok") return "idle";
  if (Contains(s, "mix")) return "mixed";
  if (Contains(s, "alloc") || Contains(s, "busy")) return "allocated";
  if (Contains(s, "down") || Contains(s, "unavail")) return "down";
  if (Contains(s, "drain") || Contains(s, "maint")) return "drained";
  return "unknown";
}

std::vector<v1::ClusterQueue> SummarizeClusterQueues(const std::vector<v1::ClusterNode>& nodes) {
  std::map<std::string, v1::ClusterQueue> by_name;
  for (const v1::ClusterNode& node : nodes) {
    for (const std::string& name : node.queue_names()) {
      auto [it, created] = by_name.try_emplace(name, ActiveQueue(name));
      v1::ClusterQueue& q = it->second;
      q.set_total_nodes(q.total_nodes() + 1);
      const std::string& state = node.state();
      if (state == "idle") {
        q.set_idle_nodes(q.idle_nodes() + 1);
      } else if (state == "mixed" || state == "allocated") {
        q.set_allocated_nodes(q.allocated_nodes() + 1);
      } else if (state == "down" || state == "drained") {
        q.set_down_nodes(q.down_nodes() + 1);
      }
    }
  }
  std::vector<v1::ClusterQueue> out;
  for (auto& [name, q] : by_name) out.push_back(std::move(q));
  return out;
}

ParsedCluster ParseSlurmCluster(std::string_view nodes_text) {
  std::map<std::string, v1::ClusterNode> nodes;
  for (const std::string& line : NonEmptyLines(nodes_text)) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
      parts.push_back(line.substr(start, bar - start));
    }
    parts.push_back(line.substr(start));
    if (parts.size() < 6) continue;
    std::string name = TrimSpace(parts[0]);
    std::string partition = TrimSuffix(TrimSpace(parts[1]), "*");
    if (name.empty() || partition.empty()) continue;
    auto [it, created] = nodes.try_emplace(name);
    v1::ClusterNode& node = it->second;
    if (created) {
      node.set_name(name);
      node.set_state(NormalizeNodeState(parts[2]));
      node.set_cpu_total(ParseClusterInt(parts[3]));
      node.set_memory_total_mb(ParseClusterInt(parts[4]));
    }
    AddQueueName(node, partition);
  }
  ParsedCluster out;
  out.nodes = SortedNodes(nodes);
  out.queues = SummarizeClusterQueues(out.nodes);
  return out;
}

ParsedCluster ParseLSFCluster(std::string_view queues, std::string_view nodes) {
  ParsedCluster out;
  out.queues = ListedQueues(queues, "QUEUE_NAME");
  for (const std::string& line : NonEmptyLines(nodes)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 2 || IsHeaderOrRule(f[0], {"HOST_NAME"})) continue;
    v1::ClusterNode node;
    node.set_name(f[0]);
    if (EqualFold(f[1], "ok")) {
      node.set_state("idle");
    } else if (Contains(ToLower(f[1]), "unavail")) {
      node.set_state("down");
    } else {
      node.set_state("unknown");
    }
    if (f.size() >= 4) node.set_cpu_total(ParseClusterInt(f[3]));
    out.nodes.push_back(std::move(node));
  }
  return out;
}

ParsedCluster ParsePBSCluster(std::string_view queues, std::string_view nodes) {
  ParsedCluster out;
  out.queues = ListedQueues(queues, "queue");
  v1::ClusterNode* current = nullptr;
  for (const std::string& line : NonEmptyLines(nodes)) {
    if (line.ends_with(':')) {
      v1::ClusterNode node;
      node.set_name(TrimSuffix(TrimSpace(line), ":"));
      node.set_state("unknown");
      out.nodes.push_back(std::move(node));
      current = &out.nodes.back();
      continue;
    }
    if (current == nullptr) continue;
    std::string t = TrimSpace(line);
    size_t eq = t.find(" = ");
    if (eq == std::string::npos) continue;
    std::string key = TrimSpace(std::string_view(t).substr(0, eq));
    std::string_view value = std::string_view(t).substr(eq + 3);
    if (key == "queue") {
      current->clear_queue_names();
      for (std::string& q : Fields(value)) current->add_queue_names(std::move(q));
    } else if (key == "state") {
      current->set_state(NormalizeNodeState(value));
    } else if (key == "resources_available.ncpus") {
      current->set_cpu_total(ParseClusterInt(value));
    }
  }
  return out;
}

ParsedCluster ParseSGECluster(std::string_view queues_text, std::string_view nodes_text) {
  std::map<std::string, v1::ClusterNode> nodes;
  for (const std::string& line : NonEmptyLines(nodes_text)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 3 || IsHeaderOrRule(f[0], {"HOSTNAME", "global"})) continue;
    v1::ClusterNode node;
    node.set_name(f[0]);
    node.set_state("idle");
    node.set_cpu_total(ParseClusterInt(f[2]));
    node.set_memory_total_mb(f.size() >= 5 ? ParseMemoryMb(f[4]) : 0);
    nodes[f[0]] = std::move(node);
  }
  std::map<std::string, v1::ClusterQueue> queues;
  for (const std::string& line : NonEmptyLines(queues_text)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 3 || IsHeaderOrRule(f[0], {"queuename"})) continue;
    std::string queue = f[0];
    std::string host;
    if (size_t at = f[0].find('@'); at != std::string::npos) {
      queue = TrimSpace(std::string_view(f[0]).substr(0, at));
      host = TrimSpace(std::string_view(f[0]).substr(at + 1));
    } else {
      queue = TrimSpace(queue);
    }
    if (queue.empty()) continue;
    queues.try_emplace(queue, ActiveQueue(queue));
    int32_t used = 0;
    if (size_t slash = f[2].find('/'); slash != std::string::npos) {
      std::string_view rest = std::string_view(f[2]).substr(slash + 1);
      used = ParseClusterInt(rest.substr(0, rest.find('/')));
    }
    if (host.empty()) continue;
    auto [it, created] = nodes.try_emplace(host);
    v1::ClusterNode& node = it->second;
    if (created) {
      node.set_name(host);
      node.set_state("unknown");
    }
    AddQueueName(node, queue);
    if (used > 0) node.set_state("allocated");
  }
  ParsedCluster out;
  out.nodes = SortedNodes(nodes);
  for (auto& [name, q] : queues) out.queues.push_back(std::move(q));
  return out;
}

ParsedCluster ParseClusterResults(std::string_view scheduler_type, const ClusterOutputs& outputs) {
  const std::string& nodes = OutputOf(outputs, "nodes");
  const std::string& queues = OutputOf(outputs, "queues");
  if (scheduler_type == hpc::kSchedulerSlurm) return ParseSlurmCluster(nodes);
  if (scheduler_type == hpc::kSchedulerLSF) return ParseLSFCluster(queues, nodes);
  if (scheduler_type == hpc::kSchedulerPBS) return ParsePBSCluster(queues, nodes);
  if (scheduler_type == hpc::kSchedulerSGE) return ParseSGECluster(queues, nodes);
  return {};
}

ClusterCommands ClusterCommandsFor(std::string_view scheduler_type, std::string_view bin_path) {
  std::string dir(bin_path);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  auto exe = [&](std::string_view name) {
    return bin_path.empty() ? std::string(name) : dir + "/" + std::string(name);
  };
  if (scheduler_type == hpc::kSchedulerSlurm) {
    return {{"nodes", {exe("sinfo"), {"-N", "-h", "-o", "%N|%P|%T|%c|%m|%G"}}}};
  }
  if (scheduler_type == hpc::kSchedulerLSF) {
    return {{"nodes", {exe("bhosts"), {"-w"}}}, {"queues", {exe("bqueues"), {"-w"}}}};
  }
  if (scheduler_type == hpc::kSchedulerPBS) {
    return {{"nodes", {exe("pbsnodes"), {"-a"}}}, {"queues", {exe("qstat"), {"-Q"}}}};
  }
  if (scheduler_type == hpc::kSchedulerSGE) {
    return {{"queues", {exe("qstat"), {"-f"}}}, {"nodes", {exe("qhost"), {}}}};
  }
  return {};
}

Result<ClusterOutputs> RunClusterCommands(const Context& ctx, hpcjobs::HPCExecutor& runner,
                                          const hpc::SchedulerBackend& backend,
                                          std::string_view data_root, std::string_view home_dir) {
  hpc::SchedulerRuntimeConfig runtime = backend.RuntimeConfig();
  sandbox::ExecutionContext exec_ctx;
  exec_ctx.workdir = std::string(data_root);
  exec_ctx.home_dir = std::string(home_dir);
  sandbox::ExecOptions options =
      hpcjobs::SchedulerExecOptions(runtime.env, backend.QueryTimeout(), exec_ctx);
  options.capture_machine_output = true;
  options.machine_output_byte_limit = kClusterCaptureLimit;
  ClusterOutputs outputs;
  for (const auto& [key, command] : ClusterCommandsFor(backend.Type(), runtime.bin_path)) {
    std::string line = hpcjobs::RenderShellCommand(command.binary, command.args);
    Result<sandbox::CommandResult> r = runner.RunDirect(ctx, line, options);
    if (!r) return Fail(Error::Wrap(key, r.error()));
    if (r->timed_out || r->exit_code != 0) {
      return Fail(key + ": " + TrimSpace(r->stderr_text));
    }
    outputs[key] = ClusterCommandResult{r->stdout_text, r->stderr_text};
  }
  return outputs;
}

v1::ClusterSnapshotResponse CollectClusterSnapshot(const Context& ctx, std::string_view request_id,
                                                   const ClusterSnapshotSource& source) {
  v1::ClusterSnapshotResponse response;
  response.set_request_id(std::string(request_id));
  if (source.runtime_error || !source.backend) {
    response.set_error_code("scheduler_unavailable");
    response.set_error_message(source.runtime_error ? source.runtime_error->message()
                                                    : "scheduler is not configured");
    return response;
  }
  const hpc::SchedulerBackend& backend = *source.backend;
  response.set_scheduler_type(backend.Type());
  std::shared_ptr<hpcjobs::HPCExecutor> runner = source.runner;
  if (!runner) {
    runner = std::make_shared<hpcjobs::SandboxHPCExecutor>(sandbox::NewExecutor(source.sandbox));
  }
  Result<ClusterOutputs> outputs =
      RunClusterCommands(ctx, *runner, backend, source.data_root, source.home_dir);
  if (!outputs) {
    response.set_error_code("query_failed");
    response.set_error_message(outputs.error().message());
    return response;
  }
  ParsedCluster parsed = ParseClusterResults(backend.Type(), *outputs);
  response.set_success(true);
  response.set_cluster_name(parsed.cluster_name);
  for (v1::ClusterQueue& q : parsed.queues) *response.add_queues() = std::move(q);
  for (v1::ClusterNode& n : parsed.nodes) *response.add_nodes() = std::move(n);
  return response;
}

void HandleClusterSnapshotRequest(const Context& ctx, const v1::ClusterSnapshotRequest* request,
                                  const ClusterSnapshotSource& source,
                                  const std::function<Status(v1::ControlWorkerMessage)>& send) {
  if (request == nullptr || !send) return;
  v1::ControlWorkerMessage message;
  *message.mutable_cluster_snapshot_response() =
      CollectClusterSnapshot(ctx, request->request_id(), source);
  (void)send(std::move(message));
}

}  // namespace korvanth::worker::taskreview
