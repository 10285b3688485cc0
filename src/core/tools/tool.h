// Tools a model may call: the definition with its JSON-schema parameters,
// built by option functions, and the handler that runs a call.
//
//   Tool bash = NewTool("bash",
//       ToolTraits(Effect::kMutating, Evidence::kProducesOutputs, Program::kScript,
//                  Progress::kCommand),
//       WithDescription("Run a shell command"),
//       WithString("command", Required(), Description("the command line")),
//       WithNumber("timeout", Description("seconds")),
//       WithToolHandler(RunBash));
//
// A Tool is a value; it is also the view of itself that a provider request
// offers to the model (providers::ToolDefine), shared as
// std::make_shared<Tool>(tool).
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/providers/request.h"
#include "core/tools/result.h"
#include "core/tools/traits.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::core::tools {

// One call of a tool.
struct Request {
  // The parsed arguments: an object from name to any JSON value (null or
  // any non-object counts as no arguments).
  nlohmann::json arguments{};
  std::string session_id{};  // the calling session
};

// Runs one call. Failures the model should read are error results; an error
// is returned only when the work was cancelled.
using ToolHandlerFunc =
    std::function<korvanth::Result<ToolResult>(const Context& ctx, const Request& request)>;

struct ToolInputSchema {
  std::string type{};  // NewTool leaves it empty; the parameter view says "object"
  // Parameter name to that parameter's JSON-schema object.
  nlohmann::json properties = nlohmann::json::object();
  std::vector<std::string> required{};  // in the order they were declared
};

struct Tool : providers::ToolDefine {
  Tool(std::string name, ToolTraits traits) : name(std::move(name)), traits(traits) {}

  std::string name;
  ToolTraits traits;
  std::string description;
  // Free-form tags carried with the tool; the agent core gives them no meaning.
  std::map<std::string, std::string> annotations;
  ToolInputSchema input_schema;
  ToolHandlerFunc handler;  // may be empty

  std::string GetDescription() const override { return description; }
  std::string GetName() const override { return name; }
  // {"type":"object","properties":{...},"required":[...]}; "required" is an
  // empty list when nothing is required.
  nlohmann::json GetParameters() const override;
  nlohmann::json JsonSchema() const { return GetParameters(); }

  // The empty text when every required name is a key of `arguments` (a null
  // value counts as present), else the message for the model:
  //   missing required parameter(s): 'path' (file to read), 'mode'. Provide
  //   them and retry the tool call.
  std::string ValidateRequiredArguments(const nlohmann::json& arguments) const;
};

// Changes a tool under construction.
using ToolOption = std::function<void(Tool&)>;
// Changes the schema object of one parameter.
using PropertyOption = std::function<void(nlohmann::json& schema)>;

// A tool with the name and traits, no parameters, no description,
// annotations or handler, then each option applied in order.
Tool NewTool(std::string name, ToolTraits traits, const std::vector<ToolOption>& options);
template <class... O>
requires(std::is_convertible_v<O, ToolOption>&&...) Tool
    NewTool(std::string name, ToolTraits traits, O&&... options) {
  return NewTool(std::move(name), traits,
                 std::vector<ToolOption>{ToolOption(std::forward<O>(options))...});
}

ToolOption WithDescription(std::string description);
ToolOption WithToolHandler(ToolHandlerFunc handler);
// Replaces the annotations with the given map.
ToolOption WithToolAnnotations(std::map<std::string, std::string> annotations);

// Declares a parameter of the given schema type: a new schema object with
// "type" (and, for objects, an empty "properties"), then the property options
// in order; a "required": true they leave is removed and the name appended
// to the required list. A second declaration of a name replaces the first.
ToolOption WithParameter(std::string type, std::string name, std::vector<PropertyOption> options);

template <class... P>
concept PropertyOptions = (std::is_convertible_v<P, PropertyOption> && ...);

namespace detail {
template <class... P>
std::vector<PropertyOption> PropertyList(P&&... options) {
  return {PropertyOption(std::forward<P>(options))...};
}
}  // namespace detail

// The declarations of a parameter of each schema type (see WithParameter).
template <class... P>
requires PropertyOptions<P...> ToolOption WithString(std::string name, P&&... options) {
  return WithParameter("string", std::move(name),
                       detail::PropertyList(std::forward<P>(options)...));
}
template <class... P>
requires PropertyOptions<P...> ToolOption WithNumber(std::string name, P&&... options) {
  return WithParameter("number", std::move(name),
                       detail::PropertyList(std::forward<P>(options)...));
}
template <class... P>
requires PropertyOptions<P...> ToolOption WithBoolean(std::string name, P&&... options) {
  return WithParameter("boolean", std::move(name),
                       detail::PropertyList(std::forward<P>(options)...));
}
template <class... P>
requires PropertyOptions<P...> ToolOption WithArray(std::string name, P&&... options) {
  return WithParameter("array", std::move(name), detail::PropertyList(std::forward<P>(options)...));
}
// The schema starts with "properties" set to an empty object.
template <class... P>
requires PropertyOptions<P...> ToolOption WithObject(std::string name, P&&... options) {
  return WithParameter("object", std::move(name),
                       detail::PropertyList(std::forward<P>(options)...));
}

// Property options: each sets one key of the parameter's schema object.
PropertyOption Description(std::string text);               // "description"
PropertyOption Required();                                  // marks the parameter required
PropertyOption Enum(std::vector<std::string> values);       // "enum"
PropertyOption DefaultString(std::string value);            // "default"
PropertyOption Items(nlohmann::json schema);                // "items"
PropertyOption AdditionalProperties(nlohmann::json value);  // "additionalProperties"
PropertyOption Properties(nlohmann::json properties);       // "properties"

// JSON forms: {"name","description","annotations" (left out when empty),
// "inputSchema":{"type","properties" and "required" (each left out when
// empty)}} and {"arguments","sessionId"}. The handler is never written.
nlohmann::ordered_json ToJSON(const Tool& tool);
nlohmann::ordered_json ToJSON(const Request& request);

}  // namespace korvanth::core::tools
