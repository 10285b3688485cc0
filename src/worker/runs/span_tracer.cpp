/*
 * Builds spans in memory and turns each one into a SpanSync message when it ends.
 * GrpcTracer::Start numbers the span, takes its parent from the context and returns a new context
 * holding the span, so later starts under that context nest beneath it. Events, attributes and
 * status gather under the span's mutex until End encodes them and passes the message to the
 * tracer's sender. Each span shares ownership of its tracer, which therefore outlives it.
 */
#include "worker/runs/span_tracer.h"

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/logging/logger.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::runs {

namespace {

namespace tracing = core::tracing;

nlohmann::json AttributeObject(const std::vector<tracing::Attribute>& attributes) {
  nlohmann::json out = nlohmann::json::object();
  for (const tracing::Attribute& a : attributes) {
    // Assignment by key means a repeated attribute key keeps its last value, so setting an
    // attribute again overrides the earlier one even though SetAttributes only appends.
    std::visit([&](const auto& v) { out[a.key] = v; }, a.value);
  }
  return out;
}

}  // namespace

GrpcSpan::GrpcSpan(std::shared_ptr<GrpcTracer> tracer, std::string id, std::string parent_id,
                   std::string name)
    : tracer_(std::move(tracer)),
      id_(std::move(id)),
      parent_id_(std::move(parent_id)),
      name_(std::move(name)),
      started_at_(Time::Now()) {}

void GrpcSpan::AddEvent(std::string_view name, const std::vector<tracing::Attribute>& attributes) {
  Event event{std::string(name), Time::Now().FormatRFC3339Nano(), attributes};
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

void GrpcSpan::SetAttributes(const std::vector<tracing::Attribute>& attributes) {
  std::lock_guard lock(mu_);
  attributes_.insert(attributes_.end(), attributes.begin(), attributes.end());
}

void GrpcSpan::SetStatus(tracing::StatusCode code, std::string_view description) {
  std::lock_guard lock(mu_);
  status_code_ = code;
  status_msg_ = std::string(description);
}

void GrpcSpan::RecordError(const Error& err) { SetStatus(tracing::kStatusError, err.message()); }

void GrpcSpan::End() {
  ::worker::v1::WorkerMessage out;
  ::worker::v1::SpanSync& sync = *out.mutable_span_sync();
  {
    // The lock covers only the mutable fields. It is released before Send, so a slow sender does
    // not block other threads adding events to this span.
    std::lock_guard lock(mu_);
    sync.set_ended_at_ms(Time::Now().UnixMilli());
    sync.set_status_code(status_code_);
    sync.set_status_msg(status_msg_);
    if (!attributes_.empty()) sync.set_attributes(util::EncodeJSON(AttributeObject(attributes_)));
    if (!events_.empty()) {
      // The ordered type keeps the keys in insertion order: name, timestamp, then attributes when
      // there are some.
      nlohmann::ordered_json events = nlohmann::ordered_json::array();
      for (const Event& e : events_) {
        nlohmann::ordered_json j;
        j["name"] = e.name;
        j["timestamp"] = e.timestamp;
        if (!e.attributes.empty()) j["attributes"] = AttributeObject(e.attributes);
        events.push_back(std::move(j));
      }
      sync.set_events(util::EncodeJSON(events));
    }
  }
  sync.set_task_id(tracer_->task_id());
  sync.set_run_id(tracer_->run_id());
  sync.set_span_id(id_);
  sync.set_trace_id(tracer_->trace_id());
  sync.set_parent_span_id(parent_id_);
  sync.set_name(name_);
  sync.set_started_at_ms(started_at_.UnixMilli());
  if (Status sent = tracer_->Send(std::move(out)); !sent) {
    static const auto log = util::logging::New("worker");
    log->Errorw("failed to send span sync", "component", "worker", "run_id", tracer_->run_id(),
                "span", name_, "error", sent.error().message());
  }
}

// The trace id is built from the member run_id_, not the parameter, which has been moved from by
// then. This relies on run_id_ being declared before trace_id_.
GrpcTracer::GrpcTracer(std::string task_id, std::string run_id, OutboundSender send)
    : task_id_(std::move(task_id)),
      run_id_(std::move(run_id)),
      trace_id_("run-" + run_id_),
      send_(std::move(send)) {}

std::shared_ptr<GrpcTracer> NewGrpcTracer(std::string task_id, std::string run_id,
                                          OutboundSender send) {
  return std::make_shared<GrpcTracer>(std::move(task_id), std::move(run_id), std::move(send));
}

Status GrpcTracer::Send(::worker::v1::WorkerMessage message) const {
  // Without a sender the message is dropped and reported as success, so End logs nothing.
  if (!send_) return {};
  return send_(std::move(message));
}

std::pair<Context, std::shared_ptr<tracing::Span>> GrpcTracer::Start(
    const Context& ctx, std::string_view name, const std::vector<tracing::SpanOption>&) {
  // fetch_add returns the previous value, so the first span gets 0 + 1 and becomes "span-1". Being
  // atomic, it gives concurrent starts different numbers.
  const int64_t number = span_seq_.fetch_add(1) + 1;
  std::string parent;
  // A span of another type, or none, leaves the parent id empty, which makes the new span a root.
  if (auto current = std::dynamic_pointer_cast<GrpcSpan>(tracing::SpanFromContext(ctx))) {
    parent = current->id();
  }
  // shared_from_this needs a tracer already owned by a shared_ptr, as NewGrpcTracer creates it;
  // otherwise it throws.
  auto span = std::make_shared<GrpcSpan>(shared_from_this(), "span-" + std::to_string(number),
                                         std::move(parent), std::string(name));
  return {tracing::ContextWithSpan(ctx, span), span};
}

}  // namespace korvanth::worker::runs
