#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/world/worldbuilding_contract.h"

namespace vellumor::application::world {

// Watches the text of a model's streamed worldbuilding JSON and publishes
// each dimension the moment its object closes complete and valid. Events are
// maps with `type` "dimension_start" (`key`), "field" (`key`, `field`,
// `value`) or "dimension" (`key`, `content`). Never fails on bad text:
// incomplete or malformed dimensions are simply not published.
//
// Thread safety: none; one parser per model call, owned by its reader.
class WorldbuildingStreamIncrementalParser {
 public:
  using TextFilter = std::function<std::string(const std::string&)>;

  // `contract` must outlive the parser.
  explicit WorldbuildingStreamIncrementalParser(
      const WorldbuildingContract& contract = get_worldbuilding_contract())
      : contract_(contract) {}

  // Appends the chunk; the new events, in contract order of the dimensions.
  std::vector<nlohmann::ordered_json> feed(std::string_view chunk);
  const std::string& buffer() const { return buffer_; }
  std::set<std::string> emitted_dimensions() const { return emitted_; }

  // The final parse after the stream: slices of every complete, valid
  // dimension (an empty object when the text is blank). Failures of
  // `sanitize` or `repair` pass to the caller.
  nlohmann::ordered_json parse_full_worldbuilding(const TextFilter& sanitize = nullptr,
                                                  const TextFilter& repair = nullptr) const;

 private:
  void publish(const std::string& dimension, const nlohmann::ordered_json& content,
               std::vector<nlohmann::ordered_json>& events);
  void try_string_value(const std::string& dimension, std::vector<nlohmann::ordered_json>& events);
  nlohmann::ordered_json snapshot() const;

  const WorldbuildingContract& contract_;
  std::string buffer_;
  std::set<std::string> emitted_;
  std::set<std::string> started_;
  std::map<std::string, std::map<std::string, std::string>> last_values_;
  std::map<std::string, std::size_t> brace_positions_;
};

}  // namespace vellumor::application::world
