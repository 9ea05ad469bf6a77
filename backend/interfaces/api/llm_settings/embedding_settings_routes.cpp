#include <nlohmann/json.hpp>

#include "application/llm_control/embedding_config_service.h"
#include "application/llm_control/embedding_service_provider.h"
#include "application/llm_control/llm_control_service.h"
#include "common/text/unicode.h"
#include "infrastructure/llm/secrets/key_mask.h"
#include "interfaces/api/llm_settings/llm_settings_routes.h"
#include "interfaces/api/llm_settings/llm_settings_schemas.h"
#include "interfaces/api/llm_settings/model_list_route_support.h"
#include "interfaces/app/vector_work_installation.h"

namespace vellumor::interfaces {

namespace {

using application::EmbeddingConfigModel;
using application::EmbeddingConfigService;
using nlohmann::ordered_json;

// The settings with the key and the address's "user:pass@" masked, and
// which embedder they give now
// ("active_embedder": "openai", "local", "local_fallback" for the built-in
// one standing in for a missing key, or "off").
ordered_json masked_settings(EmbeddingConfigModel config) {
  config.api_key = llm::mask_api_key(config.api_key);
  config.base_url = llm::mask_url_credentials(config.base_url);
  ordered_json answer = EmbeddingConfigService::to_api_dict(config);
  answer["active_embedder"] =
      application::active_embedder(application::get_embedding_config_service());
  return answer;
}

}  // namespace

http::RouteGroup build_embedding_settings_routes(const AppContext&) {
  http::RouteGroup group("/settings/embedding");

  group.get("/", [](http::Request&) {
    return http::Response::json(
        masked_settings(application::get_embedding_config_service().get_config()));
  });

  group
      .put("/",
           [](http::Request& request) {
             const auto& body = request.json();
             auto& service = application::get_embedding_config_service();
             application::EmbeddingConfigUpdate update;
             update.mode = body["mode"].get<std::string>();
             // The masked address of the stored one keeps its credentials.
             update.base_url = llm::restore_masked_url(body["base_url"].get<std::string>(),
                                                       service.get_config().base_url);
             update.model = body["model"].get<std::string>();
             update.use_gpu = body["use_gpu"].get<bool>();
             update.model_path = body["model_path"].get<std::string>();
             const std::string key = body["api_key"].get<std::string>();
             if (llm::is_masked_api_key(key)) {
               // The masked form of the stored key keeps it; any other mask is no key.
               const auto stored = service.get_config().api_key;
               if (llm::mask_api_key(stored) != text::strip(key)) update.api_key = "";
             } else {
               update.api_key = key;
             }
             const std::string before = application::embedder_identity(service);
             ordered_json answer = masked_settings(service.update_config(update));
             // What the indexes need now is said where the author saved: an
             // index of another embedder finds nothing until it is rebuilt.
             if (auto reindex =
                     follow_embedder_change(before, application::embedder_identity(service))) {
               answer["reindex_message"] = *reindex;
             }
             return http::Response::json(answer);
           })
      .body(llm_settings::embedding_update_schema());

  group
      .post("/fetch-models",
            [](http::Request& request) {
              const auto& body = request.json();
              ordered_json ids = ordered_json::array();
              const std::string base_url = llm::restore_masked_url(
                  body["base_url"].get<std::string>(),
                  application::get_embedding_config_service().get_config().base_url);
              if (text::strip(base_url).empty()) return http::Response::json(ids);
              application::ModelListRequest list_request;
              list_request.protocol = body["provider"].get<std::string>();
              list_request.base_url = base_url;
              list_request.api_key = body["api_key"].get<std::string>();
              if (llm::is_masked_api_key(list_request.api_key)) {
                // The embedding key itself, when the client sent its mask back.
                const auto stored =
                    application::get_embedding_config_service().get_config().api_key;
                list_request.api_key =
                    llm::mask_api_key(stored) == text::strip(list_request.api_key) ? stored : "";
              }
              application::LLMControlService service;
              for (const auto& item : llm_settings::list_models(service, list_request))
                ids.push_back(item.id);
              return http::Response::json(ids);
            })
      .body(llm_settings::fetch_models_schema())
      .runs_long();

  return group;
}

}  // namespace vellumor::interfaces
