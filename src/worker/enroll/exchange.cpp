/*
 * Gets a worker its client certificate from the platform and later replaces it. Enroll
 * authenticates with a bearer token and creates a new key; Renew authenticates with the stored
 * certificate and keeps its key. Both build the address with PlatformURL, send a signing request
 * through Post, unwrap the answer with OpenEnvelope and ReadStrings, then publish the results into
 * the certificate directory. That directory is the only state the two share, so Renew needs the
 * files and metadata a completed Enroll left there.
 */
#include "worker/enroll/exchange.h"

#include <arpa/inet.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "http/curl_api.h"
#include "http/url.h"
#include "util/base64.h"
#include "util/fileio.h"
#include "util/json.h"
#include "util/text.h"
#include "worker/enroll/certs.h"
#include "worker/enroll/crypto.h"
#include "worker/enroll/proxy.h"

namespace korvanth::worker::enroll {
namespace {

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr v4;
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// What one POST needs beyond its URL, headers and body.
struct PostTLS {
  std::string roots_pem = {};  // trusted roots for the server; empty: the system's
  std::string cert_pem = {};   // client certificate, with key_pem
  std::string key_pem = {};
  std::string proxy_roots = {};  // trusted roots for an https proxy; empty: the system's
};

// Filled for whatever HTTP status the server gives; judging the status is left to OpenEnvelope.
struct PostReply {
  long status = 0;
  std::string body;
};

// curl calls this once per chunk, and the chunk is not null-terminated, hence the explicit length.
// Returning a number other than the bytes offered would make curl abort the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The deleters carry the function table because curl is reached through pointers in CurlApi, so
// the handle is freed by the same library that made it.
struct CurlFree {
  const http::CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistFree {
  const http::CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

// Sends one POST and reads the whole answer. Transport failures read as
// `Post "<url>": <cause>`.
Result<PostReply> Post(const std::string& url, const std::vector<std::string>& headers,
                       const std::string& body, const PostTLS& tls, Duration timeout) {
  auto post_error = [&](std::string_view cause) {
    return Error(fmt::format("Post \"{}\": {}", url, cause));
  };
  if (url.find("://") == std::string::npos) {
    return Fail(post_error("unsupported protocol scheme \"\""));
  }
  // Both schemes, the server's and the proxy's, are settled before curl is loaded, so these
  // refusals do not depend on the library being available.
  std::string scheme = url.substr(0, url.find("://"));
  if (scheme != "http" && scheme != "https") {
    return Fail(post_error(fmt::format("unsupported protocol scheme \"{}\"", scheme)));
  }
  std::optional<ProxyURL> proxy = PlatformProxyURL();
  if (proxy) {
    if (proxy->url.scheme != "http" && proxy->url.scheme != "https") {
      return Fail(post_error(
          fmt::format("proxyconnect: unsupported proxy scheme \"{}\"", proxy->url.scheme)));
    }
    NoteClearProxyCredentials(*proxy);
  }

  Result<const http::CurlApi*> loaded = http::Curl();
  if (!loaded) return Fail(post_error(loaded.error().message()));
  const http::CurlApi* api = *loaded;
  std::unique_ptr<CURL, CurlFree> easy(api->easy_init(), CurlFree{api});
  if (!easy) return Fail(post_error("curl: cannot create a transfer"));
  std::unique_ptr<curl_slist, SlistFree> list(nullptr, SlistFree{api});
  // slist_append returns the head of the list. The old head is released first, because reset would
  // otherwise free nodes that the returned list still contains.
  for (const std::string& h : headers) list.reset(api->slist_append(list.release(), h.c_str()));
  // curl adds fields of its own unless told not to.
  for (const char* h : {"Accept:", "Expect:"}) list.reset(api->slist_append(list.release(), h));

  // Zeroed so that an empty first byte later means curl left no detailed message.
  char error_buffer[CURL_ERROR_SIZE] = {};
  PostReply reply;
  CURLcode rc = CURLE_OK;
  // The first failing option sticks in rc and turns the later calls into no-ops, so one check
  // after the last option covers them all. curl copies string options but keeps the pointers to
  // the request body, header list, error buffer and reply body, so those must stay alive and
  // unmoved until easy_perform returns.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = api->easy_setopt(easy.get(), option, value);
  };
  // CURL_BLOB_COPY makes curl take its own copy during easy_setopt, so curl never writes through
  // the const_cast pointer nor needs it afterwards.
  auto blob = [](const std::string& pem) {
    return curl_blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_WRITEFUNCTION, &CollectBody);
  set(CURLOPT_WRITEDATA, &reply.body);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The proxy is PLATFORM_HTTP_PROXY or none: an empty proxy and exception
  // list keep curl from reading the usual proxy variables.
  set(CURLOPT_PROXY, proxy ? proxy->raw.c_str() : "");
  set(CURLOPT_NOPROXY, "");
  // A zero or negative timeout sets no limit. Rounding up matters for tiny values: 0.2 ms becomes
  // 1 ms, whereas rounding down would give 0, which curl also takes as no limit.
  if (timeout.count() > 0) {
    set(CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count()));
  }
  curl_blob roots = blob(tls.roots_pem), cert = blob(tls.cert_pem), key = blob(tls.key_pem),
            proxy_roots = blob(tls.proxy_roots);
  if (!tls.roots_pem.empty()) set(CURLOPT_CAINFO_BLOB, &roots);
  if (!tls.proxy_roots.empty()) set(CURLOPT_PROXY_CAINFO_BLOB, &proxy_roots);
  // The key goes along only with a certificate; key_pem alone is ignored.
  if (!tls.cert_pem.empty()) {
    set(CURLOPT_SSLCERT_BLOB, &cert);
    set(CURLOPT_SSLCERTTYPE, "PEM");
    set(CURLOPT_SSLKEY_BLOB, &key);
    set(CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (rc != CURLE_OK) return Fail(post_error(fmt::format("curl: {}", api->easy_strerror(rc))));

  rc = api->easy_perform(easy.get());
  if (rc != CURLE_OK) {
    std::string cause = error_buffer[0] != '\0' ? error_buffer : api->easy_strerror(rc);
    // A timeout gets this fixed wording in place of curl's own text, whichever phase of the
    // transfer ran out of time.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      cause = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    }
    return Fail(post_error(cause));
  }
  // A status such as 404 or 500 is still a successful transfer here. Redirects are not followed,
  // so a 302 comes back as it is and the request headers go to no second address.
  api->easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// The "data" of an answer whose envelope says success, or the error: the
// HTTP status, the envelope's parse, then its code. `failed` is
// "enrollment failed" or "renewal failed".
Result<nlohmann::json> OpenEnvelope(const PostReply& reply, std::string_view failed) {
  // Only 200 passes; even a 201 is an error, with the raw body quoted in the message.
  if (reply.status != 200) {
    return Fail(fmt::format("{} (HTTP {}): {}", failed, reply.status, reply.body));
  }
  Result<nlohmann::json> j = ParseJSON(reply.body);
  if (!j) return Fail(Error::Wrap("parse response", j.error()));
  if (!j->is_object()) {
    return Fail(Error::Wrap(
        "parse response",
        Errorf("json: cannot unmarshal {} into value of type response", j->type_name())));
  }
  int64_t code = 0;
  nlohmann::json data;
  if (Status s = ReadField(*j, "code", code); !s)
    return Fail(Error::Wrap("parse response", s.error()));
  if (Status s = ReadField(*j, "data", data); !s)
    return Fail(Error::Wrap("parse response", s.error()));
  // The shape of "data" is checked before the code, so an answer with code 7 and a string as
  // "data" is reported as a parse error, not as code 7.
  if (!data.is_null() && !data.is_object()) {
    return Fail(Error::Wrap(
        "parse response",
        Errorf("json: cannot unmarshal {} into value of type response data", data.type_name())));
  }
  if (code != 0) return Fail(fmt::format("{} (code {})", failed, code));
  // Null becomes an empty object, so callers can look fields up by name in either case.
  return data.is_null() ? nlohmann::json::object() : data;
}

// Stops at the first field that fails, by which time earlier outputs may already be written;
// callers use the values only on success.
Status ReadStrings(const nlohmann::json& data,
                   std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (auto [key, out] : fields) {
    if (Status s = ReadField(data, key, *out); !s)
      return Fail(Error::Wrap("parse response", s.error()));
  }
  return {};
}

// The DER request is binary, which a JSON string cannot carry directly, so it travels as base64
// under "csr".
std::string CSRBody(std::string_view der) {
  nlohmann::ordered_json j;
  j["csr"] = util::EncodeBase64(der);
  return EncodeJSON(j);
}

std::ostream& Out(const ExchangeOptions& options) {
  return options.out != nullptr ? *options.out : std::cout;
}

}  // namespace

Result<std::string> PlatformURL(std::string_view platform_addr, std::string_view path,
                                bool allow_loopback_http, std::string_view what) {
  std::string addr(platform_addr);
  if (addr.empty()) return std::string(path);
  size_t sep = addr.find("://");
  if (sep == std::string::npos) return "https://" + addr + std::string(path);
  const std::string scheme = LowerASCII(std::string_view(addr).substr(0, sep));
  if (scheme == "http") {
    Result<http::URL> url = http::ParseURL(addr);
    // An address that does not parse is refused too, since its host cannot be shown to be
    // loopback; that test also guards the use of url->host.
    if (!allow_loopback_http || !url || !IsLoopbackHost(url->host)) {
      return Fail(fmt::format(
          "refusing to send {} in clear to {}; use an https:// platform address", what, addr));
    }
  }
  return addr + std::string(path);
}

// Returns the gRPC address from the answer. The address check and directory creation come before
// the request, so a failure in either means the token is never sent. The new key stays in memory
// until the answer has been read, so a rejected enrolment leaves existing key and certificate
// files untouched.
Result<std::string> Enroll(std::string_view platform_addr, std::string_view token,
                           const std::string& certs_dir, const ExchangeOptions& options) {
  KV_ASSIGN_OR_RETURN(std::string url,
                      PlatformURL(platform_addr, kEnrollPath, true, "the enrolment token"));
  if (Status s = MkdirAll(certs_dir, 0700); !s) {
    return Fail(Error::Wrap("create certs dir", s.error()));
  }
  Result<PKey> key = GenerateKey();
  if (!key) return Fail(Error::Wrap("generate key", key.error()));
  Result<std::string> csr = CreateCSR(key->get());
  if (!csr) return Fail(Error::Wrap("create CSR", csr.error()));

  PostTLS tls{.roots_pem = options.trusted_roots_pem, .proxy_roots = options.trusted_roots_pem};
  Result<PostReply> reply =
      Post(url, {"Content-Type: application/json", "Authorization: Bearer " + std::string(token)},
           CSRBody(*csr), tls, options.timeout);
  if (!reply) return Fail(Error::Wrap("enroll request", reply.error()));
  KV_ASSIGN_OR_RETURN(nlohmann::json data, OpenEnvelope(*reply, "enrollment failed"));
  WorkerMetadata md;
  std::string cert, ca;
  KV_RETURN_IF_ERROR(ReadStrings(data, {{"worker_id", &md.worker_id},
                                        {"cert", &cert},
                                        {"ca_cert", &ca},
                                        {"grpc_addr", &md.grpc_addr}}));

  Result<std::string> key_pem = EncodeSEC1PEM(key->get());
  if (!key_pem) return Fail(Error::Wrap("marshal key", key_pem.error()));
  // A key left by an earlier, failed enrolment may have been loosened; the
  // new one is private whatever the old file's mode was.
  if (Status s = PublishFile(certs_dir, kKeyFile, *key_pem, 0600, true); !s) {
    return Fail(Error::Wrap("write key", s.error()));
  }
  if (Status s = PublishFile(certs_dir, kCertFile, cert, 0644); !s) {
    return Fail(Error::Wrap("write cert", s.error()));
  }
  if (Status s = PublishFile(certs_dir, kCAFile, ca, 0644); !s) {
    return Fail(Error::Wrap("write CA cert", s.error()));
  }
  md.platform_addr = std::string(platform_addr);
  md.enrolled_at = Time::Now().FormatRFC3339();
  // Metadata goes last: on a first enrolment that stops earlier, Renew finds none and refuses to
  // run.
  KV_RETURN_IF_ERROR(SaveMetadata(certs_dir, md));
  Out(options) << "Worker enrolled successfully (ID: " << md.worker_id << ")\n";
  return md.grpc_addr;
}

// Loopback http is not accepted here, unlike in Enroll. The key file is only read: the request is
// made with the existing key, and just the certificate and CA are replaced.
Status Renew(std::string_view platform_addr, const std::string& certs_dir,
             const ExchangeOptions& options) {
  Result<CertFiles> files = LoadCerts(certs_dir);
  if (!files) return Fail(Error::Wrap("load certs", files.error()));
  std::vector<PEMBlock> key_blocks = DecodePEM(files->key_pem);
  // Only the first PEM block is parsed as the key; later blocks are ignored.
  if (key_blocks.empty()) return Fail("decode key PEM");
  Result<PKey> key = ParseSEC1Key(key_blocks[0].bytes);
  if (!key) return Fail(Error::Wrap("parse key", key.error()));
  Result<std::optional<WorkerMetadata>> md = LoadMetadata(certs_dir);
  if (!md) return Fail(Error::Wrap("read metadata", md.error()));
  // The outer result reports a failed read, the inner optional an absent file, and each has its
  // own message.
  if (!*md) return Fail(fmt::format("metadata.json not found in {}", certs_dir));
  Result<std::string> csr = CreateCSR(key->get());
  if (!csr) return Fail(Error::Wrap("create CSR", csr.error()));
  Result<std::string> url = PlatformURL(platform_addr, kRenewPath, false, "a renewal");
  if (!url) return Fail(Error::Wrap("create request", url.error()));

  if (Status s = CheckKeyPair(files->cert_pem, files->key_pem); !s) {
    return Fail(Error::Wrap("build renew client", Error::Wrap("load key pair", s.error())));
  }
  // Post takes empty roots to mean the system's, so a CA file without certificates has to stop
  // here, or the renewal could trust servers outside the platform's own CA.
  if (CountCertificates(files->ca_pem) == 0) {
    return Fail(Error::Wrap("build renew client", Error("append CA cert")));
  }
  // The server is checked against the stored CA alone; the roots from options apply only to an
  // https proxy.
  PostTLS tls{.roots_pem = files->ca_pem,
              .cert_pem = files->cert_pem,
              .key_pem = files->key_pem,
              .proxy_roots = options.trusted_roots_pem};
  Result<PostReply> reply =
      Post(*url, {"Content-Type: application/json", "X-Worker-ID: " + (*md)->worker_id},
           CSRBody(*csr), tls, options.timeout);
  if (!reply) return Fail(Error::Wrap("renew request", reply.error()));
  KV_ASSIGN_OR_RETURN(nlohmann::json data, OpenEnvelope(*reply, "renewal failed"));
  std::string cert, ca;
  KV_RETURN_IF_ERROR(ReadStrings(data, {{"cert", &cert}, {"ca_cert", &ca}}));
  // Checked before anything is written, so a bad answer leaves the working certificate and CA in
  // place.
  if (Status s = VerifyIssuedCertificate(cert, ca, key->get()); !s) {
    return Fail(Error::Wrap("renewal failed", s.error()));
  }
  if (Status s = PublishFile(certs_dir, kCertFile, cert, 0644); !s) {
    return Fail(Error::Wrap("write cert", s.error()));
  }
  if (Status s = PublishFile(certs_dir, kCAFile, ca, 0644); !s) {
    return Fail(Error::Wrap("write CA cert", s.error()));
  }
  Out(options) << "Worker certificate renewed successfully\n";
  return {};
}

}  // namespace korvanth::worker::enroll
