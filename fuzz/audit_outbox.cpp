// libFuzzer target for the audit outbox's files as a process finds them at
// start: pending records, the notes of calls left open (in task folders,
// with their sequence numbers, or in the older flat layout), as a crash, a
// full disk or a hand edit leaves them. The worker's own steps run on them:
// CloseOpenInvocations, then a replay pass. What matters: every record that
// goes out carries a canonical event id and lies stored under it, a file
// that does not parse is moved aside and never sent, and nothing outside the
// outbox changes.
//
// The input is up to eight files separated by lines "--8<--": the first four
// are pending records, then a call note in a task folder, that folder's
// sequence file, a note of the flat layout and a file that names another id.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/uuid.h"
#include "worker/heartbeat/outbox.h"
#include "worker/v1/worker.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace korvanth;
namespace v1 = ::worker::v1;

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

const std::string& Root() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/kv_fuzz_outbox_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  return root;
}

std::vector<std::string> Split(std::string_view input) {
  std::vector<std::string> parts;
  constexpr std::string_view kCut = "\n--8<--\n";
  while (parts.size() < 7) {
    const size_t at = input.find(kCut);
    if (at == std::string_view::npos) break;
    parts.emplace_back(input.substr(0, at));
    input.remove_prefix(at + kCut.size());
  }
  parts.emplace_back(input);
  return parts;
}

void Put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    out[it->path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts =
      Split(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string data_dir = Root() + "/data";
  const std::string outside = Root() + "/outside";
  fs::remove_all(Root());
  Put(outside + "/keep.txt", "not the outbox's");
  const std::string audit = data_dir + "/outbox/audit";
  const std::string open = data_dir + "/outbox/open";
  const char* ids[] = {
      "00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
      "00000000-0000-4000-8000-000000000003", "00000000-0000-4000-8000-000000000004"};
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& text = parts[i];
    if (i < 4) Put(audit + "/" + ids[i] + ".json", text);
    if (i == 4) Put(open + "/0123456789abcdef0123456789abcdef/fedcba9876543210fedcba98.json", text);
    if (i == 5) Put(open + "/0123456789abcdef0123456789abcdef/seq", text);
    if (i == 6) Put(open + "/00112233445566778899aabbccddeeff.json", text);
    if (i == 7) Put(audit + "/00000000-0000-4000-8000-000000000005.json", text);
  }
  const auto outside_before = Files(outside);

  std::vector<v1::WorkerMessage> sent;
  {
    korvanth::worker::heartbeat::AuditOutbox outbox(data_dir, [&](v1::WorkerMessage m) -> Status {
      sent.push_back(std::move(m));
      return {};
    });
    (void)outbox.CloseOpenInvocations();
    (void)outbox.Replay();
    if (outbox.HeldCount() != 0) Die("a record was held with room on the disk", "");
  }
  for (const v1::WorkerMessage& m : sent) {
    if (!m.has_audit_sync()) Die("a message other than an audit record went out", "");
    const std::string& id = m.audit_sync().event_id();
    if (!IsUUID(id)) Die("a record went out under an id that is not a canonical UUID", id);
    if (!fs::exists(audit + "/" + id + ".json")) Die("a record went out unstored", id);
  }
  std::error_code ec;
  if (fs::exists(audit + "/quarantine", ec)) {
    for (const auto& e : fs::directory_iterator(audit + "/quarantine", ec)) {
      const std::string name = e.path().filename().string();
      for (const v1::WorkerMessage& m : sent) {
        if (name.ends_with(m.audit_sync().event_id() + ".json")) {
          Die("a quarantined record was sent", name);
        }
      }
    }
  }
  if (Files(outside) != outside_before) Die("a file outside the outbox changed", outside);
  for (const auto& [path, bytes] : Files(data_dir)) {
    if (!path.starts_with(data_dir + "/outbox/")) Die("a file appeared outside the outbox", path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
      Die("a set-id file", path);
    }
  }
  return 0;
}
