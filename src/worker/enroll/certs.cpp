#include "worker/enroll/certs.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/atomicfile/atomicfile.h"
#include "util/fileio.h"
#include "util/json.h"
#include "worker/enroll/crypto.h"
#include "worker/enroll/join.h"

namespace korvanth::worker::enroll {
namespace {

std::string PathIn(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

}  // namespace

std::string EncodeMetadata(const WorkerMetadata& metadata) {
  nlohmann::ordered_json j;
  j["worker_id"] = metadata.worker_id;
  j["grpc_addr"] = metadata.grpc_addr;
  if (!metadata.platform_addr.empty()) j["platform_addr"] = metadata.platform_addr;
  if (!metadata.enrolled_at.empty()) j["enrolled_at"] = metadata.enrolled_at;
  return EncodeJSON(j);
}

Status PublishFile(const std::string& certs_dir, std::string_view name, std::string_view data,
                   mode_t mode, bool force_mode) {
  const std::string path = PathIn(certs_dir, name);
  struct stat st {};
  if (!force_mode && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  }
  return internal::atomicfile::Write(path, data, mode);
}

Status SaveMetadata(const std::string& certs_dir, const WorkerMetadata& metadata) {
  if (Status s = PublishFile(certs_dir, kMetadataFile, EncodeMetadata(metadata), 0644); !s) {
    return Fail(Error::Wrap("write metadata", s.error()));
  }
  return {};
}

Result<std::optional<WorkerMetadata>> LoadMetadata(const std::string& certs_dir) {
  Result<std::string> text = ReadFile(PathIn(certs_dir, kMetadataFile));
  if (!text) {
    if (text.error().Is(kErrNotExist)) return std::optional<WorkerMetadata>();
    return Fail(Error::Wrap("read metadata", text.error()));
  }
  Result<nlohmann::json> j = ParseJSON(*text);
  if (!j) return Fail(Error::Wrap("parse metadata", j.error()));
  if (!j->is_object()) {
    return Fail(Error::Wrap(
        "parse metadata",
        Errorf("json: cannot unmarshal {} into value of type WorkerMetadata", j->type_name())));
  }
  WorkerMetadata md;
  for (auto [key, field] :
       {std::pair{"worker_id", &md.worker_id}, std::pair{"grpc_addr", &md.grpc_addr},
        std::pair{"platform_addr", &md.platform_addr}, std::pair{"enrolled_at", &md.enrolled_at}}) {
    if (Status s = ReadField(*j, key, *field); !s) {
      return Fail(Error::Wrap("parse metadata", s.error()));
    }
  }
  return std::optional<WorkerMetadata>(std::move(md));
}

Result<CertFiles> LoadCerts(const std::string& certs_dir) {
  CertFiles files;
  for (auto [name, what, out] : {std::tuple{kCertFile, "read cert", &files.cert_pem},
                                 std::tuple{kKeyFile, "read key", &files.key_pem},
                                 std::tuple{kCAFile, "read CA cert", &files.ca_pem}}) {
    Result<std::string> data = ReadFile(PathIn(certs_dir, name));
    if (!data) return Fail(Error::Wrap(what, data.error()));
    *out = std::move(*data);
  }
  if (Result<std::optional<WorkerMetadata>> md = LoadMetadata(certs_dir); md && *md) {
    files.grpc_addr = (*md)->grpc_addr;
  }
  return files;
}

Result<Time> CertExpiry(const std::string& certs_dir) {
  KV_ASSIGN_OR_RETURN(std::string pem, ReadFile(PathIn(certs_dir, kCertFile)));
  std::vector<PEMBlock> blocks = DecodePEM(pem);
  if (blocks.empty()) return Fail("decode cert PEM");
  return CertificateNotAfter(blocks[0].bytes);
}

bool CertsExist(const std::string& certs_dir) {
  for (std::string_view name : {kCertFile, kKeyFile, kCAFile}) {
    struct stat st {};
    if (::stat(PathIn(certs_dir, name).c_str(), &st) != 0) return false;
  }
  return true;
}

Status EnsureStartMetadata(const std::string& certs_dir, std::string_view platform_addr) {
  KV_ASSIGN_OR_RETURN(std::optional<WorkerMetadata> md, LoadMetadata(certs_dir));
  if (!md) {
    return Fail(fmt::format(
        "worker metadata not found in {}; re-enroll with 'ruvazadozod worker join'", certs_dir));
  }
  if (md->grpc_addr.empty()) {
    return Fail(fmt::format(
        "worker metadata at {} is missing gRPC target; re-enroll with 'ruvazadozod worker join'",
        certs_dir));
  }
  if (!md->platform_addr.empty()) return {};
  if (platform_addr.empty()) {
    return Fail(fmt::format(
        "worker metadata at {} is missing platform address; start once with --platform-addr or "
        "re-enroll with 'ruvazadozod worker join'",
        certs_dir));
  }
  md->platform_addr = std::string(platform_addr);
  return SaveMetadata(certs_dir, *md);
}

}  // namespace korvanth::worker::enroll
