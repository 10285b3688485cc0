// One HTTP exchange on libcurl, driven from the thread that reads it.
//
// Each transfer has its own curl multi handle. The reading thread runs curl
// until what it needs (the headers, more body bytes) is there, sleeping in
// curl_multi_poll between socket events. Ending the context wakes that
// sleep through curl_multi_wakeup, so cancellation takes effect at once
// rather than at the next progress tick. Internal to the HTTP client.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "http/client.h"
#include "http/curl_api.h"

namespace korvanth::http::detail {

// The detail of an exchange that failed on its way to the server rather
// than by its request, its certificate or its context.
struct ConnectionFailure {};

struct TransferSettings {
  std::optional<std::string> proxy;  // nullopt: connect directly
  std::string ca_file;
  bool insecure_skip_verify = false;
  Duration timeout{0};
};

class Transfer {
 public:
  // Sets the exchange up; nothing is sent until AwaitHeaders. Fails only
  // when curl refuses the settings.
  static Result<std::unique_ptr<Transfer>> Start(const Context& ctx, Request req,
                                                 const TransferSettings& settings);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Runs the exchange until the final response's headers have arrived. A
  // failure of the connection (worth another try, unlike one of the request,
  // certificate or context) carries ConnectionFailure.
  Status AwaitHeaders();
  int status() const { return status_; }
  Headers TakeHeaders() { return std::move(headers_); }

  // The next body bytes; "" at the end. See Body::Read.
  Result<std::string> Read();

 private:
  Transfer(const Context& ctx, Request req, const CurlApi* curl);

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);

  Status Configure(const TransferSettings& settings);
  // Runs curl until ready() holds or the transfer has finished.
  template <class Ready>
  Status Pump(Ready ready);
  Error CurlError(CURLcode code, bool reading_body) const;
  void Finish();

  const CurlApi* curl_;
  Context ctx_;
  Request req_;
  std::shared_ptr<CURLM> multi_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  Headers headers_;
  bool headers_done_ = false;
  std::string buffer_;  // body bytes received and not yet read
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> read_error_;  // repeated by every later read
};

}  // namespace korvanth::http::detail
