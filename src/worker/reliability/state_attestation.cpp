// The state attestation: the requested state checks, their digest, signed.
#include "worker/reliability/state_attestation.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "util/json.h"
#include "util/text.h"
#include "worker/reliability/reliability.h"

namespace korvanth::worker::reliability {

namespace v1 = ::worker::v1;
using OJson = nlohmann::ordered_json;

Result<uint64_t> FilesystemFreeBytes(const std::string& path) {
  struct statfs st {};
  // errno is read at once, before another call can overwrite it.
  if (::statfs(path.c_str(), &st) != 0) return Fail(ErrnoError(errno));
  // Both factors are widened first, so the product is computed in 64 bits whatever the width of
  // the struct's fields.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

int64_t StateAttestationTTLSeconds(int64_t requested) {
  return requested >= 1 && requested <= 300 ? requested : 60;
}

std::string StateChecksDigest(
    const google::protobuf::RepeatedPtrField<v1::StateCheckResult>& checks) {
  // A null, not an empty array: the two have different canonical texts and so different digests.
  if (checks.empty()) return CanonicalDigest(OJson(nullptr));
  OJson list = OJson::array();
  for (const v1::StateCheckResult& c : checks) {
    // This JSON type keeps insertion order, so the order of the lines below is part of the digest.
    // Swapping two of them would change the digest of unchanged results.
    OJson o = OJson::object();
    if (!c.check_id().empty()) o["check_id"] = c.check_id();
    if (!c.status().empty()) o["status"] = c.status();
    if (!c.evidence_digest().empty()) o["evidence_digest"] = c.evidence_digest();
    if (c.sampled_at_ms() != 0) o["sampled_at_ms"] = c.sampled_at_ms();
    if (!c.reason().empty()) o["reason"] = c.reason();
    list.push_back(std::move(o));
  }
  return CanonicalDigest(list);
}

namespace {

// Drops the file type and the set-id and sticky bits, so 04755 is reported as 0755, or 493.
constexpr mode_t kPermBits = 0777;

// Evidence maps are written with their keys sorted, which nlohmann::json
// does by itself.
using Evidence = nlohmann::json;

// Result of one check. The evidence has meaning only when passed is true, and the reason only when
// it is false.
struct Outcome {
  bool passed = false;
  Evidence evidence;
  std::string reason;
};

Outcome Passed(Evidence evidence) { return {true, std::move(evidence), ""}; }
Outcome Failed(std::string reason) { return {false, nullptr, std::move(reason)}; }

// Serves both the built-in work directory check, which records the mode, and the configured
// directory_exists, which records the path alone. Since stat follows symbolic links, a link to a
// directory passes.
Outcome CheckDirectory(const std::string& path, bool with_mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failed(PathError("stat", path, errno).message());
  if (!S_ISDIR(st.st_mode)) return Failed(path + " is not a directory");
  Evidence e = Evidence::object();
  e["path"] = path;
  if (with_mode) e["mode"] = static_cast<int64_t>(st.st_mode & kPermBits);
  return Passed(std::move(e));
}

// The path is not part of the evidence, so the digest varies with the free space alone.
Outcome CheckCapacity(const std::string& root) {
  auto free_bytes = FilesystemFreeBytes(root);
  if (!free_bytes) return Failed(free_bytes.error().message());
  Evidence e = Evidence::object();
  e["free_bytes"] = *free_bytes;
  return Passed(std::move(e));
}

// A null runtime, an empty default type and a missing or empty path all read as not registered,
// while a runtime that failed to load gives its own error text.
Outcome CheckScheduler(const Result<hpcjobs::TrustedSchedulerRuntime>* runtime) {
  if (runtime == nullptr) return Failed("scheduler is not registered");
  if (!runtime->has_value()) return Failed(runtime->error().message());
  const hpcjobs::TrustedSchedulerRuntime& rt = **runtime;
  if (rt.default_type.empty()) return Failed("scheduler is not registered");
  auto it = rt.submit_executables.find(rt.default_type);
  if (it == rt.submit_executables.end() || it->second.empty()) {
    return Failed("scheduler is not registered");
  }
  const std::string& path = it->second;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failed(PathError("stat", path, errno).message());
  // One execute bit for owner, group or others is enough: 0744 & 0111 leaves 0100 and passes, 0644
  // leaves 0 and fails.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return Failed("scheduler command " + path + " is not an executable regular file");
  }
  Evidence e = Evidence::object();
  e["scheduler"] = rt.default_type;
  // The last path component, so /usr/bin/sbatch is recorded as sbatch next to its full path.
  e["command"] = std::filesystem::path(path).filename().string();
  e["path"] = path;
  e["mode"] = static_cast<int64_t>(st.st_mode & kPermBits);
  e["size"] = static_cast<int64_t>(st.st_size);
  // Nanoseconds since the epoch. The cast makes the multiplication 64 bits wide. Together with
  // size and mode this changes the digest when the command file is rewritten.
  e["mtime"] = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return Passed(std::move(e));
}

// The flag lets the caller tell an unknown type, reported as unsupported, from a known check that
// failed; both return a failed Outcome.
Outcome CheckConfigured(const config::StateCheckConfig& check, bool* supported) {
  *supported = true;
  if (check.type == "env_nonempty") {
    // An unset variable and one holding only blanks fail alike. The evidence names the variable
    // but leaves out its value.
    const char* value = std::getenv(check.env.c_str());
    if (value == nullptr || TrimSpace(value).empty()) {
      return Failed("required environment variable is empty");
    }
    Evidence e = Evidence::object();
    e["env"] = check.env;
    e["configured"] = true;
    return Passed(std::move(e));
  }
  if (check.type == "directory_exists") return CheckDirectory(check.path, false);
  if (check.type == "file_exists") {
    struct stat st {};
    if (::stat(check.path.c_str(), &st) != 0) {
      return Failed(PathError("stat", check.path, errno).message());
    }
    // Only directories are turned away, so a device or a socket at this path also counts as an
    // existing file.
    if (S_ISDIR(st.st_mode)) return Failed(check.path + " is a directory");
    Evidence e = Evidence::object();
    e["path"] = check.path;
    e["size"] = static_cast<int64_t>(st.st_size);
    return Passed(std::move(e));
  }
  *supported = false;
  return Failed("state check type is not supported");
}

}  // namespace

v1::StateCheckResult Reliability::RunStateCheck(std::string_view check_id, int64_t at_ms) const {
  v1::StateCheckResult result;
  result.set_check_id(std::string(check_id));
  // The starting value serves the two early returns below, which then need to add only a reason.
  result.set_status("unsupported");
  result.set_sampled_at_ms(at_ms);
  Outcome outcome;
  // Built-in ids are matched before the configuration is searched, so a configured entry with one
  // of these names has no effect.
  if (check_id == "filesystem.workdir") {
    outcome = CheckDirectory(options_.workdir_root, true);
  } else if (check_id == "filesystem.capacity") {
    outcome = CheckCapacity(options_.workdir_root);
  } else if (check_id == "scheduler.command") {
    outcome = CheckScheduler(options_.scheduler_runtime.get());
  } else {
    const config::Config* cfg = options_.config.get();
    const config::StateCheckConfig* check = nullptr;
    if (cfg != nullptr && cfg->state_checks) {
      auto it = cfg->state_checks->find(std::string(check_id));
      if (it != cfg->state_checks->end()) check = &it->second;
    }
    if (check == nullptr) {
      result.set_reason("state check is not registered");
      return result;
    }
    bool supported = true;
    outcome = CheckConfigured(*check, &supported);
    if (!supported) {
      result.set_reason(outcome.reason);
      return result;
    }
  }
  if (outcome.passed) {
    result.set_status("passed");
    result.set_evidence_digest(CanonicalDigest(outcome.evidence));
  } else {
    result.set_status("failed");
    result.set_reason(outcome.reason);
  }
  return result;
}

v1::StateAttestationResponse Reliability::BuildStateAttestation(
    const v1::StateAttestationRequest& request) {
  // Read before the checks run, so the digest is remembered under the session this attestation
  // began in, even if another one is prepared meanwhile.
  const std::string session = CurrentCapabilityRegistrationSession();
  // One clock reading serves the issue time, the expiry and each check's sample time, so they
  // can't disagree.
  const int64_t now = NowMs();
  v1::StateAttestationResponse response;
  response.set_request_id(request.request_id());
  response.set_worker_id(WorkerID());
  response.set_plan_slice_digest(request.plan_slice_digest());
  response.set_nonce(request.nonce());
  response.set_audience(request.audience());
  response.set_issued_at_ms(now);
  response.set_expires_at_ms(now +
                             StateAttestationTTLSeconds(request.requested_ttl_seconds()) * 1000);
  for (const std::string& id : request.required_checks()) {
    *response.add_checks() = RunStateCheck(id, now);
  }
  // Has to follow the checks it covers and precede the signature, which covers this field too.
  response.set_runtime_evidence_digest(StateChecksDigest(response.checks()));
  // Signed only once the fields above are set; changing one of them afterwards would make the
  // signature fail to verify. On failure the response goes out unsigned with an error, and nothing
  // is remembered.
  auto signature = SignMessage(response);
  if (!signature) {
    response.set_error("sign state attestation: " + signature.error().message());
    return response;
  }
  response.set_signature(std::move(*signature));
  RememberState({session, response.runtime_evidence_digest()});
  return response;
}

void Reliability::HandleStateAttestationRequest(
    const v1::StateAttestationRequest* request,
    const std::function<Status(const v1::ControlWorkerMessage&)>& send) {
  if (request == nullptr) return;
  v1::ControlWorkerMessage message;
  *message.mutable_state_attestation_response() = BuildStateAttestation(*request);
  // Tested after the response was built, so the remembered state is updated even when there is
  // nothing to send with.
  if (!send) return;
  // A failed send has already marked the connection failed.
  (void)send(message);
}

}  // namespace korvanth::worker::reliability
