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

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "util/uuid.h"
#include "worker/heartbeat/outbox.h"
#include "worker/v1/worker.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace korvanth;
using fuzz::Die;
using fuzz::Files;
using fuzz::HasSetId;
using fuzz::MakeTempDir;
using fuzz::Put;
using fuzz::SplitInput;
namespace v1 = ::worker::v1;

const std::string& Root() {
  static const std::string root = MakeTempDir("/tmp/kv_fuzz_outbox_XXXXXX");
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts =
      SplitInput(std::string_view(reinterpret_cast<const char*>(data), size), 7);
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
    if (HasSetId(path)) Die("a set-id file", path);
  }
  return 0;
}
