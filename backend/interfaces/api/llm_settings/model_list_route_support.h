#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "application/llm_control/llm_control_service.h"
#include "application/llm_control/model_list_service.h"

// The model listing as the three routes that offer it run it.
namespace vellumor::interfaces::llm_settings {

// Lists the models of `request`. A request without a key (or with a masked
// one) uses the stored key of the saved profile `profile_id` (the active
// profile's when empty), but only when the request's endpoint is that
// profile's endpoint: a stored key is never sent to an address the author
// did not configure, and never goes back to the page. Throws http::HttpError
// (400, 502).
std::vector<application::ModelItem> list_models(application::LLMControlService& service,
                                                application::ModelListRequest request,
                                                const std::string& profile_id = "");

}  // namespace vellumor::interfaces::llm_settings
