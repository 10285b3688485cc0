// OptimizeForLLM on a 12-megapixel (4000 x 3000) photograph-like image, as a
// camera JPEG and as a PNG, with the limits the image tools use (5 MiB,
// 1000 pixels). Besides the time, each run reports the peak resident memory
// of one call (the process's high-water mark, reset before the call). For the
// JPEG each iteration also times `djpeg` decoding the same file (when it is
// installed), the reference the figure is read against.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/imaging/codec.h"
#include "core/imaging/optimize.h"

namespace {

using korvanth::core::imaging::Image;

// Smooth shapes with fine grain: compresses like a photograph, not like
// noise or flat colour.
Image Photo(int width, int height) {
  Image image = Image::New(width, height, Image::Alpha::kStraight);
  uint32_t state = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      const int grain = static_cast<int>(state >> 28) - 8;
      const double u = double(x) / width, v = double(y) / height;
      auto channel = [&](double phase) {
        const double s = 0.5 + 0.25 * std::sin(9 * u + phase) + 0.2 * std::cos(7 * v - phase) +
                         0.05 * std::sin(60 * u * v);
        const int value = static_cast<int>(s * 255) + grain;
        return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
      };
      image.Set(x, y, {channel(0), channel(1.3), channel(2.1), 255});
    }
  }
  return image;
}

// The process's peak resident set size in bytes (VmHWM).
double PeakRSSBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  double kib = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> kib;
      break;
    }
  }
  return kib * 1024;
}

double CurrentRSSBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  double kib = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> kib;
      break;
    }
  }
  return kib * 1024;
}

// Lowers the high-water mark to the current resident size.
void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

const std::string& Input(bool png) {
  static const std::string jpeg_bytes = [] {
    return *korvanth::core::imaging::EncodeJPEG(Photo(4000, 3000), 92);
  }();
  static const std::string png_bytes = [] {
    return *korvanth::core::imaging::EncodePNG(Photo(4000, 3000));
  }();
  return png ? png_bytes : jpeg_bytes;
}

// The input written to a temporary file for djpeg; removed at exit.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/kv_imaging_bench_XXXXXX";
    const int fd = ::mkstemp(name);
    path = name;
    std::ofstream(path, std::ios::binary) << bytes;
    ::close(fd);
  }
  ~TempFile() { std::filesystem::remove(path); }
};

// `djpeg -outfile /dev/null <path>`: its wall time in seconds; nullopt when
// djpeg is not installed or fails. (Its peak memory is not taken: a spawned
// child's high-water mark starts from this process's.)
std::optional<double> RunDjpeg(const std::string& path) {
  static const bool installed = std::filesystem::exists("/usr/bin/djpeg");
  if (!installed) return std::nullopt;
  const char* argv[] = {"/usr/bin/djpeg", "-outfile", "/dev/null", path.c_str(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    return std::nullopt;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - start).count();
}

void BM_OptimizeForLLM(benchmark::State& state) {
  const bool png = state.range(0) == 1;
  const std::string& data = Input(png);
  const char* type = png ? "image/png" : "image/jpeg";
  std::optional<TempFile> file;
  if (!png) file.emplace(data);
  double peak = 0, base = 0, seconds = 0, reference_seconds = 0;
  int references = 0;
  size_t out = 0;
  for (auto _ : state) {
    ResetPeakRSS();
    base = CurrentRSSBytes();
    const auto start = std::chrono::steady_clock::now();
    auto result = korvanth::core::imaging::OptimizeForLLM(data, type, 5'242'880, 1000);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
    peak = std::max(peak, PeakRSSBytes() - base);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      break;
    }
    out = result->data.size();
    if (file) {
      if (std::optional<double> run = RunDjpeg(file->path)) {
        reference_seconds += *run;
        ++references;
      }
    }
  }
  state.SetLabel(png ? "png 4000x3000" : "jpeg 4000x3000");
  state.counters["input_MB"] = double(data.size()) / 1e6;
  state.counters["output_base64_KB"] = double(out) / 1e3;
  state.counters["peak_rss_MB"] = peak / 1e6;
  if (references == static_cast<int>(state.iterations()) && references > 0) {
    const double reference = reference_seconds / references;
    state.counters["djpeg_ms"] = reference * 1e3;
    state.counters["over_djpeg"] = seconds / state.iterations() / reference;
  }
}
BENCHMARK(BM_OptimizeForLLM)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
