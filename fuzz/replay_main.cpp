// The driver a fuzz target runs under in the tests' sanitizer build, where
// the project's compiler has no libFuzzer: every input of the seed corpus,
// then variations of them (cut short, bytes changed, a dictionary word put in,
// two inputs spliced) drawn from a fixed sequence, until the time given has
// passed. A failure aborts through the sanitizers as under libFuzzer; the
// input that caused it is written to the working directory first, so that a
// campaign (scripts/fuzz) or this driver can be run on it again.
//
//   <target> [-dict=FILE] [-max_total_time=SECONDS] [-seed=N] DIR_OR_FILE...

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Targets that set up their process once define it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
// The sanitizers' runtime calls it before a report ends the process; a build
// without them has none.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A dictionary in libFuzzer's format: one quoted word a line, optionally
// named (name="word"), with \\, \" and \xNN escapes; # starts a comment.
std::vector<std::string> ReadDictionary(const std::string& path) {
  std::vector<std::string> words;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find_first_not_of(" \t");
    const size_t open = line.find('"');
    const size_t close = line.rfind('"');
    if (first == std::string::npos || line[first] == '#' || open == std::string::npos ||
        close <= open) {
      continue;
    }
    std::string word;
    for (size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        word += line[i];
      } else if (line[i + 1] == 'x' && i + 3 < close) {
        word += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        word += line[++i];
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

// What runs now, kept where the sanitizers' last words can reach it.
const std::string* g_current = nullptr;
std::string g_label;

// Called once at most: a sanitizer's report ends in abort() as well.
void SaveCurrent() {
  if (g_current == nullptr) {
    return;
  }
  const std::string* current = g_current;
  g_current = nullptr;
  const uint64_t hash = std::hash<std::string>{}(*current);
  char name[64];
  std::snprintf(name, sizeof name, "crash-%016llx", static_cast<unsigned long long>(hash));
  if (FILE* f = std::fopen(name, "wb")) {
    std::fwrite(current->data(), 1, current->size(), f);
    std::fclose(f);
  }
  std::fprintf(stderr, "replay: the failing input (%s) is in %s\n", g_label.c_str(), name);
}

// A target's own finding aborts.
void OnAbort(int signal) {
  SaveCurrent();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void Run(const std::string& input, const std::string& label) {
  g_current = &input;
  g_label = label;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  g_current = nullptr;
}

std::string Vary(std::mt19937_64& rng, const std::vector<std::string>& inputs,
                 const std::vector<std::string>& words) {
  auto below = [&](size_t n) { return n == 0 ? size_t{0} : size_t(rng() % n); };
  std::string out = inputs[below(inputs.size())];
  const size_t steps = 1 + below(4);
  for (size_t s = 0; s < steps; ++s) {
    switch (below(words.empty() ? 4 : 6)) {
      case 0:  // cut short
        out.resize(below(out.size() + 1));
        break;
      case 1:  // a byte changed
        if (!out.empty()) {
          out[below(out.size())] = static_cast<char>(rng());
        }
        break;
      case 2: {  // a run repeated
        const size_t at = below(out.size() + 1);
        const size_t len = below(std::min<size_t>(out.size() - at, 64) + 1);
        out.insert(at, out.substr(at, len));
        break;
      }
      case 3: {  // spliced with another input
        const std::string& other = inputs[below(inputs.size())];
        out = out.substr(0, below(out.size() + 1)) + other.substr(below(other.size() + 1));
        break;
      }
      case 4:  // a word put in
        out.insert(below(out.size() + 1), words[below(words.size())]);
        break;
      default: {  // a run replaced by a word
        const size_t at = below(out.size() + 1);
        out.replace(at, below(out.size() - at + 1), words[below(words.size())]);
        break;
      }
    }
    if (out.size() > (1u << 20)) {
      out.resize(1u << 20);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) {
    LLVMFuzzerInitialize(&argc, &argv);
  }
  std::vector<std::string> words;
  double seconds = 3;
  uint64_t seed = 1;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-dict=")) {
      words = ReadDictionary(std::string(arg.substr(6)));
    } else if (arg.starts_with("-max_total_time=")) {
      seconds = std::atof(argv[i] + 16);
    } else if (arg.starts_with("-seed=")) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "replay: unknown option %s\n", argv[i]);
      return 2;
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) {
          files.push_back(entry.path());
        }
      }
    } else {
      files.emplace_back(arg);
    }
  }
  std::sort(files.begin(), files.end());
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(SaveCurrent);
  }
  std::signal(SIGABRT, OnAbort);

  std::vector<std::string> inputs;
  for (const auto& file : files) {
    inputs.push_back(ReadFile(file));
    Run(inputs.back(), file.string());
  }
  if (inputs.empty()) {
    inputs.emplace_back();
  }
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::string input = Vary(rng, inputs, words);
    Run(input, "variation " + std::to_string(runs) + " of -seed=" + std::to_string(seed));
    ++runs;
  }
  std::printf("replay: %zu inputs and %zu variations (-seed=%llu) without a fault\n", files.size(),
              runs, static_cast<unsigned long long>(seed));
  return 0;
}
