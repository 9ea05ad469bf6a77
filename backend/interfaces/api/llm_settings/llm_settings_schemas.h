#pragma once

#include "common/schema/schema.h"

// Request bodies of the model configuration routes.
namespace vellumor::interfaces::llm_settings {

inline constexpr const char* kBaseUrlSchemeMessage = "地址只能以 http:// 或 https:// 开头";

const schema::Schema& llm_profile_schema();         // LLMProfile
const schema::Schema& llm_control_config_schema();  // LLMControlConfig
const schema::Schema& config_create_schema();       // ConfigCreate
const schema::Schema& config_update_schema();       // ConfigUpdate
const schema::Schema& fetch_models_schema();        // FetchModelsRequest
const schema::Schema& embedding_update_schema();    // EmbeddingConfigUpdate
const schema::Schema& model_list_schema();          // ModelListRequest

}  // namespace vellumor::interfaces::llm_settings
