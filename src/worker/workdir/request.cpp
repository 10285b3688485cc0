/*
 * Derives from a protobuf request what its handling needs: the facts in its operation's row, the
 * deadline, the path checks and the failure reply. The row is looked up again on each question,
 * and a request without an operation gets a neutral answer instead of an error. Deadlines run
 * through a chain: EnsureRequestDeadline settles the absolute time, RequestDeadlineContext
 * converts it to the steady clock and stores both under one key, and the expiry test and
 * ContextCause later judge an ended context by that stored value.
 */
#include "worker/workdir/request.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "util/filepath.h"
#include "util/text.h"
#include "worker/v1/worker.pb.h"
#include "worker/workdir/operation/operation.h"

namespace korvanth::worker::workdir {
namespace {

// The wall time is what callers get back, and the steady time is what expiry is judged by. Both
// are kept because the steady one may have been shortened and cannot be turned back into the
// deadline.
struct DeadlineValue {
  Time deadline;
  SteadyClock::time_point steady;
};
const ContextKey<DeadlineValue> kRequestDeadlineKey;

// The first text field below `m` (by field number, nested messages
// included) that holds a NUL byte, named by its dotted path. The `content`
// fields (dotted names) hold file content and are left out.
std::optional<std::string> FieldWithNul(const google::protobuf::Message& m,
                                        const std::string& prefix,
                                        const std::vector<std::string>& content) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection& r = *m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns only the fields that are set, ordered by field number, which is what makes
  // the first hit the lowest-numbered one.
  r.ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    const std::string name = prefix.empty() ? f->name() : prefix + "." + f->name();
    // This comes before the descent, so a listed name that is itself a message is skipped with
    // everything below it.
    if (std::ranges::find(content, name) != content.end()) continue;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      const int n = f->is_repeated() ? r.FieldSize(m, f) : 1;
      for (int i = 0; i < n; ++i) {
        const auto& sub = f->is_repeated() ? r.GetRepeatedMessage(m, f, i) : r.GetMessage(m, f);
        if (auto found = FieldWithNul(sub, name, content)) return found;
      }
      continue;
    }
    if (f->type() != FieldDescriptor::TYPE_STRING) continue;  // bytes are content
    const int n = f->is_repeated() ? r.FieldSize(m, f) : 1;
    for (int i = 0; i < n; ++i) {
      // Reflection may return a reference to this buffer instead of to the message's own string,
      // so it has to live as long as `v`.
      std::string scratch;
      const std::string& v = f->is_repeated() ? r.GetRepeatedStringReference(m, f, i, &scratch)
                                              : r.GetStringReference(m, f, &scratch);
      if (v.find('\0') != std::string::npos) return name;
    }
  }
  return std::nullopt;
}

}  // namespace

Status ValidateRequestText(const pb::WorkdirRequest& request) {
  std::vector<std::string> content;
  if (const operation::Operation* op = operation::OperationOf(request)) {
    for (std::string_view field : op->content_fields) {
      // The name must have the form FieldWithNul builds from the top level down, operation field
      // first, or the exemption would not match.
      content.push_back(fmt::format("{}.{}", op->name, field));
    }
  }
  if (auto field = FieldWithNul(request, "", content)) {
    return Fail(NewFailure(kKindInvalidPath, *field + " must not contain a NUL byte"));
  }
  return {};
}

Time NowFrom(const NowFunc& now) { return now ? now() : Time::NowUTC(); }

std::string OperationName(const pb::WorkdirRequest& request) {
  const operation::Operation* op = operation::OperationOf(request);
  return op == nullptr ? "" : std::string(op->name);
}

bool IsSyncOperation(const pb::WorkdirRequest& request) {
  const operation::Operation* op = operation::OperationOf(request);
  return op != nullptr && op->road == operation::Road::kSync;
}

bool IsMutatingOperation(const pb::WorkdirRequest& request) {
  const operation::Operation* op = operation::OperationOf(request);
  return op != nullptr && op->effect == operation::Effect::kMutates;
}

