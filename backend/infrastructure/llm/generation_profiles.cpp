/*
 * Reads named generation profiles from a YAML file, flattens their inheritance, keeps the result
 * for the process and builds generation configs from it. All profiles are expanded at load, so an
 * inheritance cycle in one fails the load for all. A failed load stores nothing and the next call
 * tries again, whereas a missing file is remembered as an empty set until the cache is reset.
 */
#include "infrastructure/llm/generation_profiles.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/text/unicode.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/config/yaml_document.h"

namespace vellumor::llm {

using nlohmann::ordered_json;

namespace {

// Flattens `extends` depth first and remembers finished profiles. With base {temperature 0.7,
// max_tokens 4000} and draft {extends base, temperature 0.9}, draft becomes {temperature 0.9,
// max_tokens 4000}.
class Expander {
 public:
  explicit Expander(const ordered_json& raw) : raw_(raw) {}

  ordered_json expand(const std::string& name, std::vector<std::string> chain) {
    // May come before the cycle check because a name is stored only once its parents are finished,
    // so one still in progress is not found here.
    if (auto done = expanded_.find(name); done != expanded_.end()) return *done;
    // `chain` holds the names on the current path. If a extends b and b extends a, the second
    // visit to a reports "a -> b -> a".
    for (const auto& seen : chain) {
      if (seen == name) {
        chain.push_back(name);
        throw std::invalid_argument("GenerationProfile 继承循环: " + text::join(chain, " -> "));
      }
    }
    chain.push_back(name);
    // A name that is undefined or holds no mapping expands to no settings; an undefined parent
    // therefore shows up in the result as an empty profile.
    auto entry_it = raw_.find(name);
    const ordered_json entry =
        entry_it != raw_.end() && entry_it->is_object() ? *entry_it : ordered_json::object();
    ordered_json settings = ordered_json::object();
    if (auto parent = entry.find("extends"); parent != entry.end() && !parent->is_null()) {
      const std::string parent_name =
          parent->is_string() ? parent->get<std::string>() : parent->dump();
      if (!parent_name.empty()) settings = expand(parent_name, chain);
    }
    // Own settings go in after the parent's and replace them key by key; nested mappings are
    // replaced whole, not merged. A null also replaces the inherited value.
    for (const auto& [key, value] : entry.items()) {
      if (key != "extends") settings[key] = value;
    }
    expanded_[name] = settings;
    return settings;
  }

  ordered_json result() const { return expanded_; }

 private:
  // Only a reference: the raw mapping must outlive the expander.
  const ordered_json& raw_;
  ordered_json expanded_ = ordered_json::object();
};

std::mutex& cache_mu() {
  static std::mutex mu;
  return mu;
}

std::optional<ordered_json>& cache() {
  static std::optional<ordered_json> profiles;
  return profiles;
}

double as_real(const ordered_json& value, const char* name) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const std::string text = text::strip(value.get<std::string>());
      double parsed = std::stod(text, &used);
      // stod stops at the first character it can't use, so the whole text must be consumed: " 0.8
      // " passes, "0.8x" doesn't.
      if (used == text.size()) return parsed;
    } catch (const std::exception&) {
      // Not a number: the setting is absent.
    }
  }
  throw std::invalid_argument(std::string("generation profile setting ") + name +
                              " is not a number");
}

int as_integer(const ordered_json& value, const char* name) {
  if (value.is_number_integer()) return value.get<int>();
  // Drops the fraction, so the number 2000.9 gives 2000, while the string "2000.9" is refused
  // because stoi stops at the dot.
  if (value.is_number_float()) return static_cast<int>(value.get<double>());
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const std::string text = text::strip(value.get<std::string>());
      int parsed = std::stoi(text, &used);
      if (used == text.size()) return parsed;
    } catch (const std::exception&) {
      // Not a whole number: the setting is absent.
    }
  }
  throw std::invalid_argument(std::string("generation profile setting ") + name +
                              " is not an integer");
}

}  // namespace

ordered_json expand_generation_profiles(std::string_view yaml_text) {
  ordered_json raw;
  try {
    raw = yaml::parse_yaml_document(yaml_text);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(std::string("generation_profiles.yaml 解析失败: ") + error.what());
  }
  if (!raw.is_object()) return ordered_json::object();
  Expander expander(raw);
  // Each name starts with a fresh chain; one already built as a parent comes from the remembered
  // results. A cycle error leaves from here with its own type and text, outside the parse handler
  // above.
  for (const auto& [name, entry] : raw.items()) expander.expand(name, {});
  return expander.result();
}

std::filesystem::path generation_profiles_path() {
  return paths::backend_root() / "config" / "generation_profiles.yaml";
}

const ordered_json& load_generation_profiles() {
  std::lock_guard lock(cache_mu());
  if (!cache()) {
    const auto path = generation_profiles_path();
    std::error_code ignored;
    // The error_code overload doesn't throw; a failed check counts as a missing file.
    if (!std::filesystem::exists(path, ignored)) {
      cache() = ordered_json::object();
    } else {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error("generation_profiles.yaml 无法读取: " + path.string());
      std::stringstream content;
      content << in.rdbuf();
      // Assigned only after expansion succeeds, so an exception leaves the cache unset.
      cache() = expand_generation_profiles(content.str());
    }
  }
  // The reference is read after the lock is released, which relies on the stored value staying
  // unchanged until a reset.
  return *cache();
}

// Returns a copy, so callers can overlay settings without touching the cache. An unknown name
// gives an empty object.
ordered_json get_generation_profile(std::string_view name) {
  const auto& profiles = load_generation_profiles();
  auto found = profiles.find(std::string(name));
  return found == profiles.end() ? ordered_json::object() : *found;
}

domain::GenerationConfig generation_config_from_profile(
    std::string_view name, std::string_view model,
    const std::optional<ordered_json>& response_format, const ordered_json& overrides) {
  ordered_json profile = get_generation_profile(name);
  if (overrides.is_object()) {
    for (const auto& [key, value] : overrides.items()) {
      // A null override means "not given": over a profile's 4000 tokens it leaves 4000.
      if (!value.is_null()) profile[key] = value;
    }
  }
  std::string chosen_model(model);
  // The `model` argument wins over an override, which in turn wins over the profile. A null counts
  // as absent here and below, giving way to the defaults.
  if (chosen_model.empty() && profile.contains("model") && !profile["model"].is_null()) {
    chosen_model = profile["model"].is_string() ? profile["model"].get<std::string>()
                                                : profile["model"].dump();
  }
  int max_tokens = domain::kDefaultMaxOutputTokens;
  if (profile.contains("max_tokens") && !profile["max_tokens"].is_null()) {
    max_tokens = as_integer(profile["max_tokens"], "max_tokens");
  }
  double temperature = 1.0;
  if (profile.contains("temperature") && !profile["temperature"].is_null()) {
    temperature = as_real(profile["temperature"], "temperature");
  }
  // An explicit format takes precedence; the merged profile is consulted only without one.
  std::optional<ordered_json> format = response_format;
  if (!format && profile.contains("response_format") && !profile["response_format"].is_null()) {
    format = profile["response_format"];
  }
  return domain::GenerationConfig(std::move(chosen_model), max_tokens, temperature,
                                  std::move(format));
}

// Ends the life of the stored profiles, so references handed out earlier must no longer be used.
void reset_generation_profiles_for_test() {
  std::lock_guard lock(cache_mu());
  cache().reset();
}

}  // namespace vellumor::llm
