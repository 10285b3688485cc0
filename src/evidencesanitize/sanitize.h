// Removal of credentials from what the worker reports about tool use (tool
// arguments, results and error texts) before it leaves the machine, and the
// opaque form of program paths that hides the local directory layout.
//
// Nothing here keeps state beyond patterns compiled once; every function may
// be called from any thread at the same time, and none fails.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace korvanth::evidencesanitize {

// What replaces every credential.
inline constexpr std::string_view kRedacted = "***REDACTED***";

// A program outside the work directory, named by its last path element (or by
// the tool when there is no path).
inline constexpr std::string_view kProgramPrefix = "program://";
// A path relative to the work directory.
inline constexpr std::string_view kWorkdirPrefix = "workdir://";

// `text` with credentials removed. Blank text comes back as it is. Text that
// reads as one JSON value is sanitised as a value (SanitizeValue) and written
// back compact, keys in byte order, < > & as \u003c \u003e \u0026: the layout
// may change even when nothing was redacted. Integers that fit in 64 bits keep
// their digits; other numbers pass through double precision (1e3 gives 1000).
// Any other text goes through the redaction patterns: header values
// (Authorization, Cookie, Set-Cookie) to the end of the line, bearer
// credentials, key=value or key: value secrets (a quoted value whole, blanks
// included), user:password@ in URLs, and signature or token parameters of
// signed URLs. The key, separator, scheme or parameter name stays.
std::string SanitizeText(std::string_view text);

// A copy of `value` with credentials removed: members whose key is sensitive
// (SensitiveKey) become kRedacted whatever they held, strings go through
// SanitizeText (so a string holding JSON is re-encoded), lists and other
// objects are sanitised element by element, numbers, booleans and null stay.
nlohmann::json SanitizeValue(const nlohmann::json& value);

// Whether the lower-cased key contains one of: password, passwd, token,
// secret, api_key, api-key, apikey, authorization, cookie, private_key,
// private-key, credential, signature.
bool SensitiveKey(std::string_view key);

// The opaque reference for the program at `path`; `name` (the tool's name)
// names it when the path is blank. Paths already in the program:// or
// workdir:// form stay. Absolute paths and paths from ~ give program:// and
// their last element; a relative path gives workdir:// and its lexically
// cleaned form, unless cleaning leaves "." or ".." or a path leading out of
// the work directory, which gives program:// and its last element.
std::string OpaqueProgramPath(std::string_view path, std::string_view name);

}  // namespace korvanth::evidencesanitize
