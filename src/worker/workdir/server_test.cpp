// The work-directory service as the worker builds it, one construction over
// a real job store: requests through the intake, jobs polled to their end,
// a download from a loopback server and an archive checked with unzip.
#include "worker/workdir/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/fake_model_server.h"
#include "tests/support/recording_logger.h"
#include "tests/support/temp_dir.h"

namespace korvanth::worker::workdir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The reply callbacks may run on the server's own threads, so replies_ and statuses_ are touched
// only under mu_. Each test holds its server in a local variable, which is destroyed before the
// fixture's store_, as the server requires.
class WorkdirServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = FileJobStore::New(dir_.Sub("state"), log_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    auto c = std::make_shared<config::Config>();
    c->workdir.mode = "logical_multi_user";
    c->workdir.base = dir_.Sub("data");
    config_ = c;
  }

  std::unique_ptr<WorkdirServer> Make() {
    WorkdirServer::Options o;
    o.service.config = config_;
    o.service.logger = log_;
    o.store = store_.get();
    o.job_threads = 2;
    o.reply = [this](int, pb::WorkdirResponse r) {
      std::lock_guard lock(mu_);
      replies_.push_back(std::move(r));
    };
    o.status_reply = [this](int, pb::JobStatusResponse r) {
      std::lock_guard lock(mu_);
      statuses_.push_back(std::move(r));
    };
    return std::make_unique<WorkdirServer>(std::move(o));
  }

  // Sends the request and returns the accepted job's id ("" when refused).
  std::string Submit(WorkdirServer& server, pb::WorkdirRequest r) {
    // Set on this copy only; the caller's request keeps its own user. WaitDone asks as the same
    // "u1".
    r.set_user_id("u1");
    // Copied first, because the next statement moves the request away.
    const std::string request_id = r.request_id();
    server.Dispatch(3, std::make_shared<pb::WorkdirRequest>(std::move(r)));
    // Up to 2000 rounds of 5 ms, so about ten seconds before the test gives up.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu_);
        for (const auto& reply : replies_) {
          // A reply without job_accepted yields the default message, whose job_id is empty, so a
          // refusal and a timeout both come back as "".
          if (reply.request_id() == request_id) return reply.job_accepted().job_id();
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }

  // Polls until the status is neither queued nor running. After a timeout the returned message has
  // an empty status, which fails the caller's comparison with "succeeded".
  pb::JobStatusResponse WaitDone(WorkdirServer& server, const std::string& id) {
    pb::JobStatusQuery q;
    q.set_job_id(id);
    q.set_user_id("u1");
    for (int i = 0; i < 2000; ++i) {
      server.StatusQuery(4, q);
      pb::JobStatusResponse last;
      {
        std::lock_guard lock(mu_);
        // StatusQuery answers on this thread before it returns, so the last element is the answer
        // to the query just sent.
        last = statuses_.back();
      }
      if (last.status() != "queued" && last.status() != "running") return last;
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }

  ::korvanth::testing::TempDir dir_;
  std::shared_ptr<::korvanth::testing::RecordingLogger> log_ =
      ::korvanth::testing::RecordingLogger::New();
  std::shared_ptr<const config::Config> config_;
  std::unique_ptr<FileJobStore> store_;
  std::mutex mu_;
  std::vector<pb::WorkdirResponse> replies_;
  std::vector<pb::JobStatusResponse> statuses_;
};

TEST_F(WorkdirServerTest, RecoverMarksWhatAnEarlierProcessLeft) {
  JobRecord left;
  left.id = "left-behind";
  left.user_id = "u1";
  left.operation_type = "download";
  left.status = "running";
  left.submitted_at = Time::Now();
  ASSERT_TRUE(store_->Create(left));
  auto server = Make();
  EXPECT_EQ(server->Recover(), 1u);
  EXPECT_EQ(store_->Get("left-behind")->status, "lost");
  // The recovered record belongs to no job of this server, so there is nothing to cancel.
  EXPECT_EQ(server->CancelAll(), 0u);
}

TEST_F(WorkdirServerTest, DownloadThenArchiveOfTheWorkdir) {
  auto http = ::korvanth::testing::FakeModelServer::Start();
  ASSERT_TRUE(http) << http.error().message();
  ::korvanth::testing::Reply body;
  // Six bytes: "col" and "1" with a newline after each. The download result is checked against
  // this count below.
  body.Bytes("col\n1\n");
  (*http)->Push(std::move(body));
  auto server = Make();

  pb::WorkdirRequest d;
  d.set_request_id("d1");
  // Submit sets the user on its own copy, but ResolveWorkdir below reads d directly and needs the
  // same user to find the same directory.
  d.set_user_id("u1");
  d.mutable_download()->set_url((*http)->BaseURL() + "/table.csv");
  d.mutable_download()->set_relative_path("in/table.csv");
  const std::string download = Submit(*server, d);
  ASSERT_FALSE(download.empty());
  pb::JobStatusResponse got = WaitDone(*server, download);
  ASSERT_EQ(got.status(), "succeeded") << got.error();
  EXPECT_EQ(got.download_result().bytes_downloaded(), 6);
  EXPECT_EQ(got.download_result().relative_path(), "in/table.csv");

  auto wd = server->service().ResolveWorkdir(d);
  ASSERT_TRUE(wd);
  // A private key is planted next to the downloaded file. The archive of "." must leave it out, so
  // total_files is 1, for in/table.csv alone.
  fs::create_directories(wd->path + "/.ssh");
  std::ofstream(wd->path + "/.ssh/id_rsa") << "KEY";

  pb::WorkdirRequest a;
  a.set_request_id("a1");
  a.mutable_archive()->set_relative_path(".");
  const std::string archive = Submit(*server, a);
  ASSERT_FALSE(archive.empty());
  got = WaitDone(*server, archive);
  ASSERT_EQ(got.status(), "succeeded") << got.error();
  EXPECT_EQ(got.phase(), "completed");
  EXPECT_EQ(got.archive_result().total_files(), 1);
  const std::string zip = wd->path + "/" + got.archive_result().relative_path();
  EXPECT_EQ(std::system(("unzip -tq '" + zip + "' >/dev/null").c_str()), 0);
  // The pipeline's exit code is grep's, nonzero when no entry name contains "ssh". An unreadable
  // archive would give the same code, which is why the integrity test comes first.
  EXPECT_NE(std::system(("unzip -l '" + zip + "' | grep -q ssh").c_str()), 0);
}

}  // namespace
}  // namespace korvanth::worker::workdir
