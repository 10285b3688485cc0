// The tracer of a platform task: every span opened in the task's work is
// recorded in memory and, when it ends, sent to the platform as one
// SpanSync. Spans are numbered per tracer from 1 in the order they start,
// whatever their nesting; all share the trace id "run-<run id>".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tracing/tracing.h"
#include "util/time.h"
#include "worker/runs/outbound.h"

namespace korvanth::worker::runs {

class GrpcTracer;

class GrpcSpan final : public core::tracing::Span {
 public:
  GrpcSpan(std::shared_ptr<GrpcTracer> tracer, std::string id, std::string parent_id,
           std::string name);

  void AddEvent(std::string_view name,
                const std::vector<core::tracing::Attribute>& attributes) override;
  // Records the end and sends the span; ending again sends it again with a
  // new end time. A send error is logged ("failed to send span sync").
  void End() override;
  void RecordError(const Error& err) override;
  void SetAttributes(const std::vector<core::tracing::Attribute>& attributes) override;
  void SetStatus(core::tracing::StatusCode code, std::string_view description) override;

  const std::string& id() const { return id_; }

 private:
  struct Event {
    std::string name;
    std::string timestamp;  // RFC 3339 with nanoseconds, local offset
    std::vector<core::tracing::Attribute> attributes;
  };

  std::shared_ptr<GrpcTracer> tracer_;
  const std::string id_;
  const std::string parent_id_;
  const std::string name_;
  const Time started_at_;
  std::mutex mu_;  // guards the fields below
  core::tracing::StatusCode status_code_ = core::tracing::kStatusUnset;
  std::string status_msg_;
  std::vector<core::tracing::Attribute> attributes_;
  std::vector<Event> events_;
};

class GrpcTracer final : public core::tracing::Tracer,
                         public std::enable_shared_from_this<GrpcTracer> {
 public:
  GrpcTracer(std::string task_id, std::string run_id, OutboundSender send);

  // Opens a span whose parent is the context's span when that is one of
  // ours. The options are not read: the tracing start function applies them.
  std::pair<Context, std::shared_ptr<core::tracing::Span>> Start(
      const Context& ctx, std::string_view name,
      const std::vector<core::tracing::SpanOption>& options) override;

  const std::string& task_id() const { return task_id_; }
  const std::string& run_id() const { return run_id_; }
  const std::string& trace_id() const { return trace_id_; }
  Status Send(::worker::v1::WorkerMessage message) const;

 private:
  const std::string task_id_;
  const std::string run_id_;
  const std::string trace_id_;
  OutboundSender send_;
  std::atomic<int64_t> span_seq_{0};
};

std::shared_ptr<GrpcTracer> NewGrpcTracer(std::string task_id, std::string run_id,
                                          OutboundSender send);

}  // namespace korvanth::worker::runs
