// The generated service code against a server of our own on loopback,
// playing the platform.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "worker/platform/accessors.h"
#include "worker/v1/worker.grpc.pb.h"

namespace korvanth::worker::platform {
namespace {

namespace v1 = ::worker::v1;

// Answers the registration, then every heartbeat with its acknowledgement,
// until the worker closes its side; lists the requested skills back.
class FakePlatform final : public v1::WorkerService::Service {
 public:
  // Strict request and reply: one answer is written for each message read, so a client can
  // alternate writes and reads without either side waiting forever. Read returns false once the
  // client has half-closed, which ends the loop with an OK status.
  grpc::Status ConnectControl(grpc::ServerContext* context,
                              grpc::ServerReaderWriter<v1::ControlPlatformMessage,
                                                       v1::ControlWorkerMessage>* stream) override {
    // Metadata belongs to the call, not to a message, so it is looked up once before the first
    // read. gRPC metadata keys are lower case.
    const auto session = context->client_metadata().find("x-korvanth-registration-session-id");
    v1::ControlWorkerMessage in;
    while (stream->Read(&in)) {
      v1::ControlPlatformMessage out;
      if (in.has_registration()) {
        auto* ack = out.mutable_registration_ack();
        // Accepted only when the header is there and equals the session id inside the
        // registration. The end check must come first, as the iterator cannot be read otherwise.
        // The header value is built with its length because it need not end in a zero byte.
        ack->set_accepted(session != context->client_metadata().end() &&
                          std::string(session->second.data(), session->second.size()) ==
                              in.registration().capability_registration_session_id());
        // Echoes the worker id in a text field, so the test can see that the registration was
        // decoded.
        ack->set_reason(in.registration().worker_id());
      } else if (in.has_heartbeat()) {
        out.mutable_heartbeat_ack()->set_last_event_ack_ms(in.heartbeat().timestamp_ms());
      } else {
        // Returning from the handler ends the stream with this status; the client sees its next
        // Read fail and gets the status from Finish.
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unexpected " + PayloadName(in));
      }
      // A failed write means the stream is gone, so there is no point in reading on.
      if (!stream->Write(out)) break;
    }
    return grpc::Status::OK;
  }

