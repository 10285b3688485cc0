// libFuzzer target for the session store's files as a crash, a full disk or a
// hand edit may leave them: the history (history.jsonl), the record
// (session.json) and the session memory (session_memory.json).
//
// The input is the history, optionally followed by a line "--8<--" and the
// record, and another and the memory. The store must read every history
// line that decodes, and only those, as the reference decoder reads it; the
// session it loads must hold the same messages; and a message appended to
// whatever the file holds must come back last, after the ones read before.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/session.h"
#include "core/types/message.h"
#include "sessions/file/file_store.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using namespace korvanth;
using core::types::Message;

[[noreturn]] void Die(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\ninput: [%.*s]\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

struct Store {
  fs::path base;
  std::shared_ptr<sessions::file::FileSessionStore> store;
  // Removed when the fuzzer exits, so that runs leave nothing behind.
  ~Store() {
    store.reset();
    std::error_code ec;
    fs::remove_all(base.parent_path(), ec);
  }
};

Store& TheStore() {
  static Store s = [] {
    // In memory: every append is synced, and a disk would set the pace.
    char tmpl[] = "/dev/shm/kv-fuzz-sessions-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    Store out{.base = fs::path(tmpl) / "store", .store = nullptr};
    out.store = sessions::file::NewFileSessionStore(out.base.string());
    return out;
  }();
  return s;
}

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) std::abort();
}

std::vector<std::string_view> Pieces(std::string_view input) {
  static constexpr std::string_view kEnd = "\n--8<--\n";
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = input.find(kEnd);
    if (at == std::string_view::npos || out.size() == 2) break;
    out.push_back(input.substr(0, at));
    input.remove_prefix(at + kEnd.size());
  }
  out.push_back(input);
  return out;
}

// What the file's lines give read one by one with the reference decoder.
std::vector<Message> Expected(std::string_view history) {
  std::vector<Message> out;
  while (!history.empty()) {
    size_t nl = history.find('\n');
    std::string line = util::TrimSpace(history.substr(0, nl));
    history = nl == std::string_view::npos ? std::string_view() : history.substr(nl + 1);
    if (line.empty()) continue;
    if (auto m = core::types::DecodeMessageReference(line)) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces = Pieces(input);
  Store& s = TheStore();
  const fs::path dir = s.base / "s";
  fs::remove_all(dir);
  if (!s.store->Create("s", nullptr, {})) std::abort();
  WriteFile(dir / "history.jsonl", pieces[0]);
  if (pieces.size() > 1) WriteFile(dir / "session.json", pieces[1]);
  if (pieces.size() > 2) WriteFile(dir / "session_memory.json", pieces[2]);

  (void)s.store->GetMeta("s");
  (void)s.store->ReadSessionMemory("s");
  (void)s.store->List();
  auto messages = s.store->LoadMessages("s");
  if (!messages) Die("a history that can be read fails to load", input);
  if (*messages != Expected(pieces[0]))
    Die("the store reads other messages than the lines hold", input);
  for (const Message& m : *messages) {
    auto again = core::types::DecodeMessageReference(core::types::EncodeMessage(m));
    if (!again || *again != m) Die("a message read does not write back as itself", input);
  }
  if (auto session = s.store->Load("s", nullptr, {})) {
    if ((*session)->GetHistory() != *messages) Die("the session holds other messages", input);
  }
  const Message added{.role = "user", .content = "appended"};
  if (!s.store->AppendMessages("s", std::vector<Message>{added})) return 0;
  auto after = s.store->LoadMessages("s");
  if (!after || after->size() != messages->size() + 1 || after->back().content != "appended" ||
      !std::equal(messages->begin(), messages->end(), after->begin())) {
    Die("an appended message does not come back last", input);
  }
  return 0;
}
