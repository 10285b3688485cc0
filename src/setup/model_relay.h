// The way a run of this program started by a sandboxed command (a built-in
// skill's `ruvazadozod project run` from chat) reaches the model without
// the key: the sandbox hides the configuration files that hold the keys,
// and shows in their place a copy whose models point at this relay, on a
// loopback port, with a token of its own instead of a key. The relay takes
// a request that carries the token, puts the real key in its place and
// passes it, and the streamed answer, through to the model the entry was
// configured with.
//
// The token is good for this relay only, as long as the process that
// started it runs; the keys never leave this process. Under network
// isolation a sandboxed command cannot reach the loopback port, and the
// nested run has no model.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/error.h"

namespace korvanth::setup {

// Where a run inside the sandbox keeps its data directory: in the
// sandbox's own /tmp.
inline constexpr std::string_view kNestedDataDir = "/tmp/ruvazadozod-data";

// Loads the HTTP server library a relay runs on, as Start would (a chat
// does it beside its own start-up, before the relay is started); a failure
// is left for Start to report.
void LoadModelRelayLibrary();

class ModelRelay {
 public:
  // Starts the relay for the models of `cfg` (its model list, else its
  // model), listening on 127.0.0.1 at a free port.
  static Result<std::unique_ptr<ModelRelay>> Start(const config::Config& cfg);
  ~ModelRelay();
  ModelRelay(const ModelRelay&) = delete;
  ModelRelay& operator=(const ModelRelay&) = delete;

  // `cfg` with every model entry's key replaced by the token and its base
  // URL by this relay's, the proxies' passwords taken out, and the data
  // directory kNestedDataDir (the workspace kept where it is).
  config::Config KeylessConfig(const config::Config& cfg) const;
  const std::string& token() const;

  struct State;

 private:
  explicit ModelRelay(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Writes the key-less configuration of `relay` for `cfg` as JSON into a
// new private directory (0700; the file 0600) and returns the file's path;
// the directory goes when the returned holder does.
struct KeylessConfigFile {
  std::string path;
  ~KeylessConfigFile();
};
Result<std::unique_ptr<KeylessConfigFile>> WriteKeylessConfig(const ModelRelay& relay,
                                                              const config::Config& cfg);

}  // namespace korvanth::setup
