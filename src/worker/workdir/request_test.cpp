/*
 * Checks the request helpers, the path a mutation locks and the coordinator that makes overlapping
 * mutations wait. Rules that depend only on their input are tested as tables against fixed values.
 * Context expiry and lock waiting are tested in real time: short waits provoke a timeout, and
 * waits of seconds only limit how long a failing run can take. In the last test the steps build on
 * one coordinator, so the order of its acquires and releases matters.
 */
#include "worker/workdir/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "worker/v1/worker.pb.h"
#include "worker/workdir/mutation.h"
#include "worker/workdir/service.h"

namespace korvanth::worker::workdir {
namespace {

using namespace std::chrono_literals;

// A fixed instant makes the results exact: mkdir at 1'700'000'000'000 ms must write
// 1'700'000'030'000 into the request. The last row sets no operation and expects the 15 s
// fallback.
TEST(RequestDeadlineTest, DefaultsAndExpiry) {
  const Time t = Time::FromUnixMilli(1'700'000'000'000);
  struct Case {
    std::string name;
    std::function<void(pb::WorkdirRequest&)> set;
    int64_t span_ms;
  };
  const Case cases[] = {
      {"mkdir", [](auto& r) { r.mutable_mkdir(); }, 30'000},
      {"stat", [](auto& r) { r.mutable_stat(); }, 15'000},
      {"set_mode", [](auto& r) { r.mutable_set_mode(); }, 15'000},
      {"edit", [](auto& r) { r.mutable_edit(); }, 30'000},
      {"delete_file", [](auto& r) { r.mutable_delete_file(); }, 30'000},
      {"copy_file", [](auto& r) { r.mutable_copy_file(); }, 30'000},
      {"write_file", [](auto& r) { r.mutable_write_file(); }, 30'000},
      {"read_file", [](auto& r) { r.mutable_read_file(); }, 15'000},
      {"exec", [](auto& r) { r.mutable_exec(); }, 15'000},
      {"", [](auto&) {}, 15'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::WorkdirRequest r;
    c.set(r);
    // Confirms that the row's setter selected the operation it is labelled with, so the span below
    // is checked for the right one.
    EXPECT_EQ(OperationName(r), c.name);
    Time deadline = EnsureRequestDeadline(r, t);
    EXPECT_EQ(r.deadline_unix_ms(), t.UnixMilli() + c.span_ms);
    EXPECT_EQ(deadline, t.Add(std::chrono::milliseconds(c.span_ms)));
  }
  // A deadline already set is used as sent, past and negative ones too; at
  // or before the intake instant it is expired.
  for (int64_t sent : {t.UnixMilli(), t.UnixMilli() - 1, int64_t{-5}}) {
    pb::WorkdirRequest r;
    r.mutable_stat();
    r.set_deadline_unix_ms(sent);
    Time deadline = EnsureRequestDeadline(r, t);
    EXPECT_EQ(r.deadline_unix_ms(), sent);
    EXPECT_FALSE(t < deadline) << sent;
  }
}

// The synchronous road and the mutating effect are independent, and the four requests cover the
// four combinations: write_file has both, copy_file only mutates, exec has neither and stat is
// only synchronous.
TEST(RequestRoadTest, QueuesAndPaths) {
  pb::WorkdirRequest w;
  w.mutable_write_file()->set_relative_path("  a/b ");
  EXPECT_TRUE(IsSyncOperation(w));
  EXPECT_TRUE(IsMutatingOperation(w));
  EXPECT_EQ(RequestRelativePath(w), "a/b");
  pb::WorkdirRequest c;
  c.mutable_copy_file()->set_destination_relative_path(" d ");
  EXPECT_FALSE(IsSyncOperation(c));
  EXPECT_TRUE(IsMutatingOperation(c));
  EXPECT_EQ(RequestRelativePath(c), "d");
  pb::WorkdirRequest e;
  e.mutable_exec();
  EXPECT_FALSE(IsSyncOperation(e));
  EXPECT_FALSE(IsMutatingOperation(e));
  EXPECT_EQ(RequestRelativePath(e), "");
  pb::WorkdirRequest s;
  s.mutable_stat();
  EXPECT_TRUE(IsSyncOperation(s));
  EXPECT_FALSE(IsMutatingOperation(s));
}

// The lock a mutation holds is on the path the operation acts on: the file
// primitives trim what they are sent, so " a " and "a" are one file and must
// be one lock.
TEST(RequestRoadTest, MutationLockIsOnTheTrimmedPath) {
  struct Case {
    std::string name;
    std::function<void(pb::WorkdirRequest&)> set;
    // Empty means that the operation takes no mutation lock, as for the reads, archive, exec and a
    // request without an operation.
    std::optional<std::string> lock;
  };
  const Case cases[] = {
      {"write_file", [](auto& r) { r.mutable_write_file()->set_relative_path(" x/y "); }, "x/y"},
      {"delete_file", [](auto& r) { r.mutable_delete_file()->set_relative_path(" x/y "); }, "x/y"},
      {"mkdir", [](auto& r) { r.mutable_mkdir()->set_relative_path(" x/y "); }, "x/y"},
      {"edit", [](auto& r) { r.mutable_edit()->set_relative_path(" x/y "); }, "x/y"},
      {"set_mode", [](auto& r) { r.mutable_set_mode()->set_relative_path(" x/y "); }, "x/y"},
      {"download", [](auto& r) { r.mutable_download()->set_relative_path(" x/y "); }, "x/y"},
      {"copy_file",
       [](auto& r) {
         // The source differs from the expected lock, so locking the source instead of the
         // destination would fail this row.
         r.mutable_copy_file()->set_source_relative_path(" s ");
         r.mutable_copy_file()->set_destination_relative_path(" x/y ");
       },
       "x/y"},
      {"read_file", [](auto& r) { r.mutable_read_file()->set_relative_path(" x/y "); }, {}},
      {"list_files", [](auto& r) { r.mutable_list_files()->set_relative_path(" x/y "); }, {}},
      {"stat", [](auto& r) { r.mutable_stat()->set_relative_path(" x/y "); }, {}},
      {"archive", [](auto& r) { r.mutable_archive()->set_relative_path(" x/y "); }, {}},
      {"exec", [](auto& r) { r.mutable_exec()->set_scratch_path(" x/y "); }, {}},
      {"", [](auto&) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::WorkdirRequest r;
    c.set(r);
    ASSERT_EQ(OperationName(r), c.name);
    EXPECT_EQ(MutationPath(r), c.lock);
    if (c.lock) {
      // Equal text is not the whole point: the lock must also collide with a mutation that sent
      // the same path without blanks.
      EXPECT_TRUE(MutationCoordinator::Conflicts(*MutationPath(r), "x/y"));
    }
  }
}

// Both outcomes have near misses. "a/.." is the root only after cleaning, while ".proj" starts
// with a dot and is still an ordinary directory, so a test on the first character would fail here.
TEST(RecursiveRootTest, RootSpellings) {
  struct Case {
    std::string path;
    bool root;
  };
  const Case cases[] = {
      {"", true},
      {".", true},
      {"./", true},
      {"/", true},
      {"//", true},
      {"\\", true},
      {"workdir://", true},
      {" workdir://./ ", true},
      {"a/..", true},
      {"proj", false},
      {"./proj", false},
      {".proj", false},
      {"workdir://p", false},
  };
  for (const Case& c : cases) {
    pb::WorkdirListFiles list;
    list.set_relative_path(c.path);
    list.set_recursive(true);
    EXPECT_EQ(IsRecursiveWorkdirRoot(&list), c.root) << "'" << c.path << "'";
    list.set_recursive(false);
    // Without the recursive flag no spelling counts, since listing the root one level deep is not
    // what the rule refuses.
    EXPECT_FALSE(IsRecursiveWorkdirRoot(&list)) << c.path;
  }
  EXPECT_FALSE(IsRecursiveWorkdirRoot(nullptr));
  pb::WorkdirResponse r = NewFailureResponse("r-1", RecursiveRootFailure());
  EXPECT_EQ(r.error_code(), pb::WORKDIR_ERROR_CODE_RECURSIVE_ROOT_FORBIDDEN);
  EXPECT_EQ(
      r.error(),
      "recursive listing of the workspace root is not allowed; select a project subdirectory");
  // The three cases are a normal wait of 1500 - 1000 = 500 ms, an enqueue time later than now,
  // which must not give -500, and an unset enqueue time, which must not count from the zero time.
  EXPECT_EQ(QueueWaitMilliseconds(Time::FromUnixMilli(1500), Time::FromUnixMilli(1000)), 500);
  EXPECT_EQ(QueueWaitMilliseconds(Time::FromUnixMilli(1000), Time::FromUnixMilli(1500)), 0);
  EXPECT_EQ(QueueWaitMilliseconds(Time::FromUnixMilli(1000), Time()), 0);
}

TEST(RequestDeadlineTest, ContextEndsWithTheDeadlineCause) {
  Time now = Time::NowUTC();
  // A deadline far enough away that a loaded machine cannot pass it between two lines.
  auto [far, release_far] = RequestDeadlineContext(Context(), now.Add(1h), now);
  EXPECT_EQ(RequestDeadlineFromContext(far), now.Add(1h));
  EXPECT_FALSE(RequestDeadlineExpired(far));
  release_far();
  auto [ctx, release] = RequestDeadlineContext(Context(), now.Add(50ms), now);
  EXPECT_EQ(RequestDeadlineFromContext(ctx), now.Add(50ms));
  // Returns as soon as the context ends, after about 50 ms; the 5 s limit is reached only if the
  // deadline never fires.
  EXPECT_TRUE(ctx.WaitDone(SteadyClock::now() + 5s));
  EXPECT_TRUE(RequestDeadlineExpired(ctx));
  EXPECT_EQ(ContextCause(ctx)->message(), "workdir request deadline expired");
  release();

  // Cancelled for another reason: not the deadline's cause.
  auto [parent, cancel] = WithCancel(Context());
  // The child has an hour left when its parent is cancelled, so its error is the cancellation and
  // ContextCause must pass it through unchanged.
  auto [child, release2] = RequestDeadlineContext(parent, now.Add(1h), now);
  cancel();
  EXPECT_FALSE(RequestDeadlineExpired(child));
  EXPECT_EQ(ContextCause(child)->message(), "context canceled");
  release2();
  EXPECT_TRUE(RequestDeadlineFromContext(Context()).IsZero());
}

// Paths conflict when they are equal or one contains the other, whichever is held first, and "."
// contains everything. Containment goes by whole components: "a" covers "a/b" but not "ab".
TEST(MutationCoordinatorTest, ConflictRule) {
  struct Case {
    std::string held, wanted;
    bool conflict;
  };
  const Case cases[] = {
      {"a", "a", true}, {"a", "a/b", true}, {"a/b", "a", true},        {".", "x", true},
      {"x", ".", true}, {"a", "ab", false}, {"a.txt", "b.txt", false}, {"a/b", "a/c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MutationCoordinator::Conflicts(c.held, c.wanted), c.conflict)
        << c.held << " vs " << c.wanted;
  }
}

TEST(MutationCoordinatorTest, WaitsForOverlapsOnly) {
  MutationCoordinator m;
  auto held = m.Acquire(Context(), "/w1", "a/./");  // cleans to "a"
  ASSERT_TRUE(held.has_value());
  // Other paths and other work directories run at once.
  for (auto [wd, path] : {std::pair{"/w1", "b.txt"}, std::pair{"/w2", "a"}}) {
    // The timeout turns a wrongly blocked acquire into a failed expectation instead of a test that
    // hangs.
    auto [ctx, cancel] = WithTimeout(Context(), 2s);
    auto lock = m.Acquire(ctx, wd, path);
    EXPECT_TRUE(lock.has_value()) << wd << " " << path;
    cancel();
  }
  // An overlapping one waits until the release, however often it is called.
  std::promise<void> got;
  std::jthread waiter([&] {
    // This acquire has no deadline, so the thread can be joined only after the main thread has
    // released "a".
    auto lock = m.Acquire(Context(), "/w1", "a/b.txt");
    EXPECT_TRUE(lock.has_value());
    got.set_value();
  });
  // The future may be fetched after the thread has started, because a promise keeps its state even
  // when the value is set first.
  auto future = got.get_future();
  EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
  held->Release();
  held->Release();
  EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
  waiter.join();

  // The whole directory ("" cleans to ".") waits for any mutation in it; a
  // waiter whose context ends gives up without a key.
  auto one = m.Acquire(Context(), "/w1", "deep/x");
  ASSERT_TRUE(one.has_value());
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  // "deep/x" is still held, so the request for the whole directory can end only through its 50 ms
  // context.
  auto whole = m.Acquire(ctx, "/w1", "");
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), "context deadline exceeded");
  cancel();
  auto [done, cancel_done] = WithCancel(Context());
  cancel_done();
  one->Release();
  // Nothing held overlaps "free", so the refusal comes from the cancelled context alone: an ended
  // context gets no lock even when the path is available.
  EXPECT_FALSE(m.Acquire(done, "/w1", "free").has_value());
  // The whole directory also overlaps "b.txt" and "a/b.txt", which were locked earlier and never
  // released by name. This call, which has no deadline, can return only because those locks ended
  // with their scopes.
  auto after = m.Acquire(Context(), "/w1", "");
  EXPECT_TRUE(after.has_value());
}

}  // namespace
}  // namespace korvanth::worker::workdir
