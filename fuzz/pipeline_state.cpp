// libFuzzer target for state.json, differentially: the fast reader and the
// full decode (nlohmann, then DecodeRun) must agree on every input either
// accepts, the fast reader accepting only what the full decode accepts, and
// neither may crash. An accepted record must also write out as the same
// bytes through both writers and read back as itself.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "pipeline/run.h"
#include "pipeline/run_fast.h"
#include "util/json.h"

namespace {

using namespace korvanth;

[[noreturn]] void Die(const char* what, std::string_view input, const std::string& a,
                      const std::string& b) {
  std::fprintf(stderr, "%s\ninput: [%.*s]\n--- one:\n%s\n--- other:\n%s\n", what,
               static_cast<int>(input.size()), input.data(), a.c_str(), b.c_str());
  std::abort();
}

const util::JsonEncodeOptions kIndented{.escape_html = true, .indent = 2};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pipeline::Run fast;
  const bool fast_ok = pipeline::FastDecodeRun(text, fast);

  std::unique_ptr<pipeline::Run> full;
  std::string full_error;
  if (auto value = util::ParseJSON(text)) {
    full = std::make_unique<pipeline::Run>();
    if (Status st = pipeline::DecodeRun(*value, *full); !st) {
      full_error = st.error().message();
      full.reset();
    }
  } else {
    full_error = value.error().message();
  }

  auto decoded = pipeline::DecodeRunText(text);
  if (decoded.has_value() != (full != nullptr)) {
    Die("DecodeRunText and the full decode disagree on acceptance", text,
        decoded ? (*decoded)->ToJSONText(kIndented) : decoded.error().message(), full_error);
  }
  if (!decoded && decoded.error().message() != full_error) {
    Die("DecodeRunText fails with another text", text, decoded.error().message(), full_error);
  }
  if (!full) {
    if (fast_ok)
      Die("the fast reader accepted what the full decode refused", text, fast.ToJSONText(kIndented),
          full_error);
    return 0;
  }
  const std::string written = full->ToJSONText(kIndented);
  if ((*decoded)->ToJSONText(kIndented) != written) {
    Die("DecodeRunText decodes another record", text, (*decoded)->ToJSONText(kIndented), written);
  }
  if (fast_ok && fast.ToJSONText(kIndented) != written) {
    Die("the fast reader decodes another record", text, fast.ToJSONText(kIndented), written);
  }
  const std::string through_tree = util::EncodeJSON(full->ToJSON(), kIndented);
  if (through_tree != written) Die("the two writers differ", text, through_tree, written);
  auto again = pipeline::DecodeRunText(written);
  if (!again) Die("a written record does not read back", text, written, again.error().message());
  if ((*again)->ToJSONText(kIndented) != written) {
    Die("a written record reads back as another", text, written, (*again)->ToJSONText(kIndented));
  }
  return 0;
}
