#include "interfaces/api/llm_settings/llm_settings_schemas.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "infrastructure/llm/profiles/llm_profile.h"

namespace vellumor::interfaces::llm_settings {

using schema::Json;

namespace {

// Held as int: a larger value would wrap around (4294967295 seconds would
// become -1 and fail the test call with a 500).
schema::Schema positive_integer(int fallback) {
  return schema::integer()
      .le(std::numeric_limits<int>::max())
      .default_value(fallback)
      .check([](const Json& value) -> std::optional<std::string> {
        if (value.get<std::int64_t>() <= 0) return std::string(llm::kPositiveValueMessage);
        return std::nullopt;
      });
}

// The protocols a profile may speak; another is the client's mistake (422
// naming the field), not a failure of the service.
schema::Schema profile_protocol() { return schema::literal({"openai", "anthropic", "gemini"}); }

// A model address is an http or https address (or empty: the preset's); any
// other scheme would have the backend read local files or speak other
// protocols with the author's key.
schema::Schema base_url_text() {
  return schema::string().check([](const Json& value) -> std::optional<std::string> {
    const std::string url = text::to_lower(text::strip(value.get<std::string>()));
    if (url.empty() || url.starts_with("http://") || url.starts_with("https://"))
      return std::nullopt;
    return std::string(kBaseUrlSchemeMessage);
  });
}

}  // namespace

const schema::Schema& llm_profile_schema() {
  static const schema::Schema kSchema = schema::object(
      "LLMProfile", {
                        {"id", schema::string()},
                        {"name", schema::string()},
                        {"preset_key", schema::string().default_value("custom-openai-compatible")},
                        {"protocol", profile_protocol().default_value("openai")},
                        {"base_url", base_url_text().default_value("")},
                        {"api_key", schema::string().default_value("")},
                        {"model", schema::string().default_value("")},
                        {"temperature", schema::number().default_value(0.7).check(
                                            [](const Json& value) -> std::optional<std::string> {
                                              const double temperature = value.get<double>();
                                              if (!(temperature >= 0.0 && temperature <= 2.0))
                                                return std::string(llm::kTemperatureRangeMessage);
                                              return std::nullopt;
                                            })},
                        {"max_tokens", positive_integer(16000)},
                        {"timeout_seconds", positive_integer(300)},
                        {"extra_headers", schema::dict().default_value(Json::object())},
                        {"extra_query", schema::dict().default_value(Json::object())},
                        {"extra_body", schema::dict().default_value(Json::object())},
                        {"notes", schema::string().default_value("")},
                        {"use_legacy_chat_completions", schema::boolean().default_value(false)},
                    });
  return kSchema;
}

// The whole configuration replaces the stored one, so its profiles are
// required: a stray or partial body (`{}`, only an active id) would otherwise
// store the initial profiles in place of the author's, sealed keys and all.
// An explicit empty list still asks for the initial configuration.
const schema::Schema& llm_control_config_schema() {
  static const schema::Schema kSchema = schema::object(
      "LLMControlConfig", {
                              {"version", schema::integer().default_value(1)},
                              {"active_profile_id", schema::string().optional()},
                              {"endpoint_mode", schema::string().default_value("unified")},
                              {"profiles", schema::list(llm_profile_schema())},
                          });
  return kSchema;
}

const schema::Schema& config_create_schema() {
  static const schema::Schema kSchema =
      schema::object("ConfigCreate", {
                                         {"name", schema::string()},
                                         {"provider", profile_protocol()},
                                         {"api_key", schema::string()},
                                         {"base_url", base_url_text().default_value("")},
                                         {"model", schema::string().default_value("")},
                                         {"system_model", schema::string().default_value("")},
                                         {"writing_model", schema::string().default_value("")},
                                     });
  return kSchema;
}

const schema::Schema& config_update_schema() {
  static const schema::Schema kSchema =
      schema::object("ConfigUpdate", {
                                         {"name", schema::string().optional()},
                                         {"provider", profile_protocol().optional()},
                                         {"api_key", schema::string().optional()},
                                         {"base_url", base_url_text().optional()},
                                         {"model", schema::string().optional()},
                                         {"system_model", schema::string().optional()},
                                         {"writing_model", schema::string().optional()},
                                     });
  return kSchema;
}

const schema::Schema& fetch_models_schema() {
  static const schema::Schema kSchema =
      schema::object("FetchModelsRequest", {
                                               {"provider", schema::string()},
                                               {"api_key", schema::string()},
                                               {"base_url", base_url_text()},
                                           });
  return kSchema;
}

// Every member is required: the update writes all six, and a member left out
// would be written with its default, so a partial body cleared the stored key
// and switched the embedder back to the local one.
const schema::Schema& embedding_update_schema() {
  static const schema::Schema kSchema =
      schema::object("EmbeddingConfigUpdate", {
                                                  {"mode", schema::string()},
                                                  {"api_key", schema::string()},
                                                  {"base_url", base_url_text()},
                                                  {"model", schema::string()},
                                                  {"use_gpu", schema::boolean()},
                                                  {"model_path", schema::string()},
                                              });
  return kSchema;
}

const schema::Schema& model_list_schema() {
  static const schema::Schema kSchema =
      schema::object("ModelListRequest", {
                                             {"protocol", schema::string().default_value("openai")},
                                             {"base_url", base_url_text().default_value("")},
                                             {"api_key", schema::string().default_value("")},
                                             {"timeout_ms", schema::integer().default_value(30000)},
                                             {"profile_id", schema::string().default_value("")},
                                         });
  return kSchema;
}

}  // namespace vellumor::interfaces::llm_settings
