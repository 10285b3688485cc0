// Run parameters: YAML values as plain values, their plain text, and the
// check and conversion of a run's parameters against the declarations of
// PIPELINE.md.
#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/definition.h"
#include "util/error.h"

namespace korvanth::pipeline {

// Parameter declarations by name; a declaration may be absent (written null).
using ParamDeclarations = std::map<std::string, std::optional<Param>>;
// Parameter values by name: texts, numbers, booleans, lists, maps, null.
using ParamValues = std::map<std::string, nlohmann::json>;

// A YAML node as the plain value an untyped reader sees: quoted scalars are
// texts; plain scalars resolve to null (~, null, empty), booleans (true and
// false in three letter cases), integers (decimal, 0x, 0o, 0b, leading-zero
// octal, underscores ignored; beyond 64 bits unsigned a float or a text),
// floats (decimal with optional exponent, .inf, .nan) or else texts;
// sequences to arrays and mappings to objects keyed by the key's text.
nlohmann::json PlainValue(const YAML::Node& node);

// A value in its default text form: texts as they are, integers in decimal,
// floats in the shortest round-trip form (exponent form below 1e-4 or from
// 1e6 on, "1e+06"), "true"/"false", "<nil>" for null, lists "[a b]" and maps
// "map[k:v k2:v2]" in key order.
std::string PlainText(const nlohmann::json& value);

// The canonical type of a declared type, trimmed and lower-cased: "string"
// (also empty and "text"), "integer" ("int"), "number" ("float", "double",
// "float64"), "boolean" ("bool"); any other text is returned as it is.
std::string NormalizeParameterType(std::string_view declared_type);

// `value` converted to the canonical form of `declared_type` (see
// NormalizeParameterType): a double for number, an int64 for integer, a
// bool for boolean, a text for string. Fails with "pipeline parameter <name>
// must be a number" (an integer, a boolean) or "unsupported pipeline
// parameter type \"<declared>\" for <name>".
Result<nlohmann::json> CoerceParameterValue(std::string_view name, std::string_view declared_type,
                                            const nlohmann::json& value);

// The run's parameters checked against the declarations: with no
// declarations a copy of `values`; otherwise every name must be declared
// ("unknown pipeline parameter: <name>"), each declared parameter takes its
// converted value, else its converted default ("invalid default for pipeline
// parameter <name>: <cause>"), else fails when required ("missing required
// pipeline parameter: <name>"), else stays absent. Neither input changes.
Result<ParamValues> NormalizeParameters(const ParamDeclarations& declarations,
                                        const ParamValues& values);

}  // namespace korvanth::pipeline
