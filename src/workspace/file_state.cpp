/*
 * Keeps string key-value pairs in JSON files and serves them through a store and its per-user
 * views. A UserView holds no data: it adds its user to a call and forwards it to the shared
 * FileState, whose own State methods do the same with an empty user. From there the path is
 * common: StateFileName picks the file, Decode turns its text into sorted entries, and a change
 * goes back through Encode and an atomic write. The store's mutex is held over that whole
 * sequence, so views of one store cannot lose each other's updates.
 */
#include "workspace/file_state.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "config/files.h"
#include "internal/atomicfile/atomicfile.h"
#include "util/filepath.h"
#include "util/json.h"

namespace korvanth::workspace {
namespace {

namespace files = config::files;
using Entries = std::map<std::string, std::string>;

// What decoding a state file gave: the text entries, and an error when the
// file was no object of texts (then `entries` holds what did decode).
struct Decoded {
  // May be filled even when error is set. Get, List and Delete give up on an error, while Set
  // carries these entries over.
  Entries entries;
  std::optional<Error> error;
};

// Names a JSON kind for the error texts. Decode deals with null before either call, so the last
// return is a fallback.
std::string KindName(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Decoded Decode(std::string_view text) {
  Decoded d;
  auto doc = ParseJSON(text);
  if (!doc) {
    d.error = doc.error();
    return d;
  }
  // A bare null counts as an empty object, not as damage.
  if (doc->is_null()) return d;
  if (!doc->is_object()) {
    d.error = Errorf("json: cannot read {} as an object of strings", KindName(*doc));
    return d;
  }
  // A bad value does not stop the loop, so later entries are still collected and the first error
  // is the one reported. From {"a": 1, "b": "x", "c": null} come b = "x", c = "" and an error
  // about a number.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it->is_string()) {
      d.entries[it.key()] = it->get<std::string>();
    } else if (it->is_null()) {
      d.entries[it.key()] = "";
    } else if (!d.error) {
      d.error = Errorf("json: cannot read {} as a string", KindName(*it));
    }
  }
  return d;
}

std::string Encode(const Entries& entries) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : entries) obj[k] = v;
  return EncodeJSON(obj, JsonEncodeOptions{.escape_html = true, .indent = 2});
}

// The percent sign is included to keep names distinct: user "a/b" becomes a%2Fb, while user
// "a%2Fb" becomes a%252Fb.
bool NeedsEncoding(char c) { return c == '/' || c == '%' || c == '\0'; }

class FileState;

class UserView final : public core::state::State {
 public:
  UserView(std::shared_ptr<FileState> store, std::string user)
      : store_(std::move(store)), user_(std::move(user)) {}
  Status Delete(const Context& ctx, core::state::StateScope scope, std::string_view key) override;
  Result<std::string> Get(const Context& ctx, core::state::StateScope scope,
                          std::string_view key) override;
  Result<std::vector<std::string>> List(const Context& ctx, core::state::StateScope scope) override;
  Status Set(const Context& ctx, core::state::StateScope scope, std::string_view key,
             std::string_view value) override;
  std::shared_ptr<State> WithUser(std::string_view user_id) override;

 private:
  // Shared ownership keeps the store and its lock alive for as long as a view exists, even after
  // the caller drops the store.
  std::shared_ptr<FileState> store_;
  std::string user_;
};

class FileState final : public core::state::State, public std::enable_shared_from_this<FileState> {
 public:
  explicit FileState(std::string dir) : dir_(std::move(dir)) {}

  Status Delete(const Context&, core::state::StateScope scope, std::string_view key) override {
    // With an empty user, the scope "user" maps to user_state_.json, a file of its own.
    return DeleteFor(scope, "", key);
  }
  Result<std::string> Get(const Context&, core::state::StateScope scope,
                          std::string_view key) override {
    return GetFor(scope, "", key);
  }
  Result<std::vector<std::string>> List(const Context&, core::state::StateScope scope) override {
    return ListFor(scope, "");
  }
  Status Set(const Context&, core::state::StateScope scope, std::string_view key,
             std::string_view value) override {
    return SetFor(scope, "", key, value);
  }
  std::shared_ptr<State> WithUser(std::string_view user_id) override {
    // shared_from_this requires that a shared_ptr already owns the store, which is why
    // NewFileState is the way to create one.
    return std::make_shared<UserView>(shared_from_this(), std::string(user_id));
  }

