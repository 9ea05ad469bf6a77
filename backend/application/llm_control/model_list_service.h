#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::application {

// One model an endpoint offers.
struct ModelItem {
  std::string id;
  std::string name;
  std::string owned_by;
};

struct ModelListRequest {
  std::string protocol = "openai";
  std::string base_url;
  std::string api_key;  // the key to use; callers decide when a stored key may stand in
  long timeout_ms = 30000;
};

// The listing failed. `status` is what the route answers: 400 for a missing
// key, 502 for every upstream or connection problem.
class ModelListError : public std::runtime_error {
 public:
  ModelListError(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Lists the models of an endpoint: "{models base}/models" with a bearer key
// for OpenAI-compatible endpoints (and for every protocol but these two),
// "{root}/v1/models" with "x-api-key" for Anthropic, paged by `has_more` and
// `after_id`; "{base}/models" with "x-goog-api-key" for Gemini, `models[].name`
// without its "models/", paged by `nextPageToken`. At most 50 pages, with
// the call's own client, no proxy from the environment. Throws ModelListError.
std::vector<ModelItem> fetch_model_list(const ModelListRequest& request);

// The models base of an OpenAI-compatible endpoint: the official base for an
// empty URL, https for a URL without scheme, "/v1" for an empty path, no
// query or fragment, no trailing "/".
std::string openai_models_base(const std::string& base_url);

// The address the listing of `protocol` and `base_url` asks.
std::string model_list_address(const std::string& protocol, const std::string& base_url);

inline constexpr const char* kModelListKeyRequired = "API key is required to fetch model list";

}  // namespace vellumor::application
