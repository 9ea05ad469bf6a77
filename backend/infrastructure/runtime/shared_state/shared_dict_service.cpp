/*
 * Carries dictionary operations over the channel: the serving half registers one handler per
 * "state.*" request, and the remote half packs its arguments into a JSON body and unpacks the
 * answer. Body keys and request names must match on both sides. Each served operation becomes a
 * single call on the real dictionary, which is what keeps merges and list changes atomic. edit()
 * has no request of its own, so RemoteSharedDict uses the base class's version, a get followed by
 * a set.
 */
#include "infrastructure/runtime/shared_state/shared_dict_service.h"

#include <nlohmann/json.hpp>

#include "infrastructure/runtime/channel/channel_endpoint.h"

namespace vellumor::runtime {

namespace {

// Throws when `key` is missing or not text. The reference points into `body`, so it may be used
// only while the request body lives.
const std::string& key_of(const Json& body) { return body.at("key").get_ref<const std::string&>(); }

Json body_with_key(std::string_view key) {
  Json body = Json::object();
  body["key"] = std::string(key);
  return body;
}

}  // namespace

void serve_shared_dict(ChannelEndpoint& endpoint, SharedDict& dict) {
  endpoint.on_request("state.get", [&dict](const Json& body) {
    auto value = dict.get(key_of(body));
    Json answer = Json::object();
    // `found` tells a stored null from an absent key, which `value` alone could not.
    answer["found"] = value.has_value();
    if (value) answer["value"] = std::move(*value);
    return answer;
  });
  endpoint.on_request("state.set", [&dict](const Json& body) {
    auto value = body.find("value");
    // A request without `value` stores null under the key; it does not remove the key.
    dict.set(key_of(body), value == body.end() ? Json() : *value);
    return Json(true);
  });
  endpoint.on_request("state.delete",
                      [&dict](const Json& body) { return Json(dict.erase(key_of(body))); });
  endpoint.on_request("state.keys", [&dict](const Json& body) {
    return Json(dict.keys(body.value("prefix", std::string())));
  });
  endpoint.on_request("state.merge", [&dict](const Json& body) {
    MergeOptions options;
    options.create_if_missing = body.value("create", false);
    if (auto id = body.find("stamp_novel_id"); id != body.end() && id->is_string())
      options.stamp_novel_id = id->get<std::string>();
    options.stamp_updated_at = body.value("stamp_updated_at", false);
    // Without a guard map the options keep their empty `guard_key`, which merge() takes as no
    // guard, so the listed fields are then all written.
    if (auto guard = body.find("guard"); guard != body.end() && guard->is_object()) {
      options.guard_key = guard->value("key", std::string());
      options.guard_value = guard->value("value", Json());
      options.guarded_fields = guard->value("fields", std::vector<std::string>());
    }
    auto fields = body.find("fields");
    return Json(dict.merge(key_of(body), fields == body.end() ? Json::object() : *fields, options));
  });
  endpoint.on_request("state.list_add", [&dict](const Json& body) {
    return Json(dict.list_add(key_of(body), body.at("item").get_ref<const std::string&>()));
  });
  endpoint.on_request("state.list_remove", [&dict](const Json& body) {
    return Json(dict.list_remove(key_of(body), body.at("item").get_ref<const std::string&>()));
  });
}

std::optional<Json> RemoteSharedDict::get(std::string_view key) {
  Json answer = endpoint_.request("state.get", body_with_key(key));
  // An answer without `found` is read as an absent key.
  if (!answer.value("found", false)) return std::nullopt;
  return std::move(answer["value"]);
}

void RemoteSharedDict::set(std::string_view key, Json value) {
  Json body = body_with_key(key);
  body["value"] = std::move(value);
  endpoint_.request("state.set", std::move(body));
}

bool RemoteSharedDict::erase(std::string_view key) {
  return endpoint_.request("state.delete", body_with_key(key)).get<bool>();
}

std::vector<std::string> RemoteSharedDict::keys(std::string_view prefix) {
  Json body = Json::object();
  body["prefix"] = std::string(prefix);
  return endpoint_.request("state.keys", std::move(body)).get<std::vector<std::string>>();
}

bool RemoteSharedDict::merge(std::string_view key, const Json& fields,
                             const MergeOptions& options) {
  Json body = body_with_key(key);
  body["fields"] = fields;
  body["create"] = options.create_if_missing;
  if (options.stamp_novel_id) body["stamp_novel_id"] = *options.stamp_novel_id;
  // Only the wish for a stamp is sent, not a time: the clock is read where the dictionary lives,
  // so entries from both processes are stamped by the same code.
  body["stamp_updated_at"] = options.stamp_updated_at;
  if (!options.guard_key.empty()) {
    // nlohmann reads a braced list of pairs that each begin with a text as an object, so this
    // builds a map with three keys, not a list of lists.
    body["guard"] = Json{{"key", options.guard_key},
                         {"value", options.guard_value},
                         {"fields", options.guarded_fields}};
  }
  // get<bool>() throws when the answer is not a boolean, so an unexpected reply is not mistaken
  // for false.
  return endpoint_.request("state.merge", std::move(body)).get<bool>();
}

bool RemoteSharedDict::list_add(std::string_view key, std::string_view item) {
  Json body = body_with_key(key);
  body["item"] = std::string(item);
  return endpoint_.request("state.list_add", std::move(body)).get<bool>();
}

bool RemoteSharedDict::list_remove(std::string_view key, std::string_view item) {
  Json body = body_with_key(key);
  body["item"] = std::string(item);
  return endpoint_.request("state.list_remove", std::move(body)).get<bool>();
}

}  // namespace vellumor::runtime
