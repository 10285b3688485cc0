/*
 * Builds tool definitions from option closures, checks a call's arguments for required names, and
 * writes tools and requests as JSON. NewTool runs each ToolOption on a fresh Tool; WithParameter's
 * option in turn runs property options on a fresh schema object and stores it in the tool's input
 * schema. The parameter view, the argument check and ToJSON later read that schema without
 * changing it.
 */
#include "core/tools/tool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

namespace korvanth::core::tools {

nlohmann::json Tool::GetParameters() const {
  // The type is fixed here, whereas ToJSON writes the stored input_schema.type, which NewTool
  // leaves empty.
  return nlohmann::json{{"type", "object"},
                        {"properties", input_schema.properties},
                        {"required", input_schema.required}};
}

// Looks only at whether names are present, not at the type or value of an argument.
std::string Tool::ValidateRequiredArguments(const nlohmann::json& arguments) const {
  std::vector<std::string> missing;
  for (const std::string& name : input_schema.required) {
    if (arguments.is_object() && arguments.contains(name)) continue;
    const nlohmann::json* description = nullptr;
    // A required name may have no schema object, as both fields can be changed directly; it is
    // then reported bare.
    if (auto it = input_schema.properties.find(name);
        it != input_schema.properties.end() && it->is_object()) {
      if (auto d = it->find("description"); d != it->end()) description = &*d;
    }
    // An empty description is treated like none, so the message never shows "'name' ()".
    if (description != nullptr && description->is_string() &&
        !description->get_ref<const std::string&>().empty()) {
      missing.push_back(fmt::format("'{}' ({})", name, description->get_ref<const std::string&>()));
    } else {
      missing.push_back(fmt::format("'{}'", name));
    }
  }
  if (missing.empty()) return "";
  return fmt::format("missing required parameter(s): {}. Provide them and retry the tool call.",
                     fmt::join(missing, ", "));
}

Tool NewTool(std::string name, ToolTraits traits, const std::vector<ToolOption>& options) {
  Tool tool(std::move(name), traits);
  for (const ToolOption& option : options) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (option) option(tool);
  }
  return tool;
}

// The closure copies its text into the tool instead of moving it, so one option can be applied to
// several tools. The options below do the same.
ToolOption WithDescription(std::string description) {
  return [description = std::move(description)](Tool& t) { t.description = description; };
}

ToolOption WithToolHandler(ToolHandlerFunc handler) {
  return [handler = std::move(handler)](Tool& t) { t.handler = handler; };
}

ToolOption WithToolAnnotations(std::map<std::string, std::string> annotations) {
  return [annotations = std::move(annotations)](Tool& t) { t.annotations = annotations; };
}

ToolOption WithParameter(std::string type, std::string name, std::vector<PropertyOption> options) {
  return [type = std::move(type), name = std::move(name), options = std::move(options)](Tool& t) {
    nlohmann::json schema{{"type", type}};
    if (type == "object") schema["properties"] = nlohmann::json::object();
    // Runs after "type" and the empty "properties" are in place, so an option can overwrite
    // either.
    for (const PropertyOption& option : options) {
      if (option) option(schema);
    }
    // JSON Schema lists required names on the enclosing object, so the marker left by Required()
    // moves there: {"type":"string","required":true} for "path" becomes {"type":"string"} plus
    // "path" in the list. Any value other than true stays.
    if (auto it = schema.find("required"); it != schema.end() && *it == true) {
      schema.erase(it);
      t.input_schema.required.push_back(name);
    }
    t.input_schema.properties[name] = std::move(schema);
  };
}

PropertyOption Description(std::string text) {
  return [text = std::move(text)](nlohmann::json& s) { s["description"] = text; };
}

PropertyOption Required() {
  return [](nlohmann::json& s) { s["required"] = true; };
}

PropertyOption Enum(std::vector<std::string> values) {
  return [values = std::move(values)](nlohmann::json& s) { s["enum"] = values; };
}

PropertyOption DefaultString(std::string value) {
  return [value = std::move(value)](nlohmann::json& s) { s["default"] = value; };
}

PropertyOption Items(nlohmann::json schema) {
  return [schema = std::move(schema)](nlohmann::json& s) { s["items"] = schema; };
}

PropertyOption AdditionalProperties(nlohmann::json value) {
  return [value = std::move(value)](nlohmann::json& s) { s["additionalProperties"] = value; };
}

PropertyOption Properties(nlohmann::json properties) {
  return [properties = std::move(properties)](nlohmann::json& s) { s["properties"] = properties; };
}

nlohmann::ordered_json ToJSON(const Tool& tool) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = tool.name;
  out["description"] = tool.description;
  if (!tool.annotations.empty()) out["annotations"] = tool.annotations;
  nlohmann::ordered_json schema = nlohmann::ordered_json::object();
  schema["type"] = tool.input_schema.type;
  if (!tool.input_schema.properties.empty()) {
    // Properties come out sorted by name, not in declaration order, because the plain json they
    // are held in sorts its keys.
    schema["properties"] = nlohmann::ordered_json(tool.input_schema.properties);
  }
  if (!tool.input_schema.required.empty()) schema["required"] = tool.input_schema.required;
  out["inputSchema"] = std::move(schema);
  return out;
}

nlohmann::ordered_json ToJSON(const Request& request) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Always written; a request without arguments gives null.
  out["arguments"] = nlohmann::ordered_json(request.arguments);
  out["sessionId"] = request.session_id;
  return out;
}

}  // namespace korvanth::core::tools