  Result<std::string> GetFor(std::string_view scope, std::string_view user, std::string_view key) {
    std::shared_lock lock(mu_);
    auto text = files::ReadFile(PathFor(scope, user));
    // A file that cannot be read is reported like a missing key, so a fresh directory needs no
    // special handling by callers. A file that reads but does not decode gives the decoding error
    // instead.
    if (!text) return Fail(core::state::kErrKeyNotFound);
    Decoded d = Decode(*text);
    if (d.error) return Fail(*d.error);
    auto it = d.entries.find(std::string(key));
    if (it == d.entries.end()) return Fail(core::state::kErrKeyNotFound);
    return it->second;
  }

  Status SetFor(std::string_view scope, std::string_view user, std::string_view key,
                std::string_view value) {
    // Exclusive from the read to the write. If two writers both read the old file, the later write
    // would drop the other's key.
    std::unique_lock lock(mu_);
    KV_RETURN_IF_ERROR(files::MkdirAll(dir_, 0755));
    std::string path = PathFor(scope, user);
    Entries entries;
    // A damaged file is replaced by what could be read of it.
    if (auto text = files::ReadFile(path)) entries = Decode(*text).entries;
    entries[std::string(key)] = std::string(value);
    return internal::atomicfile::Write(path, Encode(entries), 0644);
  }

  Status DeleteFor(std::string_view scope, std::string_view user, std::string_view key) {
    std::unique_lock lock(mu_);
    std::string path = PathFor(scope, user);
    auto text = files::ReadFile(path);
    // Nothing stored means nothing to delete, so this succeeds without creating the directory or
    // the file.
    if (!text) return {};
    Decoded d = Decode(*text);
    if (d.error) return Fail(*d.error);
    // An absent key is no error either; the file is rewritten all the same. Removing the last key
    // leaves "{}" and not a deleted file.
    d.entries.erase(std::string(key));
    return internal::atomicfile::Write(path, Encode(d.entries), 0644);
  }

  Result<std::vector<std::string>> ListFor(std::string_view scope, std::string_view user) {
    std::shared_lock lock(mu_);
    std::vector<std::string> keys;
    auto text = files::ReadFile(PathFor(scope, user));
    if (!text) return keys;
    Decoded d = Decode(*text);
    if (d.error) return Fail(*d.error);
    // The map yields the keys in byte order, so "Z" comes before "a".
    for (const auto& [k, _] : d.entries) keys.push_back(k);
    return keys;
  }

 private:
  std::string PathFor(std::string_view scope, std::string_view user) const {
    return filepath::Join({dir_, StateFileName(scope, user)});
  }

  const std::string dir_;
  // Taken shared by GetFor and ListFor, exclusive by SetFor and DeleteFor. It is not recursive, so
  // these methods must not call one another.
  std::shared_mutex mu_;
};

Status UserView::Delete(const Context&, core::state::StateScope scope, std::string_view key) {
  return store_->DeleteFor(scope, user_, key);
}
Result<std::string> UserView::Get(const Context&, core::state::StateScope scope,
                                  std::string_view key) {
  return store_->GetFor(scope, user_, key);
}
Result<std::vector<std::string>> UserView::List(const Context&, core::state::StateScope scope) {
  return store_->ListFor(scope, user_);
}
Status UserView::Set(const Context&, core::state::StateScope scope, std::string_view key,
                     std::string_view value) {
  return store_->SetFor(scope, user_, key, value);
}
std::shared_ptr<core::state::State> UserView::WithUser(std::string_view user_id) {
  // Replaces the user instead of combining the two: the new view hangs directly off the store.
  return store_->WithUser(user_id);
}

}  // namespace

std::string StateFileName(std::string_view scope, std::string_view user) {
  if (scope != core::state::kScopeUser) return "app_state.json";
  // Behind the prefix even "." and ".." are plain names; only a slash could
  // lead out of the directory (and NUL cut the name short).
  std::string safe;
  for (char c : user) {
    if (NeedsEncoding(c)) {
      // Two digits at all times, so NUL becomes %00 and an escape has a fixed length.
      safe += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      safe += c;
    }
  }
  return "user_state_" + safe + ".json";
}

std::shared_ptr<core::state::State> NewFileState(std::string dir) {
  return std::make_shared<FileState>(std::move(dir));
}

}  // namespace korvanth::workspace
