/*
 * Runs a single HTTP request through libcurl and hands back first its headers, then its body in
 * pieces. Start checks the request, creates the curl handles and sets their options; after that
 * AwaitHeaders comes first and Read follows until it returns an empty string. Both drive curl
 * through Pump, and while curl runs there, OnHeader and OnBody fill the status, header and buffer
 * fields that Pump's condition looks at. Pump records curl's own outcome in finished_ and result_,
 * which its callers turn into errors, and Finish gives the easy handle back.
 */
#include "http/transfer.h"

#include <fmt/format.h>

#include <utility>

#include "util/text.h"

namespace korvanth::http::detail {
namespace {

// The longest curl sleeps without a socket event, a timer of its own or a
// wake-up. Only a safety net: every event that matters wakes it earlier.
constexpr int kPollMillis = 60'000;

// Accepts the token characters of HTTP, used here for methods and field names. Empty input fails,
// and so does a byte from 0x80 up, since neither the ranges nor the list holds it; "X Y" fails at
// the space.
bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// An empty value passes, as do tabs and bytes from 0x80 up. CR and LF are refused with the other
// control bytes because they would end the header line early and begin another.
bool ValidFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Strips line ends only at the back. The blank line "\r\n" that closes a header block thus becomes
// empty, which is how OnHeader recognises it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Failures of the request itself, which another try cannot mend.
bool IsRequestFailure(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_OUT_OF_MEMORY:
      return true;
    // A code not listed counts as a failure of the connection, so AwaitHeaders attaches
    // ConnectionFailure to it.
    default:
      return false;
  }
}

}  // namespace

Transfer::Transfer(const Context& ctx, Request req, const CurlApi* curl)
    : curl_(curl), ctx_(ctx), req_(std::move(req)) {}

// The order matters: curl uses the header list without copying it, so the list may go only after
// Finish has cleaned up the easy handle. The multi handle goes last, when multi_ and any copy held
// by a wake-up callback are gone.
Transfer::~Transfer() {
  Finish();
  curl_->slist_free_all(header_list_);
}

// May be called repeatedly, since easy_ is null after the first time. It leaves result_,
// error_buffer_ and buffer_ alone, so callers can still build an error or hand out bytes
// afterwards.
void Transfer::Finish() {
  if (easy_ != nullptr) {
    curl_->multi_remove_handle(multi_.get(), easy_);
    curl_->easy_cleanup(easy_);
    easy_ = nullptr;
  }
  finished_ = true;
}

Result<std::unique_ptr<Transfer>> Transfer::Start(const Context& ctx, Request req,
                                                  const TransferSettings& settings) {
  if (!ValidToken(req.method))
    return Fail(fmt::format("net/http: invalid method {}", Quote(req.method)));
  for (const auto& [name, value] : req.headers.entries()) {
    if (!ValidToken(name))
      return Fail(fmt::format("net/http: invalid header field name {}", Quote(name)));
    if (!ValidFieldValue(value)) {
      return Fail(fmt::format("net/http: invalid header field value for {}", Quote(name)));
    }
  }
  KV_ASSIGN_OR_RETURN(const CurlApi* curl, Curl());
  // The object must be at its final address before Configure, because curl keeps pointers to it,
  // to error_buffer_ and to the request body. From here on an early return lets the destructor
  // release whatever has been created.
  std::unique_ptr<Transfer> t(new Transfer(ctx, std::move(req), curl));
  CURLM* multi = curl->multi_init();
  if (multi == nullptr) return Fail("curl: cannot create a transfer");
  t->multi_ = std::shared_ptr<CURLM>(multi, [curl](CURLM* m) { curl->multi_cleanup(m); });
  t->easy_ = curl->easy_init();
  if (t->easy_ == nullptr) return Fail("curl: cannot create a transfer");
  KV_RETURN_IF_ERROR(t->Configure(settings));
  if (CURLMcode mc = curl->multi_add_handle(multi, t->easy_); mc != CURLM_OK) {
    return Fail(fmt::format("curl: {}", curl->multi_strerror(mc)));
  }
  return t;
}

