/*
 * Turns the handler configuration into JSON text and back. Encoding builds an ordered value, so
 * the keys come out in a fixed order; decoding reads one section after another into a fresh
 * document and stops at the first failure, which the outer decode function prefixes. Version and
 * root are only carried here, not judged: a document with version 2 or a blank root still decodes.
 */
#include <fmt/format.h>

#include "executor/handler.h"
#include "util/json.h"

namespace korvanth::executor {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Null passes as well as an object, so callers test is_object() before they treat the section as
// present; an array or a number fails with its JSON type in the text.
Status ReadObject(const json& parent, std::string_view key, json& out) {
  KV_RETURN_IF_ERROR(ReadField(parent, key, out));
  if (!out.is_null() && !out.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into field {} of type object",
                            out.type_name(), key));
  }
  return {};
}

Status DecodeEnvironment(const json& j, env::Spec& spec) {
  KV_RETURN_IF_ERROR(ReadField(j, "Type", spec.type));
  KV_RETURN_IF_ERROR(ReadField(j, "ImageRef", spec.image_ref));
  KV_RETURN_IF_ERROR(ReadField(j, "CondaPrefix", spec.conda_prefix));
  return {};
}

Status DecodeResolver(const json& j, HandlerConfigDocument& doc) {
  json table;
  KV_RETURN_IF_ERROR(ReadObject(j, "Env", table));
  if (table.is_object()) {
    // Set before the loop, so that an empty object gives an empty table and is written back as {}
    // rather than null.
    doc.env.emplace();
    for (const auto& [name, entry] : table.items()) {
      if (!entry.is_object() && !entry.is_null()) {
        return Fail(fmt::format("json: cannot unmarshal {} into field Env of type object",
                                entry.type_name()));
      }
      env::EnvTypeConfig tool;
      KV_RETURN_IF_ERROR(ReadField(entry, "Bin", tool.bin));
      KV_RETURN_IF_ERROR(ReadField(entry, "Module", tool.module));
      KV_RETURN_IF_ERROR(ReadField(entry, "ModuleInit", tool.module_init));
      (*doc.env)[name] = std::move(tool);
    }
  }
  // Null must leave bind_dirs unset while [] sets an empty list; reading straight into a vector
  // would lose that difference.
  const json* dirs = FindKeyFold(j, "BindDirs");
  if (dirs != nullptr && !dirs->is_null()) {
    std::vector<std::string> list;
    KV_RETURN_IF_ERROR(ReadField(j, "BindDirs", list));
    doc.bind_dirs = std::move(list);
  }
  return {};
}

Result<HandlerConfigDocument> Decode(std::string_view raw) {
  KV_ASSIGN_OR_RETURN(const json j, ParseJSON(raw));
  if (!j.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into a handler config", j.type_name()));
  }
  HandlerConfigDocument doc;
  // The struct starts at version 1. Clearing it keeps a document without a "version" key from
  // passing for version 1.
  doc.version = 0;
  KV_RETURN_IF_ERROR(ReadField(j, "version", doc.version));
  json section;
  KV_RETURN_IF_ERROR(ReadObject(j, "sandbox", section));
  if (section.is_object()) {
    // The section is decoded over the built-in defaults, not over a blank config.
    sandbox::Config config = sandbox::DefaultConfig();
    KV_RETURN_IF_ERROR(sandbox::DecodeConfig(section, config));
    doc.sandbox = std::move(config);
  }
  json environment;
  KV_RETURN_IF_ERROR(ReadObject(j, "environment", environment));
  KV_RETURN_IF_ERROR(DecodeEnvironment(environment, doc.environment));
  json resolver;
  KV_RETURN_IF_ERROR(ReadObject(j, "resolver", resolver));
  KV_RETURN_IF_ERROR(DecodeResolver(resolver, doc));
  KV_RETURN_IF_ERROR(ReadField(j, "workdir_root", doc.workdir_root));
  return doc;
}

}  // namespace

std::string EncodeHandlerConfig(const HandlerConfigDocument& doc) {
  ordered_json env = nullptr;
  if (doc.env) {
    env = ordered_json::object();
    // A map: keys in byte order, as every map is written.
    for (const auto& [name, tool] : *doc.env) {
      env[name] = ordered_json{
          {"Bin", tool.bin}, {"Module", tool.module}, {"ModuleInit", tool.module_init}};
    }
  }
  ordered_json bind_dirs = nullptr;
  // An unset list stays null; a set but empty one becomes [].
  if (doc.bind_dirs) bind_dirs = *doc.bind_dirs;
  ordered_json j = ordered_json::object();
  j["version"] = doc.version;
  j["sandbox"] = doc.sandbox ? sandbox::EncodeConfig(*doc.sandbox) : ordered_json(nullptr);
  j["environment"] = ordered_json{{"Type", doc.environment.type},
                                  {"ImageRef", doc.environment.image_ref},
                                  {"CondaPrefix", doc.environment.conda_prefix}};
  j["resolver"] = ordered_json{{"Env", std::move(env)}, {"BindDirs", std::move(bind_dirs)}};
  j["workdir_root"] = doc.workdir_root;
  return EncodeJSON(j);
}

Result<HandlerConfigDocument> DecodeHandlerConfig(std::string_view raw) {
  auto doc = Decode(raw);
  if (!doc) return Fail(Error::Wrap("decode executor handler config", doc.error()));
  return doc;
}

}  // namespace korvanth::executor
