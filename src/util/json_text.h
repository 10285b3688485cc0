// The text a JSON document is logged as, named without the JSON library.
#pragma once

namespace korvanth::util {

// JsonText<J>::Of(doc) is the compact JSON text of a document of type J, as
// log records carry it (no HTML escaping; invalid UTF-8 becomes U+FFFD).
// Declared only: util/json.h defines it for the JSON library's document
// types, so a file that logs a document includes util/json.h, and a header
// that only passes log values along needs neither.
template <class J>
struct JsonText;

}  // namespace korvanth::util
