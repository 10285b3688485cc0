// What every work-directory request shares: its operation's name and road,
// the path it names, its deadline and the context that ends at it, the test
// for a recursive listing of the root, and replies for failures.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "util/context.h"
#include "util/error.h"
#include "util/time.h"
#include "worker/workdir/failure.h"

namespace worker::v1 {
class WorkdirListFiles;
class WorkdirRequest;
class WorkdirResponse;
}  // namespace worker::v1

namespace korvanth::worker::workdir {

namespace pb = ::worker::v1;

// The service's clock; every deadline, expiry and queue-wait computation
// reads the current time from one of these. Empty means the wall clock.
using NowFunc = std::function<Time()>;
Time NowFrom(const NowFunc& now);

// These read the row of the request's operation (worker/workdir/operation);
// a request without an operation has none.
// The name of the operation field that is set ("read_file", ...), empty
// when none is.
std::string OperationName(const pb::WorkdirRequest& request);
// The operations answered on the synchronous road.
bool IsSyncOperation(const pb::WorkdirRequest& request);
// Those that go to the write queue.
bool IsMutatingOperation(const pb::WorkdirRequest& request);
// The trimmed path the operation names (copy_file: its destination); empty
// for exec and for a request without an operation.
std::string RequestRelativePath(const pb::WorkdirRequest& request);

// The default deadline of the request's operation; 15 s without one.
Duration DefaultDeadlineSpan(const pb::WorkdirRequest& request);
// Writes now + the default span (whole Unix milliseconds) into a request
// whose deadline_unix_ms is 0, and returns the deadline it denotes; any
// other value is used as sent.
Time EnsureRequestDeadline(pb::WorkdirRequest& request, Time now);

// The error a request deadline context ends with: "workdir request deadline
// expired".
inline constexpr ErrorKind kRequestDeadlineExpired{"workdir request deadline expired"};

// A child of `parent` holding the request's deadline, that ends when the
// deadline passes (measured from `now` on the parent's clock). Release it
// when the request is answered.
std::pair<Context, CancelFunc> RequestDeadlineContext(const Context& parent, Time deadline,
                                                      Time now);
// The request deadline a context holds; the zero time when none.
Time RequestDeadlineFromContext(const Context& ctx);
// The error of an ended context: kRequestDeadlineExpired when it ended
// because the request deadline passed, else its own error; none while it
// runs.
std::optional<Error> ContextCause(const Context& ctx);
// True when the context ended because its request deadline passed.
bool RequestDeadlineExpired(const Context& ctx);

// A listing path as the platform means it: trimmed, backslashes turned into
// "/", one leading "workdir://" removed, cleaned ("." when empty).
std::string CanonicalWorkdirPolicyPath(std::string_view path);
// A recursive listing of the work directory itself.
bool IsRecursiveWorkdirRoot(const pb::WorkdirListFiles* list);
// The failure that refuses it (kind recursive_root).
Error RecursiveRootFailure();

// now - enqueued in whole milliseconds; 0 when enqueued is unset or later.
int64_t QueueWaitMilliseconds(Time now, Time enqueued);

// Refuses a request that names anything with a byte the kernel stops at: a
// NUL in any text field of the request or of its operation (paths, names,
// user and account names, command words) would otherwise be cut short by
// the system call, so "..\0x" would pass the component checks and reach the
// parent directory. The fields the operation's row calls content (the edit's
// search and replace texts) stay free. The failure reads "<field> must not contain a NUL byte".
Status ValidateRequestText(const pb::WorkdirRequest& request);

// {request_id, success false, error text, code of its failure}.
pb::WorkdirResponse NewFailureResponse(std::string_view request_id, const Error& failure);

}  // namespace korvanth::worker::workdir
