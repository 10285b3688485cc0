#include "worker/platform/signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "util/hash.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::platform {
namespace {

namespace v1 = ::worker::v1;

std::string Hex(std::string_view bytes) { return HexLower(bytes); }

// Runs a shell command line with the real openssl tool; true on status 0.
bool Shell(const std::string& command) {
  return std::system((command + " 2>/dev/null").c_str()) == 0;
}

void Write(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string Read(const std::string& path) {
  auto data = ReadFile(path);
  EXPECT_TRUE(data.has_value()) << path;
  return data.value_or("");
}

v1::WorkerRegistration SampleRegistration() {
  v1::WorkerRegistration reg;
  reg.set_worker_id("worker-7");
  reg.set_version("1.0.0");
  reg.add_capabilities("pipeline_run");
  reg.add_capabilities("cluster_snapshot_v1");
  reg.set_max_concurrent_tasks(4);
  reg.set_workdir_base("/data/users");
  reg.set_deterministic_bundle_digest("sha256:aa");
  reg.set_llm_bundle_digest("sha256:bb");
  reg.set_worker_capability_digest("sha256:cc");
  reg.add_state_check_ids("filesystem.capacity");
  reg.add_state_check_ids("filesystem.workdir");
  reg.set_preflight_review_supported(true);
  reg.set_llm_source(v1::LLM_SOURCE_PLATFORM);
  reg.set_capability_document_json(R"({"a":1})");
  reg.set_capability_document_digest("sha256:cc");
  reg.set_capability_registration_session_id("sess-1");
  reg.set_capability_issued_at_ms(1700000000123);
  return reg;
}

TEST(DeterministicEncodingTest, HeartbeatWithoutStatsIsOnlyFieldsOneAndTwo) {
  v1::Heartbeat beat;
  beat.set_timestamp_ms(1700000000000);
  beat.set_active_tasks(3);
  auto bytes = DeterministicEncoding(beat);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(Hex(*bytes),
            "0880d095ffbc31"
            "1003");

  beat.mutable_stats()->set_uptime_seconds(5);
  bytes = DeterministicEncoding(beat);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(Hex(*bytes),
            "0880d095ffbc31"
            "1003"
            "5202"
            "0805");

  // An empty stats report is still present and encodes as an empty field 10.
  beat.mutable_stats()->Clear();
  bytes = DeterministicEncoding(beat);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(Hex(*bytes),
            "0880d095ffbc31"
            "1003"
            "5200");
}

TEST(DeterministicEncodingTest, MapEntriesAreSortedByKey) {
  v1::TaskStatusUpdate a;
  (*a.mutable_metadata())["stage_id"] = "s";
  (*a.mutable_metadata())["job_id"] = "j";
  (*a.mutable_metadata())["external_job_id"] = "e";
  v1::TaskStatusUpdate b;
  (*b.mutable_metadata())["job_id"] = "j";
  (*b.mutable_metadata())["external_job_id"] = "e";
  (*b.mutable_metadata())["stage_id"] = "s";
  auto ea = DeterministicEncoding(a);
  auto eb = DeterministicEncoding(b);
  ASSERT_TRUE(ea.has_value() && eb.has_value());
  EXPECT_EQ(*ea, *eb);
  EXPECT_LT(ea->find("external_job_id"), ea->find("job_id"));
  EXPECT_LT(ea->find("job_id"), ea->find("stage_id"));
}

TEST(SigningPayloadTest, ClearsOnlyTheSignatureFieldOfEachSignedType) {
  v1::WorkerRegistration reg = SampleRegistration();
  v1::PreflightAttestation att;
  att.set_worker_id("w");
  att.set_nonce("n");
  att.set_audience("aud");
  v1::StateAttestationResponse state;
  state.set_request_id("r");
  state.set_error("e");
  state.add_checks()->set_check_id("filesystem.workdir");

  struct Case {
    google::protobuf::Message* message;
    std::string* signature;
  };
  const Case cases[] = {
      {&reg, reg.mutable_capability_signature()},
      {&att, att.mutable_signature()},
      {&state, state.mutable_signature()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message->GetDescriptor()->name());
    auto unsigned_bytes = DeterministicEncoding(*c.message);
    ASSERT_TRUE(unsigned_bytes.has_value());
    *c.signature = "sig-bytes";
    auto payload = SigningPayload(*c.message);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(*payload, *unsigned_bytes);
    EXPECT_EQ(*c.signature, "sig-bytes");  // the caller's message is untouched
  }
}

TEST(SigningPayloadTest, RefusesOtherMessages) {
  auto payload = SigningPayload(v1::TaskResult());
  ASSERT_FALSE(payload.has_value());
  EXPECT_EQ(payload.error().message(), "unsupported attestation message worker.v1.TaskResult");
}

class SigningKeyTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"kv_sign_"};
};

