/*
 * Serves the model control panel, its saving, the model listing and the connection test as JSON
 * routes on a group supplied by the caller. Reading the panel tries a process-wide cache first and
 * builds the answer from LLMControlService only when nothing recent is held. Saving drops the
 * cached answer, writes the configuration and answers with a panel assembled from the saved
 * result. Both panel answers pass through masked_panel before they become JSON, so what sits in
 * the cache is already masked. The listing and the test neither read nor fill the cache.
 */
#include <chrono>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "application/llm_control/llm_control_service.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "infrastructure/llm/provider_factory.h"
#include "infrastructure/llm/secrets/key_mask.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/llm_settings/llm_settings_routes.h"
#include "interfaces/api/llm_settings/llm_settings_schemas.h"
#include "interfaces/api/llm_settings/model_list_route_support.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using application::LLMControlPanelData;
using application::LLMControlService;
using nlohmann::ordered_json;

constexpr double kPanelTtlSeconds = 10.0;

auto llm_control_routes_log() {
  static auto instance = logging::get_logger("interfaces.llm_control");
  return instance;
}

// The last panel answer of this process and when it was made.
class PanelCache {
 public:
  // Returns a copy made under the lock, so the caller can keep using it while another request
  // stores or clears.
  std::optional<ordered_json> fresh() {
    std::lock_guard lock(mu_);
    if (answer_ && timestamps::epoch_seconds() - made_at_ < kPanelTtlSeconds) return answer_;
    return std::nullopt;
  }
  // Answer and time change under one lock; otherwise a reader could judge the new answer by the
  // old time.
  void store(ordered_json answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
    made_at_ = timestamps::epoch_seconds();
  }
  // made_at_ can keep its old value, because fresh() looks at answer_ first.
  void clear() {
    std::lock_guard lock(mu_);
    answer_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<ordered_json> answer_;  // guarded by mu_
  double made_at_ = 0;                  // guarded by mu_
};

// A function-local static is constructed once even when the first requests race for it.
PanelCache& panel_cache() {
  static PanelCache cache;
  return cache;
}

// Takes the data by value and masks in place. The runtime summary has its own base_url, which can
// carry credentials just as a profile can, so it is masked separately.
ordered_json masked_panel(LLMControlPanelData data) {
  for (auto& profile : data.config.profiles) profile = llm::masked_profile(std::move(profile));
  if (data.runtime.base_url)
    data.runtime.base_url = llm::mask_url_credentials(*data.runtime.base_url);
  return data.to_json();
}

}  // namespace

void add_llm_control_routes(http::RouteGroup& group) {
  group.get("", [](http::Request&) {
    if (auto cached = panel_cache().fresh()) return http::Response::json(*cached);
    LLMControlService service;
    ordered_json answer = masked_panel(service.get_control_panel_data());
    panel_cache().store(answer);
    return http::Response::json(answer);
  });

  group
      .put("",
           [](http::Request& request) {
             panel_cache().clear();
             LLMControlService service;
             // The page holds masked keys, so the stored ones must be put back before save_config;
             // otherwise the masks would be saved over the real keys.
             auto received = service.restore_kept_keys(llm::config_from_json(request.json()));
             LLMControlPanelData data;
             data.config = service.save_config(std::move(received));
             data.presets = LLMControlService::get_presets();
             // Needs data.config filled first, since the summary is derived from the configuration
             // that save_config returned.
             data.runtime = service.get_runtime_summary(data.config);
             return http::Response::json(masked_panel(std::move(data)));
           })
      .body(llm_settings::llm_control_config_schema());

  group
      .post("/models",
            [](http::Request& request) {
              const auto& body = request.json();
              application::ModelListRequest list_request;
              list_request.protocol = body["protocol"].get<std::string>();
              list_request.base_url = body["base_url"].get<std::string>();
              list_request.api_key = body["api_key"].get<std::string>();
              list_request.timeout_ms = body["timeout_ms"].get<long>();
              LLMControlService service;
              ordered_json items = ordered_json::array();
              auto models = llm_settings::list_models(service, list_request,
                                                      body["profile_id"].get<std::string>());
              for (const auto& item : models) {
                items.push_back(ordered_json{
                    {"id", item.id}, {"name", item.name}, {"owned_by", item.owned_by}});
              }
              return http::Response::json(
                  ordered_json{{"success", true}, {"items", items}, {"count", models.size()}});
            })
      .body(llm_settings::model_list_schema())
      .runs_long();

  group
      .post("/test",
            [](http::Request& request) {
              try {
                LLMControlService service;
                // The test needs the real key as well, so a masked one is swapped for the stored
                // key before the profile is used.
                auto profile = service.restore_kept_key(llm::profile_from_json(request.json()));
                auto factory = providers::get_llm_provider_factory();
                auto result = service.test_profile_model(
                    profile, [&factory](const llm::LLMProfile& resolved) {
                      return std::shared_ptr<domain::LLMService>(
                          factory->create_from_profile(resolved));
                    });
                return http::Response::json(result.to_json());
              } catch (const std::exception& error) {
                VLOG_ERROR(llm_control_routes_log(), "测试 LLM 配置失败: {}",
                           vellumor::text::error_text(error));
                throw http::HttpError(500, vellumor::text::error_text(error));
              }
            })
      .body(llm_settings::llm_profile_schema())
      .runs_long();
}

http::RouteGroup build_llm_control_routes(const AppContext&) {
  http::RouteGroup group("/llm-control");
  add_llm_control_routes(group);
  return group;
}

}  // namespace vellumor::interfaces
