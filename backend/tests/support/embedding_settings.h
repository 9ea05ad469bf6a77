#pragma once

#include <string>

#include <nlohmann/json.hpp>

// A whole embedding settings document, as its PUT requires one: every member
// given, so that a test choosing the embedder also says what the key is.
inline nlohmann::ordered_json embedding_settings(const std::string& mode,
                                                 const std::string& api_key = "",
                                                 const std::string& model = "",
                                                 const std::string& base_url = "") {
  return {{"mode", mode},   {"api_key", api_key}, {"base_url", base_url},
          {"model", model}, {"use_gpu", true},    {"model_path", ""}};
}