Status Transfer::Configure(const TransferSettings& s) {
  CURLcode rc = CURLE_OK;
  // The first failing option stops all later ones and its code stays in rc, so a single check at
  // the end of Configure is enough.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_->easy_setopt(easy_, option, value);
  };
  set(CURLOPT_URL, req_.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  const std::string& m = req_.method;
  // POST, PUT and PATCH count as having a body even when it is empty, so that a length of 0 is
  // sent. The size is set explicitly because the body may hold NUL bytes, and curl reads the bytes
  // straight from req_, which must not change during the transfer.
  bool has_body = !req_.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    set(CURLOPT_POSTFIELDS, req_.body.data());
    // POSTFIELDS makes the method POST; for PUT, PATCH and others this replaces the word in the
    // request line while the body is still sent.
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (m != "GET") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // curl adds fields of its own unless told not to; send only what the
  // caller asked for.
  for (const auto& [name, value] : req_.headers.entries()) {
    // In curl's syntax "Name:" removes a field and "Name;" sends it empty. A field X-A with an
    // empty value therefore goes into the list as "X-A;".
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list_ = curl_->slist_append(header_list_, line.c_str());
  }
  if (!req_.headers.Has("Accept")) header_list_ = curl_->slist_append(header_list_, "Accept:");
  if (!req_.headers.Has("Content-Type")) {
    header_list_ = curl_->slist_append(header_list_, "Content-Type:");
  }
  // Without an Expect field curl sends a larger body at once instead of waiting for a 100 answer.
  header_list_ = curl_->slist_append(header_list_, "Expect:");
  set(CURLOPT_HTTPHEADER, header_list_);

  // The proxy decision is ours: an empty proxy (and an empty exception
  // list) keeps curl from consulting the environment itself.
  std::string proxy = s.proxy.value_or("");
  // Go's SOCKS5 dialer lets the proxy resolve host names.
  if (proxy.starts_with("socks5://")) proxy = "socks5h://" + proxy.substr(9);
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");

  if (!s.ca_file.empty()) {
    set(CURLOPT_CAINFO, s.ca_file.c_str());
    set(CURLOPT_PROXY_CAINFO, s.ca_file.c_str());
  }
  if (s.insecure_skip_verify) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (s.timeout.count() > 0) {
    // Rounds up because curl takes 0 as no limit: a positive timeout below one millisecond becomes
    // 1, not 0.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(s.timeout).count();
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (rc != CURLE_OK) return Fail(fmt::format("curl: {}", curl_->easy_strerror(rc)));
  return {};
}

// curl calls this once for each header line, line end included. Returning anything but n would
// make curl abort the transfer, so lines that are skipped return n too.
size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t n = size * count;
  if (t->headers_done_) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    int code = 0;
    // For "HTTP/1.1 204 No Content" the space is at 8 and the loop reads 2, 20, 204, then stops at
    // the next space. Without a space, npos + 1 wraps to 0, but the condition ends the loop at
    // once and the code stays 0.
    for (size_t i = space + 1; space != std::string_view::npos && i < line.size(); ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      code = code * 10 + (line[i] - '0');
    }
    t->status_ = code;
    // Each status line starts a new response, so fields of an earlier 1xx answer are dropped here.
    t->headers_ = Headers();
    return n;
  }
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) {
    if (t->status_ >= 200) t->headers_done_ = true;  // 1xx answers precede the real one
    return n;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;
  t->headers_.Add(std::string(Trim(trimmed.substr(0, colon))),
                  std::string(Trim(trimmed.substr(colon + 1))));
  return n;
}

// Takes all that curl offers. One multi_perform can call this several times, so a single Read may
// return several of curl's chunks joined.
size_t Transfer::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->buffer_.append(data, size * count);
  return size * count;
}

// Success means only that waiting is over. A transfer that curl ended with an error also returns
// success here, so callers must look at result_.
template <class Ready>
Status Transfer::Pump(Ready ready) {
  // The context's end interrupts curl's sleep. The callback may run on
  // another thread after this call returns, so it holds the multi handle.
  WatchToken wake =
      ctx_.AfterFunc([multi = multi_, curl = curl_] { curl->multi_wakeup(multi.get()); });
  // The context is checked at the start of each pass, so a wake-up during the poll ends the loop
  // on the next one. curl remembers a wake-up sent before the poll begins, so one that falls
  // between check and poll is not lost.
  for (;;) {
    if (std::optional<Error> err = ctx_.Err()) return Fail(*err);
    int running = 0;
    CURLMcode mc = curl_->multi_perform(multi_.get(), &running);
    if (mc != CURLM_OK) return Fail(fmt::format("curl: {}", curl_->multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl_->multi_info_read(multi_.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    // Tested after multi_perform, because the callbacks that change the condition run inside it,
    // and before the poll, which could otherwise sleep although the data is already there.
    if (ready() || finished_) return {};
    mc = curl_->multi_poll(multi_.get(), nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) return Fail(fmt::format("curl: {}", curl_->multi_strerror(mc)));
  }
}

Error Transfer::CurlError(CURLcode code, bool reading_body) const {
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return Error(kDeadlineExceeded,
                 reading_body ? "context deadline exceeded (Client.Timeout or context "
                                "cancellation while reading body)"
                              : "context deadline exceeded (Client.Timeout exceeded while "
                                "awaiting headers)");
  }
  if (code == CURLE_PARTIAL_FILE && reading_body) return Error("unexpected EOF");
  // curl's error buffer usually says more than the general text for the code, but it can be empty.
  std::string text = error_buffer_[0] != '\0' ? error_buffer_ : curl_->easy_strerror(code);
  return Error(text);
}

Status Transfer::AwaitHeaders() {
  if (Status st = Pump([this] { return headers_done_; }); !st) {
    Finish();
    return st;
  }
  // Headers count as success even if the transfer failed in the same pass; result_ keeps that
  // failure for Read to report.
  if (headers_done_) return {};
  Finish();
  if (result_ == CURLE_OK) return Fail("malformed HTTP response");
  Error err = CurlError(result_, false);
  if (IsRequestFailure(result_)) return Fail(std::move(err));
  return Fail(err.WithDetail(ConnectionFailure{}));
}

Result<std::string> Transfer::Read() {
  if (read_error_) return Fail(*read_error_);
  // Makes a failure final: the handle is released, unread bytes are dropped and the stored error
  // answers every later call.
  auto fail = [this](Error e) {
    Finish();
    buffer_.clear();
    read_error_ = e;
    return Fail(std::move(e));
  };
  if (std::optional<Error> err = ctx_.Err()) return fail(*err);
  if (buffer_.empty() && !finished_) {
    if (Status st = Pump([this] { return !buffer_.empty(); }); !st) return fail(st.error());
  }
  // Bytes that came in before a failure are delivered first; the failure follows on the next call,
  // when the buffer is empty.
  if (!buffer_.empty()) return std::exchange(buffer_, std::string());
  // Reached only with an empty buffer and a finished transfer. The first such call releases the
  // handle; after a good end, later calls skip this block and return "" again.
  if (easy_ != nullptr || result_ != CURLE_OK) {
    CURLcode code = result_;
    Finish();
    if (code != CURLE_OK) return fail(CurlError(code, true));
  }
  return std::string();
}

}  // namespace korvanth::http::detail
