/*
 * Answers a cluster snapshot request by running the configured scheduler's listing commands and
 * turning their text into protobuf lists. The handler calls the collector, which first makes sure
 * there is a backend, then runs the commands in sequence and gives their stdout to the same
 * backend's driver to parse. The parsed hpc structs are copied into messages and moved into the
 * response. A failure at any step becomes an error code and text in that response, which carries
 * the request id either way. Nothing is kept between calls.
 */
#include "worker/taskreview/cluster_snapshot.h"

#include "hpc/drivers/table.h"
#include "sandbox/executor.h"
#include "util/text.h"

namespace korvanth::worker::taskreview {
namespace {

namespace v1 = ::worker::v1;

v1::ClusterQueue QueueMessage(const hpc::ClusterQueue& queue) {
  v1::ClusterQueue q;
  q.set_name(queue.name);
  q.set_state(queue.state);
  q.set_total_nodes(queue.total_nodes);
  q.set_idle_nodes(queue.idle_nodes);
  q.set_allocated_nodes(queue.allocated_nodes);
  q.set_down_nodes(queue.down_nodes);
  return q;
}

v1::ClusterNode NodeMessage(const hpc::ClusterNode& node) {
  v1::ClusterNode n;
  n.set_name(node.name);
  for (const std::string& q : node.queue_names) n.add_queue_names(q);
  n.set_state(node.state);
  n.set_cpu_total(node.cpu_total);
  n.set_memory_total_mb(node.memory_total_mb);
  return n;
}

}  // namespace

// Each stdout keeps its command's key, since that key is what tells the parser a node listing from
// a queue listing. stderr is left behind here, and cluster_name stays empty because nothing fills
// it.
ParsedCluster ParseClusterResults(const hpc::SchedulerDriver& driver,
                                  const ClusterOutputs& outputs) {
  hpc::ClusterListing listing;
  for (const auto& [key, result] : outputs) listing[key] = result.stdout_text;
  hpc::ClusterState state = driver.ParseClusterListing(listing);
  ParsedCluster out;
  for (const hpc::ClusterQueue& q : state.queues) out.queues.push_back(QueueMessage(q));
  for (const hpc::ClusterNode& n : state.nodes) out.nodes.push_back(NodeMessage(n));
  return out;
}

ParsedCluster ParseClusterResults(std::string_view scheduler_type, const ClusterOutputs& outputs) {
  std::shared_ptr<const hpc::SchedulerDriver> driver = hpc::drivers::Shared(scheduler_type);
  // An unknown type gives the same empty result as a listing without entries, so callers cannot
  // tell the two apart from the return value.
  return driver ? ParseClusterResults(*driver, outputs) : ParsedCluster{};
}

ClusterCommands ClusterCommandsFor(std::string_view scheduler_type, std::string_view bin_path) {
  std::shared_ptr<const hpc::SchedulerDriver> driver = hpc::drivers::Shared(scheduler_type);
  return driver ? driver->ClusterListingCommands(bin_path) : ClusterCommands{};
}

// Returns either the outputs of all commands or an error; what earlier commands printed is dropped
// when a later one fails.
Result<ClusterOutputs> RunClusterCommands(const Context& ctx, hpcjobs::HPCExecutor& runner,
                                          const hpc::SchedulerBackend& backend,
                                          std::string_view data_root, std::string_view home_dir) {
  hpc::SchedulerRuntimeConfig runtime = backend.RuntimeConfig();
  sandbox::ExecutionContext exec_ctx;
  exec_ctx.workdir = std::string(data_root);
  exec_ctx.home_dir = std::string(home_dir);
  // Built once and reused, so the query timeout applies to each command separately: with 9 s and
  // two commands the calls may take about 18 s together.
  sandbox::ExecOptions options =
      hpcjobs::SchedulerExecOptions(runtime.env, backend.QueryTimeout(), exec_ctx);
  options.capture_machine_output = true;
  options.machine_output_byte_limit = kClusterCaptureLimit;
  ClusterOutputs outputs;
  for (const auto& [key, command] : backend.Driver()->ClusterListingCommands(runtime.bin_path)) {
    std::string line = hpcjobs::RenderShellCommand(command.binary, command.args);
    Result<sandbox::CommandResult> r = runner.RunDirect(ctx, line, options);
    if (!r) return Fail(Error::Wrap(key, r.error()));
    // A timeout counts as a failure whatever the exit code says. Both cases report stderr only, so
    // a silent command leaves just "<key>: ".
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
  // The build error is looked at first, so its text wins when the backend is missing too.
  // Returning here is also what makes the dereference of the backend below valid.
  if (source.runtime_error || !source.backend) {
    response.set_error_code("scheduler_unavailable");
    response.set_error_message(source.runtime_error ? source.runtime_error->message()
                                                    : "scheduler is not configured");
    return response;
  }
  const hpc::SchedulerBackend& backend = *source.backend;
  // Set before any command runs, so that a query_failed response still names the scheduler.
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
  ParsedCluster parsed = ParseClusterResults(*backend.Driver(), *outputs);
  response.set_success(true);
  response.set_cluster_name(parsed.cluster_name);
  // parsed is local and not read again, so its messages can be moved out instead of copied.
  for (v1::ClusterQueue& q : parsed.queues) *response.add_queues() = std::move(q);
  for (v1::ClusterNode& n : parsed.nodes) *response.add_nodes() = std::move(n);
  return response;
}

void HandleClusterSnapshotRequest(const Context& ctx, const v1::ClusterSnapshotRequest* request,
                                  const ClusterSnapshotSource& source,
                                  const std::function<Status(v1::ControlWorkerMessage)>& send) {
  // Both checks come before any work: the request is dereferenced below, and calling an empty
  // std::function would throw.
  if (request == nullptr || !send) return;
  v1::ControlWorkerMessage message;
  *message.mutable_cluster_snapshot_response() =
      CollectClusterSnapshot(ctx, request->request_id(), source);
  (void)send(std::move(message));
}

}  // namespace korvanth::worker::taskreview
