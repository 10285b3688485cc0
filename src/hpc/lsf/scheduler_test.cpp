/*
 * Exercises the LSF driver offline: it hands canned command output to the parsers and compares
 * plans, error kinds, messages and timestamps with exact expected values, so rewording a driver
 * message breaks these tests. Most tests are tables whose rows run through one loop, with an empty
 * expected kind, time or error text choosing the opposite branch. The preflight tests cover the
 * environment probes, the error tests cover classification and hints, and the reconcile tests
 * cover finding a job again by name and start time. The time-dependent tests pin TZ to Berlin
 * first, because LSF prints local times without a zone or, often, a year.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "hpc/lsf/driver.h"

namespace korvanth::hpc::lsf {
namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // setenv replaces the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // An unset TZ and an empty one mean different things to the C library, so a variable that was
  // absent is removed instead of being set to "". The final tzset makes the C library pick up the
  // restored zone. The environment belongs to the whole process, so no other thread may use it
  // while an instance changes it.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one. On a bad literal the failure is recorded and the test goes on with a
// default Time.
Time MustTime(std::string_view rfc3339) {
  auto t = Time::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(Time());
}

TEST(LSFPreflight, Plan) {
  auto plan = Driver().PreflightPlan();
  ASSERT_TRUE(plan);
  // This list is wider than the steps below: bsub, bjobs, bhist and bkill are named as needed
  // executables although no preflight step runs them.
  EXPECT_EQ(plan->executables,
            (std::vector<std::string>{"bsub", "bjobs", "bhist", "bkill", "lsid", "bqueues"}));
  ASSERT_EQ(plan->steps.size(), 3u);
  // Each step is flattened to "purpose:binary args", so a single comparison checks step order,
  // purposes and arguments. For example, purpose version with lsid and -V becomes "version:lsid
  // -V".
  std::vector<std::string> got;
  for (const QueryStep& s : plan->steps) {
    // Must be an ASSERT, since the next line indexes element 0.
    ASSERT_EQ(s.commands.size(), 1u);
    const QueryCommand& c = s.commands[0];
    EXPECT_EQ(c.logical_binary, c.binary);
    std::string line = s.purpose + ":" + c.binary;
    for (const std::string& a : c.args) line += " " + a;
    got.push_back(line);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"version:lsid -V", "cluster:lsid", "queues:bqueues -w"}));
}

TEST(LSFPreflight, Output) {
  // Rows fix the 10.1 minimum as a comparison of major, then minor: 9.1 and 10.0 fail, while 11.0
  // passes although its minor is below 1. A missing cluster name or queue list is retryable, but
  // an old version or unknown purpose is not. A non-zero exit is retryable even for
  // permission_denied, which ClassifyError on its own reports as not retryable.
  struct Case {
    std::string name, purpose, out, err;
    int64_t exit = 0;
    std::string kind{};  // empty: passes
    bool retryable = false;
    std::string message{};
  } cases[] = {
      {"version on stderr", "version", "", "IBM Spectrum LSF Standard 10.1.0.13, Oct 15 2022\n"},
      {"eleven", "version", "LSF 11.0", ""},
      {"nine", "version", "Platform LSF 9.1.3", "", 0, "preflight_failed", false,
       "IBM Spectrum LSF 10.1 or newer is required; detected 9.1"},
      {"ten point zero", "version", "LSF 10.0", "", 0, "preflight_failed", false,
       "IBM Spectrum LSF 10.1 or newer is required; detected 10.0"},
      {"cluster", "cluster", "IBM Spectrum LSF Standard 10.1\nMy cluster name is cluster1\n", ""},
      {"no cluster", "cluster", "My master name is m1\n", "", 0, "preflight_failed", true,
       "LSF client did not report a cluster name"},
      {"queues", "queues",
       "QUEUE_NAME PRIO STATUS\nnormal 30 Open\nshort 40 Open\nnormal 30 Open\n", ""},
      {"header only", "queues", "queue_name PRIO\n\n", "", 0, "preflight_failed", true,
       "LSF did not return any visible queues"},
      {"down", "queues", "", "LSF is down\n", 255, "scheduler_unavailable", true, "LSF is down"},
      {"non-zero exit is retryable whatever its kind", "version", "", "User permission denied", 1,
       "permission_denied", true, "User permission denied"},
      {"unknown purpose", "hosts", "", "", 0, "preflight_failed", false,
       "unknown LSF preflight purpose \"hosts\""},
  };
  Driver d;
  for (const Case& c : cases) {
    PreflightParse p = d.ParsePreflightOutput(c.purpose, c.out, c.err, c.exit, {});
    // The purpose is echoed in the evidence even when parsing fails, including for the unknown
    // "hosts".
    EXPECT_EQ(p.evidence.purpose, c.purpose) << c.name;
    if (c.kind.empty()) {
      EXPECT_FALSE(p.err) << c.name << ": " << SchedulerErrorText(p.err ? &*p.err : nullptr);
      continue;
    }
    ASSERT_TRUE(p.err) << c.name;
    EXPECT_EQ(p.err->kind, c.kind) << c.name;
    EXPECT_EQ(p.err->retryable, c.retryable) << c.name;
    EXPECT_EQ(p.err->message, c.message) << c.name;
  }
  PreflightParse v = d.ParsePreflightOutput(
      "version", " ", "IBM Spectrum LSF Standard 10.1.0.13, Oct 15 2022\n", 0, {});
  EXPECT_EQ(v.evidence.version, "IBM Spectrum LSF Standard 10.1.0.13, Oct 15 2022");
  EXPECT_EQ(v.evidence.major, 10);
  EXPECT_EQ(v.evidence.minor, 1);
  // Output with no recognisable version is not an error. It passes with a warning, unlike a
  // version that parses and is too old.
  PreflightParse w = d.ParsePreflightOutput("version", "cluster tools 3", "", 0, {});
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.evidence.warning,
            "unable to parse IBM Spectrum LSF version; command compatibility checks remain "
            "authoritative");
  EXPECT_EQ(
      d.ParsePreflightOutput("cluster", "My cluster name is c1 \n", "", 0, {}).evidence.cluster,
      "c1");
  // The header line is dropped, and the repeated "normal" is kept once, at its first position.
  EXPECT_EQ(d.ParsePreflightOutput("queues", "QUEUE_NAME\nnormal\nshort\nnormal\n", "", 0, {})
                .evidence.queues,
            (std::vector<std::string>{"normal", "short"}));
}

TEST(LSFErrors, Classify) {
  // The same text can mean different things per binary: "No unfinished job found" is job_not_found
  // from bjobs but scheduler_unavailable from bhist, where "No matching job found" is the
  // not-found wording. "Queue <gpu> is not found" must not be taken for a missing job. The message
  // is trimmed stderr, then trimmed stdout if stderr is blank, then "<binary> exited <code>".
  struct Case {
    std::string binary, out, err;
    int64_t exit;
    std::string kind, message;
  } cases[] = {
      {"bjobs", "", "Job <4711> is not found\n", 255, "job_not_found", "Job <4711> is not found"},
      {"bkill", "Job <4711[3]> is not found.", "", 1, "job_not_found",
       "Job <4711[3]> is not found."},
      {"bjobs", "No unfinished job found\n", "", 255, "job_not_found", "No unfinished job found"},
      {"bhist", "No unfinished job found\n", "", 255, "scheduler_unavailable",
       "No unfinished job found"},
      {"bhist", "", "No matching job found", 255, "job_not_found", "No matching job found"},
      {"bsub", "", "User permission denied", 255, "permission_denied", "User permission denied"},
      {"bsub", "", "Queue <gpu> is not found", 255, "queue_not_found", "Queue <gpu> is not found"},
      {"bsub", "", "gpu: No such queue. Job not submitted.", 255, "queue_not_found",
       "gpu: No such queue. Job not submitted."},
      {"bsub", "", "Request exceeds queue limit", 255, "resource_rejected",
       "Request exceeds queue limit"},
      {"bjobs", "", "Cannot connect to mbatchd", 255, "scheduler_unavailable",
       "Cannot connect to mbatchd"},
      {"bjobs", "", "", 255, "scheduler_unavailable", "bjobs exited 255"},
      {"bjobs", " partial out ", " ", 3, "scheduler_unavailable", "partial out"},
  };
  Driver d;
  for (const Case& c : cases) {
    SchedulerError e = d.ClassifyError(c.binary, c.out, c.err, c.exit);
    EXPECT_EQ(e.kind, c.kind) << c.binary << " " << c.out << c.err;
    // In this table the retry flag follows from the kind alone: scheduler_unavailable is the one
    // kind worth retrying.
    EXPECT_EQ(e.retryable, c.kind == "scheduler_unavailable") << c.out << c.err;
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(LSFErrors, Hints) {
  // The hint is appended after a newline to stderr as received, so text that already ends in a
  // newline yields a blank line before the hint. When several hints could apply, one is chosen:
  // "Job not found; permission" gets the job hint, not the permission one. Unrecognised text is
  // returned without a hint.
  struct Case {
    std::string binary, err;
    int64_t exit;
    std::string want;
  } cases[] = {
      {"bkill", "", 1, "bkill exited 1 (no stderr)"},
      {"bsub", "gpu: No such queue\n", 255,
       "gpu: No such queue\n\nHint: queue name is not recognised. Run 'bqueues' to list valid "
       "queues."},
      {"bjobs", "Job not found; permission", 255,
       "Job not found; permission\nHint: job ID does not exist or has aged out of the LSF "
       "history."},
      {"bsub", "Request exceeds queue limit", 255,
       "Request exceeds queue limit\nHint: a resource limit (slots, memory, walltime) exceeds "
       "queue "
       "limits. Run 'bqueues -l <queue>' to see limits."},
      {"bsub", "Authentication failed", 255,
       "Authentication failed\nHint: permission denied. The current user may not have access to "
       "the requested queue or project."},
      {"bjobs", "Cannot connect to mbatchd", 255,
       "Cannot connect to mbatchd\nHint: LSF master/execution daemon unreachable. The cluster may "
       "be down or this host is not configured as an LSF client."},
      {"bjobs", "something else", 2, "something else"},
  };
  Driver d;
  for (const Case& c : cases) {
    // Stdout is filled in for every row to show that it never reaches the result, even when stderr
    // is empty.
    EXPECT_EQ(d.RenderHelpfulError(c.binary, "ignored stdout", c.err, c.exit), c.want);
  }
}

TEST(LSFReconcile, Plan) {
  Driver d;
  SubmissionRef ref{.token = "t", .effective_job_name = "align-ab12", .started_at = Time::NowUTC()};
  auto plan = d.ReconcileSubmissionPlan(ref);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->steps.size(), 2u);
  EXPECT_EQ(plan->steps[0].purpose, "primary");
  EXPECT_EQ(plan->steps[0].commands[0].binary, "bjobs");
  // The whole format string is a single argument, spaces included. Its field order is the one the
  // bjobs rows in the Matches test follow, so the two must change together.
  EXPECT_EQ(plan->steps[0].commands[0].args,
            (std::vector<std::string>{"-a", "-J", "align-ab12", "-noheader", "-o",
                                      "jobid job_name user stat submit_time delimiter='|'"}));
  EXPECT_EQ(plan->steps[1].purpose, "fallback:bjobs-miss");
  EXPECT_EQ(plan->steps[1].commands[0].binary, "bhist");
  EXPECT_EQ(plan->steps[1].commands[0].args,
            (std::vector<std::string>{"-a", "-l", "-J", "align-ab12"}));

  // A blank name or a default start time makes the reference unusable. Both the plan and the
  // parser must refuse it with the same message, and the parser does so even though its output is
  // empty.
  struct Refusal {
    SubmissionRef ref;
    std::string want;
  } refusals[] = {
      {{.effective_job_name = " ", .started_at = Time::NowUTC()},
       "submission reconciliation requires an effective job name"},
      {{.effective_job_name = "a"}, "submission reconciliation requires a start time"},
  };
  for (const Refusal& r : refusals) {
    auto plan_result = d.ReconcileSubmissionPlan(r.ref);
    auto parse_result = d.ParseSubmissionMatches("bjobs", "", r.ref);
    ASSERT_FALSE(plan_result) << r.want;
    ASSERT_FALSE(parse_result) << r.want;
    for (const Error& err : {plan_result.error(), parse_result.error()}) {
      EXPECT_EQ(err.message(), r.want);
      ASSERT_NE(AsSchedulerError(err), nullptr);
      EXPECT_EQ(AsSchedulerError(err)->kind, kInvalidConfig);
    }
  }
  // The reference is valid here, so the refusal comes from the binary name; only bjobs and bhist
  // output is parsed for matches in these tests.
  auto other = d.ParseSubmissionMatches("bqueues", "", ref);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "parse LSF submission matches: unsupported binary \"bqueues\"");
}

TEST(LSFReconcile, SubmissionTime) {
  ScopedTZ berlin("Europe/Berlin");
  // The year is inferred from the start time: "Dec 31 23:59" seen from 2 January 2027 falls in
  // 2026, while "Jan 1 00:10" seen from 31 December 2026 falls in 2027. "Feb 29" near March 2027
  // moves to 2028, the nearest year that has that day. Berlin's offset follows the date, so 8:05
  // in July is 06:05Z but 10:00 in January is 09:00Z. A full RFC 3339 time keeps its own offset.
  // Trailing spaces, one-digit minutes and unknown weekday names are refused.
  struct Case {
    std::string text, started, want;  // want empty: refused
  } cases[] = {
      {"Jan  2 10:00", "2027-01-02T09:59:00+01:00", "2027-01-02T09:00:00Z"},
      {"Sat Jan  2 10:00:30", "2027-01-02T09:59:00+01:00", "2027-01-02T09:00:30Z"},
      {"jul 15 8:05:00", "2027-07-15T08:00:00+02:00", "2027-07-15T06:05:00Z"},
      {"Dec 31 23:59", "2027-01-02T00:00:00+01:00", "2026-12-31T22:59:00Z"},
      {"Jan 1 00:10", "2026-12-31T23:00:00+01:00", "2026-12-31T23:10:00Z"},
      {"Feb 29 12:00", "2027-03-01T00:00:00+01:00", "2028-02-29T11:00:00Z"},
      {"2027-01-02T10:00:00.5+05:00", "2027-01-02T09:59:00Z", "2027-01-02T05:00:00.5Z"},
      {"yesterday", "2027-01-02T09:59:00Z", ""},
      {"Jan 32 10:00", "2027-01-02T09:59:00Z", ""},
      {"Jan  2 10:00 ", "2027-01-02T09:59:00Z", ""},
      {"Jan  2 10:0", "2027-01-02T09:59:00Z", ""},
      {"Foo Jan  2 10:00", "2027-01-02T09:59:00Z", ""},
  };
  for (const Case& c : cases) {
    auto t = ParseLSFSubmissionTime(c.text, MustTime(c.started));
    if (c.want.empty()) {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().message(), "unrecognized C-locale time");
      continue;
    }
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->UTC().FormatRFC3339Nano(), c.want) << c.text;
  }
}

TEST(LSFReconcile, Matches) {
  ScopedTZ berlin("Europe/Berlin");
  // A start of 09:59 local sets the window: the row at 09:58 is still accepted and the one at
  // 09:56 is dropped, so a little clock difference is tolerated.
  const SubmissionRef ref{.token = "tok",
                          .effective_job_name = "align",
                          .started_at = MustTime("2027-01-02T09:59:00+01:00")};
  struct Match {
    std::string id;
    bool is_array;
    std::string submitted;
  };
  // Names match exactly, case included, apart from an array index. An index on the id or the name
  // marks an array, but 4717[2] with align[3] disagrees and is dropped. Rows with missing fields
  // or a non-numeric id are skipped, yet an unreadable time on a row with the right name fails the
  // whole output; "never" on job 4713 does no harm because its name differs. Wrapped bhist lines
  // are rejoined before reading, so "Job N" plus "ame" becomes "Job Name", and several bhist
  // problems are joined into one message.
  struct Case {
    std::string name, binary, out;
    std::vector<Match> want;
    std::string error{};
  } cases[] = {
      {"the example rows",
       "bjobs",
       "4711|align|alice|RUN|Jan  2 10:00\n4712|align[3]|alice|PEND|Jan  2 10:01\n"
       "4713|align2|alice|RUN|Jan  2 10:00\n4714|Align|alice|RUN|Jan  2 10:00\n",
       {{"4711", false, "2027-01-02T09:00:00Z"}, {"4712", true, "2027-01-02T09:01:00Z"}}},
      {"window, differing indices, a later element row",
       "bjobs",
       "4712|align[3]|alice|PEND|Jan  2 10:01\n4711|align|alice|RUN|Jan  2 10:00\n"
       "4713|align2|alice|RUN|Jan  2 10:00\n4714|Align|alice|RUN|Jan  2 10:00\n"
       "4715|align|alice|RUN|Jan  2 09:56\n4716|align|alice|RUN|Jan  2 09:58\n"
       "4717[2]|align[3]|alice|RUN|Jan  2 10:00\n4718|align|alice\nabc|align|u|RUN|Jan  2 10:00\n"
       "4711[1]|align|alice|RUN|Jan  2 10:00\n",
       {{"4711", true, "2027-01-02T09:00:00Z"},
        {"4712", true, "2027-01-02T09:01:00Z"},
        {"4716", false, "2027-01-02T08:58:00Z"}}},
      {"bjobs ids order as numbers",
       "bjobs",
       "10000|align|u|RUN|Jan  2 10:00\n9999|align|u|RUN|Jan  2 10:00\n",
       {{"9999", false, "2027-01-02T09:00:00Z"}, {"10000", false, "2027-01-02T09:00:00Z"}}},
      {"bjobs unreadable time fails the whole output",
       "bjobs",
       "4711|align|alice|RUN|Jan  2 10:00\n\n4712|align|alice|RUN|yesterday\n"
       "4713|other|alice|RUN|never\n",
       {},
       "parse LSF submission matches: bjobs line 3 submit_time \"yesterday\": unrecognized "
       "C-locale time"},
      {"bhist blocks",
       "bhist",
       "\nJob <4711>, Job N\n     ame <align>, User <alice>, Project <default>, Comma\n"
       "     nd <#!/bin/bash>\nMon Jan  2 10:00:05: Submitted from host <login1>, to Queue <norma\n"
       "     l>, CWD <$HOME>;\nMon Jan  2 10:00:09: Dispatched to <node1>;\n\n"
       "Summary of time in seconds spent in various states:\n"
       "Job <4712[2]>, Job Name <align[2]>, User <alice>\n"
       "Sat Jan  2 10:00:07: Submitted from host <login1>;\n"
       "Job <4713>, Job Name <align>, User <alice>\nJan  1 10:00:07: Submitted from host <x>;\n"
       "Job <4714>, Job Name <other>, User <alice>\n",
       {{"4711", false, "2027-01-02T09:00:05Z"}, {"4712", true, "2027-01-02T09:00:07Z"}}},
      {"bhist without a submission event",
       "bhist",
       "Job <4711>, Job Name <align>\nMon Jan  2 10:00:09: Dispatched to <n>;\n"
       "Job <4712>, Job Name <align>, User <alice>\nsoon: Submitted from host <x>;\n",
       {},
       "parse LSF submission matches: bhist job 4711 has no parseable Submitted event time; "
       "bhist job 4712 submit_time \"soon\": unrecognized C-locale time"},
  };
  Driver d;
  for (const Case& c : cases) {
    auto got = d.ParseSubmissionMatches(c.binary, c.out, ref);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // The size must be asserted before the loop, which indexes both lists together.
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      // Comparing by position also checks the order: ids sort as numbers, so 9999 precedes 10000,
      // which a text sort would reverse. Rows of one job merge, so the later 4711[1] row turns the
      // earlier 4711 match into an array.
      EXPECT_EQ((*got)[i].job_id, c.want[i].id) << c.name << " #" << i;
      // The reported name is the base name, so the row for align[3] also yields "align".
      EXPECT_EQ((*got)[i].job_name, "align") << c.name;
      EXPECT_EQ((*got)[i].is_array, c.want[i].is_array) << c.name << " " << c.want[i].id;
      EXPECT_EQ((*got)[i].submitted_at.UTC().FormatRFC3339(), c.want[i].submitted)
          << c.name << " " << c.want[i].id;
    }
  }
}

}  // namespace
}  // namespace korvanth::hpc::lsf
