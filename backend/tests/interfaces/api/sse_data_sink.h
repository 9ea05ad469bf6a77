#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "interfaces/http/response.h"

// An event sink that keeps the JSON of every "data:" frame written to it
// (in-process stream tests).
class SseDataSink : public vellumor::http::EventSink {
 public:
  bool write(std::string_view bytes) override {
    const std::string text(bytes);
    const auto at = text.find("data: ");
    if (at != std::string::npos)
      frames.push_back(nlohmann::ordered_json::parse(text.substr(at + 6)));
    return true;
  }
  bool is_open() const override { return true; }
  std::vector<nlohmann::ordered_json> frames;
};
