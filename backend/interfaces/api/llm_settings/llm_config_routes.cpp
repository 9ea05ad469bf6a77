// The per-profile interface kept for older clients: each route reads the
// whole configuration, changes it and saves it whole.

#include <mutex>

#include <nlohmann/json.hpp>

#include "application/llm_control/llm_control_service.h"
#include "common/text/unicode.h"
#include "domain/shared/errors.h"
#include "infrastructure/llm/secrets/key_mask.h"
#include "interfaces/api/body_fields.h"
#include "interfaces/api/llm_settings/llm_settings_routes.h"
#include "interfaces/api/llm_settings/llm_settings_schemas.h"
#include "interfaces/api/llm_settings/model_list_route_support.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using application::LLMControlService;
using llm::LLMControlConfig;
using llm::LLMProfile;
using nlohmann::ordered_json;

// The put, delete and activate routes share this text for an id that matches no profile. It tells
// the author that the configuration may have been deleted and that the list should be refreshed.
constexpr const char* kConfigNotFound = "模型配置不存在，可能已被删除，请刷新配置列表后重试";

// Read, change and save run one request at a time, so two requests sent
// together both take effect.
std::mutex& change_mu() {
  // The mutex lives outside the service because each request builds its own LLMControlService, so
  // a lock held there could not join two requests. It is not recursive: code that already holds it
  // must not call anything that takes it again.
  static std::mutex mu;
  return mu;
}

// A profile holds one model, so the same value goes out under all three model names. The key and
// the address's credentials leave only in masked form, and the put route has to recognise that
// mask when a client sends it back.
ordered_json legacy_object(const LLMProfile& profile) {
  return ordered_json{{"id", profile.id},
                      {"name", profile.name},
                      {"provider", profile.protocol},
                      {"api_key", llm::mask_api_key(profile.api_key)},
                      {"base_url", llm::mask_url_credentials(profile.base_url)},
                      {"model", profile.model},
                      {"system_model", profile.model},
                      {"writing_model", profile.model}};
}

// The profile as the model rules read it (the body schemas have already
// refused a protocol outside the three).
LLMProfile validated(const LLMProfile& profile) {
  // The trip through JSON makes profile_from_json apply its reading rules to a profile built by
  // hand. Store the returned profile, not the argument, which stays as it was.
  return llm::profile_from_json(llm::to_json(profile));
}

// The contains test must come first, since operator[] on a const object requires the key to exist.
// Null counts as absent, while an empty string counts as present and so overwrites the stored
// value.
bool has_member(const ordered_json& body, const char* name) {
  return body.contains(name) && !body[name].is_null();
}

}  // namespace