// Each key form the worker key file may hold, made by the openssl tool: the
// signature of a registration must survive encoding, decoding and checking
// with the certificate and with the bare public key, and the same bytes must
// pass the openssl tool's own check (SHA-256 over the payload, no double hash).
TEST_F(SigningKeyTest, RegistrationSignatureVerifiesAfterRoundTrip) {
  struct Case {
    std::string name;
    std::string keygen;  // writes key.pem
    std::string header;
  };
  const Case cases[] = {
      {"sec1_ec", "openssl ecparam -name prime256v1 -genkey -noout -out key.pem",
       "-----BEGIN EC PRIVATE KEY-----"},
      {"pkcs8_ec", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem",
       "-----BEGIN PRIVATE KEY-----"},
      {"pkcs1_rsa", "openssl genrsa -traditional -out key.pem 2048",
       "-----BEGIN RSA PRIVATE KEY-----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir_.Sub(c.name);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    const std::string cd = "cd '" + sub + "' && ";
    ASSERT_TRUE(Shell(cd + c.keygen));
    ASSERT_TRUE(Shell(cd + "openssl pkey -in key.pem -pubout -out pub.pem"));
    ASSERT_TRUE(
        Shell(cd + "openssl req -new -x509 -key key.pem -subj /CN=worker-7 -days 1 -out crt.pem"));
    const std::string key = Read(sub + "/key.pem");
    ASSERT_EQ(key.rfind(c.header, 0), 0u) << key.substr(0, 40);

    v1::WorkerRegistration reg = SampleRegistration();
    auto signature = SignMessage(reg, key);
    ASSERT_TRUE(signature.has_value()) << signature.error().message();
    reg.set_capability_signature(*signature);

    v1::ControlWorkerMessage sent;
    *sent.mutable_registration() = reg;
    v1::ControlWorkerMessage received;
    ASSERT_TRUE(received.ParseFromString(sent.SerializeAsString()));

    for (const std::string& pem : {Read(sub + "/crt.pem"), Read(sub + "/pub.pem")}) {
      auto ok = VerifyMessageSignature(received.registration(), pem);
      EXPECT_TRUE(ok.has_value()) << ok.error().message();
    }

    auto payload = SigningPayload(received.registration());
    ASSERT_TRUE(payload.has_value());
    Write(sub + "/payload", *payload);
    Write(sub + "/sig", received.registration().capability_signature());
    EXPECT_TRUE(
        Shell(cd + "openssl dgst -sha256 -verify pub.pem -signature sig payload >/dev/null"));

    v1::WorkerRegistration tampered = received.registration();
    tampered.set_max_concurrent_tasks(5);
    auto bad = VerifyMessageSignature(tampered, Read(sub + "/pub.pem"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "signature does not verify");

    // The fingerprint is that of the public key's DER SubjectPublicKeyInfo.
    ASSERT_TRUE(
        Shell(cd + "openssl pkey -in key.pem -pubout -outform DER | sha256sum | cut -c1-64 > fp"));
    std::string fp = Read(sub + "/fp");
    while (!fp.empty() && fp.back() == '\n') fp.pop_back();
    auto got = KeyFingerprint(key);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, "sha256:" + fp);
  }
}

// The platform checks against the registration it decoded, not the bytes it
// received: a registration whose fields arrive out of order still verifies.
TEST_F(SigningKeyTest, VerifiesAgainstTheDecodedMessageNotTheArrivedBytes) {
  const std::string cd = "cd '" + dir_.path() + "' && ";
  ASSERT_TRUE(Shell(cd + "openssl ecparam -name prime256v1 -genkey -noout -out key.pem"));
  ASSERT_TRUE(Shell(cd + "openssl pkey -in key.pem -pubout -out pub.pem"));
  v1::WorkerRegistration reg;
  reg.set_worker_id("w");
  reg.set_version("1.0.0");
  auto signature = SignMessage(reg, Read(dir_.Sub("key.pem")));
  ASSERT_TRUE(signature.has_value());

  v1::WorkerRegistration sig_only;
  sig_only.set_capability_signature(*signature);
  v1::WorkerRegistration version_only;
  version_only.set_version("1.0.0");
  v1::WorkerRegistration id_only;
  id_only.set_worker_id("w");
  // Field 18 first, then 2, then 1.
  const std::string arrived =
      sig_only.SerializeAsString() + version_only.SerializeAsString() + id_only.SerializeAsString();
  v1::WorkerRegistration decoded;
  ASSERT_TRUE(decoded.ParseFromString(arrived));
  auto ok = VerifyMessageSignature(decoded, Read(dir_.Sub("pub.pem")));
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
}

TEST(SignMessageTest, KeyFaults) {
  struct Case {
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"", "worker private key is invalid"},
      {"not a key at all", "worker private key is invalid"},
      {"-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n",
       "unsupported worker private key"},
  };
  for (const Case& c : cases) {
    auto got = SignMessage(v1::WorkerRegistration(), c.key);
    ASSERT_FALSE(got.has_value()) << c.key;
    EXPECT_EQ(got.error().message(), c.want);
    auto fp = KeyFingerprint(c.key);
    ASSERT_FALSE(fp.has_value());
    EXPECT_EQ(fp.error().message(), c.want);
  }
}

}  // namespace
}  // namespace korvanth::worker::platform
