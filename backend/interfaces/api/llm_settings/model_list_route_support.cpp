/*
 * Lists the models of an endpoint, filling in a stored key when the request brings none. The key
 * is settled first, then the list is fetched, and a ModelListError leaves as an HttpError with the
 * same status.
 */
#include "interfaces/api/llm_settings/model_list_route_support.h"

#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "infrastructure/llm/secrets/key_mask.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces::llm_settings {

std::vector<application::ModelItem> list_models(application::LLMControlService& service,
                                                application::ModelListRequest request,
                                                const std::string& profile_id) {
  if (llm::is_masked_api_key(request.api_key)) request.api_key.clear();
  if (text::strip(request.api_key).empty()) {
    const std::string protocol = text::ascii_lower(text::strip(request.protocol));
    std::optional<llm::LLMProfile> stored;
    if (!text::strip(profile_id).empty()) {
      for (const auto& profile : service.get_config().profiles) {
        // An id that matches no profile leaves `stored` empty, and the request goes out without a
        // key.
        if (profile.id == profile_id) stored = profile;
      }
    } else {
      stored = service.get_active_profile();
    }
    if (stored) {
      const auto resolved = service.resolve_profile(*stored);
      // Both addresses are built with the request's protocol, so only the base URLs can make them
      // differ. The resolved profile is compared because its own base_url may be empty and come
      // from the preset.
      const bool same_endpoint =
          application::model_list_address(protocol, text::strip(request.base_url)) ==
          application::model_list_address(protocol, resolved.base_url);
      if (same_endpoint) request.api_key = stored->api_key;
    }
  }
  try {
    return application::fetch_model_list(request);
  } catch (const application::ModelListError& error) {
    throw http::HttpError(error.status(), vellumor::text::error_text(error));
  }
}

}  // namespace vellumor::interfaces::llm_settings
