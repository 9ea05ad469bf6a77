/*
 * Turns a YAML file into an ordered list of dimensions with their field keys. The reader does the
 * parsing and throws on an unreadable file; the cached accessor wraps it, so its callers get an
 * empty list instead.
 */
#include "infrastructure/persistence/repositories/worldbuilding_contract.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/text/unicode.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/config/yaml_document.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::persistence {

domain::bible::DimensionFields read_worldbuilding_contract(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  const auto document = yaml::parse_yaml_document(content.str());

  domain::bible::DimensionFields contract;
  // Each level is checked for presence and type before use, so a wrong layout ends in an empty
  // list, not an error.
  if (!document.is_object() || !document.contains("dimensions") ||
      !document["dimensions"].is_object()) {
    return contract;
  }
  for (const auto& [dimension, block] : document["dimensions"].items()) {
    if (!block.is_object() || !block.contains("fields") || !block["fields"].is_object()) continue;
    std::vector<std::string> keys;
    for (const auto& [key, ignored] : block["fields"].items()) {
      std::string trimmed = text::strip(key);
      if (!trimmed.empty()) keys.push_back(std::move(trimmed));
    }
    // A dimension whose `fields` map is empty is still listed, with no keys; one without a
    // `fields` map was skipped above.
    contract.emplace_back(dimension, std::move(keys));
  }
  return contract;
}

const domain::bible::DimensionFields& worldbuilding_contract() {
  // The static is initialised once, even with concurrent first calls. Catching inside the
  // initialiser makes a failure final too: an escaping exception would leave it uninitialised and
  // the next call would read the file again.
  static const domain::bible::DimensionFields contract = [] {
    const auto file =
        paths::backend_root() / "shared" / "taxonomy" / "worldbuilding_contract_cn_v1.yaml";
    try {
      return read_worldbuilding_contract(file);
    } catch (const std::exception& error) {
      VLOG_WARN(logging::get_logger("persistence.worldbuilding"),
                "Worldbuilding contract unreadable ({}): {}", file.string(), error.what());
      return domain::bible::DimensionFields{};
    }
  }();
  return contract;
}

}  // namespace vellumor::persistence