http::RouteGroup build_llm_config_routes(const AppContext&) {
  http::RouteGroup group("/settings/llm-configs");

  group.get("/", [](http::Request&) {
    LLMControlService service;
    // Reading takes the lock too, so a list is never read in the middle of another route's change
    // and save.
    std::lock_guard lock(change_mu());
    ordered_json list = ordered_json::array();
    for (const auto& profile : service.get_config().profiles)
      list.push_back(legacy_object(profile));
    return http::Response::json(list);
  });

  group
      .post("/",
            [](http::Request& request) {
              const auto& body = request.json();
              LLMControlService service;
              std::lock_guard lock(change_mu());
              LLMControlConfig config = service.get_config();
              LLMProfile profile;
              profile.id = "profile-" + std::to_string(config.profiles.size() + 1);
              profile.name = text_member(body, "name");
              profile.preset_key = "custom-openai-compatible";
              profile.protocol = text_member(body, "provider");
              profile.base_url = text_member(body, "base_url");
              profile.api_key = text_member(body, "api_key");
              // The first name with a non-empty text wins: with "model" empty, "system_model" "a"
              // and "writing_model" "b", the profile gets "a" and "b" is dropped.
              for (const char* name : {"model", "system_model", "writing_model"}) {
                if (profile.model.empty()) profile.model = text_member(body, name);
              }
              profile = service.restore_kept_key(validated(profile));
              config.profiles.push_back(profile);
              // The answer comes from the configuration that save_config returns. The new profile
              // was appended last, hence back(); config itself is moved from and must not be read
              // afterwards.
              LLMControlConfig saved = service.save_config(std::move(config));
              return http::Response::json(legacy_object(saved.profiles.back()));
            })
      .body(llm_settings::config_create_schema());

  group
      .put("/{config_id}",
           [](http::Request& request) {
             const std::string config_id = request.path_text("config_id");
             const auto& body = request.json();
             LLMControlService service;
             std::lock_guard lock(change_mu());
             LLMControlConfig config = service.get_config();
             auto found =
                 std::find_if(config.profiles.begin(), config.profiles.end(),
                              [&](const LLMProfile& profile) { return profile.id == config_id; });
             if (found == config.profiles.end()) {
               throw domain::EntityNotFoundError("LLMProfile", config_id, kConfigNotFound);
             }
             // Edits go to a copy, because the key comparison and restore_masked_extras below
             // still need the stored profile as it was.
             LLMProfile changed = *found;
             if (has_member(body, "name")) changed.name = text_member(body, "name");
             if (has_member(body, "provider")) changed.protocol = text_member(body, "provider");
             if (has_member(body, "base_url")) changed.base_url = text_member(body, "base_url");
             if (has_member(body, "model")) changed.model = text_member(body, "model");
             if (has_member(body, "api_key")) {
               const std::string key = text_member(body, "api_key");
               // The masked form of this profile's own key means "keep it".
               if (!(llm::is_masked_api_key(key) &&
                     llm::mask_api_key(found->api_key) == text::strip(key))) {
                 // A mask that does not belong to this profile is no usable key, so it empties the
                 // field instead of being saved as one. Unmasked text is stored exactly as sent.
                 changed.api_key = llm::is_masked_api_key(key) ? "" : key;
               }
             }
             // This has to run before the assignment to *found, which overwrites the old values
             // that the masked ones are restored from.
             changed = validated(llm::restore_masked_extras(std::move(changed), &*found));
             *found = changed;
             service.save_config(std::move(config));
             // found pointed into the list that was just moved away, so the answer is built from
             // the separate copy.
             return http::Response::json(legacy_object(changed));
           })
      .body(llm_settings::config_update_schema());

  group.delete_("/{config_id}", [](http::Request& request) {
    const std::string config_id = request.path_text("config_id");
    LLMControlService service;
    std::lock_guard lock(change_mu());
    LLMControlConfig config = service.get_config();
    const auto before = config.profiles.size();
    std::erase_if(config.profiles,
                  [&](const LLMProfile& profile) { return profile.id == config_id; });
    // An unchanged size means that no profile had the id. The throw comes before the save, so an
    // unknown id writes nothing.
    if (config.profiles.size() == before)
      throw domain::EntityNotFoundError("LLMProfile", config_id, kConfigNotFound);
    service.save_config(std::move(config));
    return http::Response::json(ordered_json{{"ok", true}});
  });

  group.post("/{config_id}/activate", [](http::Request& request) {
    const std::string config_id = request.path_text("config_id");
    LLMControlService service;
    std::lock_guard lock(change_mu());
    LLMControlConfig config = service.get_config();
    const bool known =
        std::any_of(config.profiles.begin(), config.profiles.end(),
                    [&](const LLMProfile& profile) { return profile.id == config_id; });
    // Checking first keeps this route from making an id active that no profile has.
    if (!known) throw domain::EntityNotFoundError("LLMProfile", config_id, kConfigNotFound);
    config.active_profile_id = config_id;
    service.save_config(std::move(config));
    return http::Response::json(ordered_json{{"ok", true}});
  });

  // This route changes no configuration and does not take change_mu, so a slow listing does not
  // hold up the other routes.
  group
      .post("/fetch-models",
            [](http::Request& request) {
              const auto& body = request.json();
              LLMControlService service;
              application::ModelListRequest list_request;
              list_request.protocol = text_member(body, "provider");
              list_request.base_url = text_member(body, "base_url");
              list_request.api_key = text_member(body, "api_key");
              // Starting from an explicit array makes an empty result answer [] rather than null.
              ordered_json ids = ordered_json::array();
              for (const auto& item : llm_settings::list_models(service, list_request))
                ids.push_back(item.id);
              return http::Response::json(ids);
            })
      .body(llm_settings::fetch_models_schema())
      .runs_long();

  return group;
}

}  // namespace vellumor::interfaces