std::string RequestRelativePath(const pb::WorkdirRequest& request) {
  std::vector<std::string> named =
      operation::PathsWith(request, &operation::PathField::names_operation);
  return named.empty() ? "" : TrimSpace(named.front());
}

Duration DefaultDeadlineSpan(const pb::WorkdirRequest& request) {
  const operation::Operation* op = operation::OperationOf(request);
  return op == nullptr ? std::chrono::seconds(15) : op->default_deadline;
}

Time EnsureRequestDeadline(pb::WorkdirRequest& request, Time now) {
  if (request.deadline_unix_ms() == 0) {
    request.set_deadline_unix_ms(now.Add(DefaultDeadlineSpan(request)).UnixMilli());
  }
  // Read back from the request, so the result is cut to whole milliseconds and equals what later
  // readers of the field see. For a mkdir at 1'700'000'000'000 ms it is 1'700'000'030'000 ms.
  return Time::FromUnixMilli(request.deadline_unix_ms());
}

std::pair<Context, CancelFunc> RequestDeadlineContext(const Context& parent, Time deadline,
                                                      Time now) {
  // A far deadline (INT64_MAX milliseconds) must not wrap the steady
  // clock's time into the past: the wait is held to a century.
  constexpr Duration kFarthest = std::chrono::hours(24 * 365 * 100);
  // Only the far side is limited. A deadline already passed leaves a negative span, so the steady
  // time lies before the clock's present.
  const Duration remaining = std::min(deadline.Sub(now), kFarthest);
  SteadyClock::time_point steady = parent.clock().Now() + remaining;
  // The value goes in below the deadline context, so the context handed out finds it through its
  // parent.
  Context holder = parent.WithValue(kRequestDeadlineKey, DeadlineValue{deadline, steady});
  return WithDeadline(holder, steady);
}

Time RequestDeadlineFromContext(const Context& ctx) {
  const DeadlineValue* v = ctx.Value(kRequestDeadlineKey);
  return v == nullptr ? Time() : v->deadline;
}

bool RequestDeadlineExpired(const Context& ctx) {
  std::optional<Error> err = ctx.Err();
  // A shorter timeout on a parent ends the context with this same error, so the steady time must
  // be compared as well. With a 2 s parent and a 1 h request deadline, the end after 2 s is not
  // the request's expiry.
  if (!err || !err->Is(kDeadlineExceeded)) return false;
  const DeadlineValue* v = ctx.Value(kRequestDeadlineKey);
  return v != nullptr && ctx.clock().Now() >= v->steady;
}

std::optional<Error> ContextCause(const Context& ctx) {
  std::optional<Error> err = ctx.Err();
  if (err && RequestDeadlineExpired(ctx)) return Error(kRequestDeadlineExpired);
  return err;
}

std::string CanonicalWorkdirPolicyPath(std::string_view path) {
  std::string p = TrimSpace(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.starts_with("workdir://")) p.erase(0, 10);
  return filepath::Clean(p);
}

bool IsRecursiveWorkdirRoot(const pb::WorkdirListFiles* list) {
  if (list == nullptr || !list->recursive()) return false;
  std::string p = CanonicalWorkdirPolicyPath(list->relative_path());
  // Cleaning keeps a leading slash, so the root has two final forms: "a/.." ends as "." and "//"
  // as "/".
  return p == "." || p == "/";
}

Error RecursiveRootFailure() {
  return NewFailure(kKindRecursiveRoot,
                    "recursive listing of the workspace root is not allowed; select a project "
                    "subdirectory");
}

int64_t QueueWaitMilliseconds(Time now, Time enqueued) {
  if (enqueued.IsZero() || enqueued > now) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(enqueued)).count();
}

pb::WorkdirResponse NewFailureResponse(std::string_view request_id, const Error& failure) {
  pb::WorkdirResponse response;
  response.set_request_id(std::string(request_id));
  response.set_success(false);
  response.set_error(failure.message());
  response.set_error_code(static_cast<pb::WorkdirErrorCode>(FailureErrorCode(failure)));
  return response;
}

}  // namespace korvanth::worker::workdir
