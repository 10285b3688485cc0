// libFuzzer target for what the supervision daemon reads from outside: the
// worker's log, line by line, as the log tailer hands it to the statistics
// (LogParser::ParseEntry), and the answers of the control socket as the
// client decodes them (DecodeStatus, DecodeSnapshot). Every number comes in
// range-checked: a count in the statistics never goes below zero, a
// snapshot written out reads back as itself, and a decoded status or
// snapshot written out and read again is unchanged.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/json.h"
#include "worker/daemon/log_parser.h"
#include "worker/daemon/socket.h"
#include "worker/daemon/stats.h"

namespace {

using namespace korvanth;
namespace daemon = worker::daemon;

[[noreturn]] void Die(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "%s\ninput: [%.*s]\n%s\n", what, static_cast<int>(input.size()),
               input.data(), detail.c_str());
  std::abort();
}

void CheckCounters(const daemon::Counters& c, std::string_view input) {
  for (int64_t v : {c.heartbeats_sent, c.heartbeat_failures, c.connections_total,
                    c.connection_failures, c.tasks_total, c.tasks_completed, c.task_failures,
                    c.tool_calls_total, c.tool_call_errors}) {
    if (v < 0) Die("a counter went below zero", input, std::to_string(v));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The log, as the tailer hands it on: each line that is a JSON object.
  daemon::StatsCollector stats;
  daemon::LogParser parser(&stats);
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    auto record = util::ParseJSON(input.substr(start, end - start));
    if (record && record->is_object()) parser.ParseEntry(*record);
    start = end + 1;
  }
  const daemon::StatsSnapshot snapshot = stats.Snapshot();
  CheckCounters(snapshot.counters, input);
  for (const auto& [name, tool] : snapshot.tools) {
    if (tool.total_calls < 0 || tool.error_count < 0 || tool.error_count > tool.total_calls) {
      Die("a tool's counts are out of order", input, name);
    }
  }
  const std::string written = daemon::EncodeSnapshot(snapshot);
  auto reread = daemon::DecodeSnapshot(written);
  if (!reread) Die("a written snapshot does not read back", input, written);
  if (daemon::EncodeSnapshot(*reread) != written) {
    Die("a written snapshot reads back as another", input, written);
  }

  // The control socket's answers, as the client reads them.
  if (auto status = daemon::DecodeStatus(input)) {
    const std::string once = daemon::AnswerBody(daemon::StatusToJSON(*status));
    auto again = daemon::DecodeStatus(once);
    if (!again) Die("a status written out does not read back", input, once);
    if (daemon::AnswerBody(daemon::StatusToJSON(*again)) != once) {
      Die("a status written out reads back as another", input, once);
    }
  }
  if (auto decoded = daemon::DecodeSnapshot(input)) {
    const std::string once = daemon::EncodeSnapshot(*decoded);
    auto again = daemon::DecodeSnapshot(once);
    if (!again || daemon::EncodeSnapshot(*again) != once) {
      Die("a snapshot written out does not read back as itself", input, once);
    }
  }
  return 0;
}
