#include "interfaces/api/llm_settings/model_list_route_support.h"

#include "common/text/unicode.h"
#include "infrastructure/llm/secrets/key_mask.h"
#include "interfaces/http/http_error.h"
#include "common/text/whole_message.h"

namespace vellumor::interfaces::llm_settings {

std::vector<application::ModelItem> list_models(application::LLMControlService& service,
                                                application::ModelListRequest request) {
  if (llm::is_masked_api_key(request.api_key)) request.api_key.clear();
  if (text::strip(request.api_key).empty()) {
    const std::string protocol = text::ascii_lower(text::strip(request.protocol));
    if (auto active = service.get_active_profile()) {
      const auto resolved = service.resolve_profile(*active);
      const bool same_endpoint = application::model_list_address(protocol, text::strip(request.base_url)) ==
                                 application::model_list_address(protocol, resolved.base_url);
      if (same_endpoint) request.api_key = active->api_key;
    }
  }
  try {
    return application::fetch_model_list(request);
  } catch (const application::ModelListError& error) {
    throw http::HttpError(error.status(), vellumor::text::error_text(error));
  }
}

}  // namespace vellumor::interfaces::llm_settings
