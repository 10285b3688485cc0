// Statistics from the worker's JSON log: a parser that applies one record to
// the collector, and a tailer that follows one log file.
//
// The message texts and keys read here are what the worker writes; a change
// on either side breaks the statistics without a sound.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "util/fileio.h"
#include "util/time.h"
#include "worker/daemon/stats.h"

namespace korvanth::worker::daemon {

// Event messages are cut to this many bytes.
inline constexpr size_t kEventMessageMax = 200;

class LogParser {
 public:
  // `stats` must outlive the parser.
  explicit LogParser(StatsCollector* stats) : stats_(stats) {}
  // Applies one decoded record; records of other components, or without a
  // string `message`, are ignored.
  void ParseEntry(const nlohmann::json& record);

 private:
  StatsCollector* stats_;
};

struct TailTiming {
  Duration wait_for_file = std::chrono::milliseconds(500);
  Duration idle = std::chrono::milliseconds(200);
};

// Where a tailer starts to read a log file, fixed when it is made
// (TailFromNow): the file's end when the file exists then, its start once it
// appears otherwise. Made before the writer starts, so the writer's first
// records are read however late the tailer's thread comes to run.
struct TailStart {
  std::string path;
  util::UniqueFd file;  // open at the file's end; none while the file is missing
};
TailStart TailFromNow(std::string path);

// Follows the file from `start` until `stop` is requested, handing every
// complete line that is a JSON object to `handler`.
void TailLogFile(std::stop_token stop, TailStart start,
                 const std::function<void(const nlohmann::json&)>& handler, TailTiming timing = {});

// One tailer per log file for the life of a daemon run: a child restarted
// the same day writes to the file an earlier tailer already follows, and
// every record must be counted once.
class LogTailers {
 public:
  explicit LogTailers(StatsCollector* stats, TailTiming timing = {})
      : parser_(stats), timing_(timing) {}
  ~LogTailers() { StopAll(); }
  LogTailers(const LogTailers&) = delete;
  LogTailers& operator=(const LogTailers&) = delete;

  // Starts following `path` unless it is followed already, from where the
  // file ends now: called before the writer starts.
  void Follow(const std::string& path);
  // Stops every tailer and waits for them.
  void StopAll();

 private:
  std::mutex mu_;
  LogParser parser_;
  TailTiming timing_;
  std::map<std::string, std::jthread> tailers_;
};

}  // namespace korvanth::worker::daemon