  grpc::Status ListSkills(grpc::ServerContext*, const v1::ListSkillsRequest* request,
                          v1::ListSkillsResponse* response) override {
    for (const std::string& id : request->skill_ids()) response->add_skills()->set_name(id);
    return grpc::Status::OK;
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The chosen number
  // reaches port_ during BuildAndStart, so the channel can only be created after it.
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // The builder keeps a pointer and does not take ownership, so platform_ must outlive the
    // server.
    builder.RegisterService(&platform_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                       grpc::InsecureChannelCredentials());
    stub_ = v1::WorkerService::NewStub(channel);
  }
  void TearDown() override {
    // The server is null when SetUp failed to start it. Calls still open after two seconds are
    // cancelled, so a stuck handler does not hold up the shutdown for good.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }

  // Without a deadline a lost reply would block a synchronous Read or Finish forever; with it the
  // call fails after ten seconds.
  static void Deadline(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  }

  // Members are destroyed in reverse order, so the stub and the server go before the service that
  // the server points to.
  FakePlatform platform_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<v1::WorkerService::Stub> stub_;
};

TEST_F(ServiceTest, ControlStreamRegistersAndBeats) {
  grpc::ClientContext context;
  Deadline(context);
  // Metadata travels at the start of the call, so it must be added before ConnectControl is
  // called.
  context.AddMetadata("x-korvanth-registration-session-id", "sess-9");
  auto stream = stub_->ConnectControl(&context);

  v1::ControlWorkerMessage reg;
  reg.mutable_registration()->set_worker_id("worker-3");
  reg.mutable_registration()->set_capability_registration_session_id("sess-9");
  ASSERT_TRUE(stream->Write(reg));
  v1::ControlPlatformMessage in;
  ASSERT_TRUE(stream->Read(&in));
  EXPECT_EQ(PayloadName(in), "registration_ack");
  EXPECT_TRUE(in.registration_ack().accepted());
  EXPECT_EQ(in.registration_ack().reason(), "worker-3");

  // Each beat must come back with its own timestamp; two different values show that the answer is
  // not a leftover of the previous read.
  for (int64_t ts : {1700000000000, 1700000005000}) {
    v1::ControlWorkerMessage beat;
    beat.mutable_heartbeat()->set_timestamp_ms(ts);
    ASSERT_TRUE(stream->Write(beat));
    ASSERT_TRUE(stream->Read(&in));
    EXPECT_EQ(in.heartbeat_ack().last_event_ack_ms(), ts);
  }
  // Half-closes the stream: the handler's Read returns false and it returns OK. Only then does the
  // Read below fail and Finish deliver the status; without this step both sides would wait for
  // each other.
  ASSERT_TRUE(stream->WritesDone());
  EXPECT_FALSE(stream->Read(&in));  // the platform ended the stream
  const grpc::Status status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST_F(ServiceTest, ControlStreamCarriesThePlatformsError) {
  grpc::ClientContext context;
  Deadline(context);
  auto stream = stub_->ConnectControl(&context);
  // A task result is neither a registration nor a heartbeat, so the handler takes its error branch
  // and writes no message.
  v1::ControlWorkerMessage result;
  result.mutable_task_result()->set_task_id("t");
  ASSERT_TRUE(stream->Write(result));
  v1::ControlPlatformMessage in;
  EXPECT_FALSE(stream->Read(&in));
  // A false Read does not say why the stream ended; Finish does. The text ends in the case name
  // that PayloadName gave on the server side.
  const grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "unexpected task_result");
}

TEST_F(ServiceTest, UnaryCall) {
  grpc::ClientContext context;
  Deadline(context);
  v1::ListSkillsRequest request;
  request.add_skill_ids("alpha");
  request.add_skill_ids("beta");
  v1::ListSkillsResponse response;
  const grpc::Status status = stub_->ListSkills(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Checked before the second skill is read by index, which would be out of range in a shorter
  // list.
  ASSERT_EQ(response.skills_size(), 2);
  EXPECT_EQ(response.skills(1).name(), "beta");
}

// The method names and streaming kinds are the wire contract with the platform.
TEST(ServiceDescriptorTest, MethodsInOrderWithTheirKinds) {
  struct Method {
    std::string path;
    bool client_streaming, server_streaming;
  };
  const Method want[] = {
      {"/worker.v1.WorkerService/ConnectControl", true, true},
      {"/worker.v1.WorkerService/ConnectInteraction", true, true},
      {"/worker.v1.WorkerService/ConnectWorkdir", true, true},
      {"/worker.v1.WorkerService/ConnectWorkdirFile", true, true},
      {"/worker.v1.WorkerService/ConnectTelemetry", true, true},
      {"/worker.v1.WorkerService/ListSkills", false, false},
      {"/worker.v1.WorkerService/LoadSkill", false, false},
      {"/worker.v1.WorkerService/LoadSkillResource", false, false},
      {"/worker.v1.WorkerService/LLMCompletion", false, true},
  };
  // The lookup uses the descriptors linked into the program, so no server or channel is needed.
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      "worker.v1.WorkerService");
  ASSERT_NE(service, nullptr);
  // The counts must agree before the loop, which uses the service's method index on the expected
  // table.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(want)));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    EXPECT_EQ("/" + service->full_name() + "/" + m->name(), want[i].path);
    EXPECT_EQ(m->client_streaming(), want[i].client_streaming) << m->name();
    EXPECT_EQ(m->server_streaming(), want[i].server_streaming) << m->name();
  }
  const auto* file = service->file();
  EXPECT_EQ(file->name(), "worker/v1/worker.proto");
  // These totals make the test fail when a top-level message or enumeration is added or removed,
  // even if no method changes.
  EXPECT_EQ(file->message_type_count(), 98);
  EXPECT_EQ(file->enum_type_count(), 4);
}

}  // namespace
}  // namespace korvanth::worker::platform
