#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Token-level suppression of English connectives that models overuse.
// Chinese phrasing is never suppressed by token: a Chinese phrase splits into
// fragments unpredictably, and a bias on fragments hits innocent text.
namespace vellumor::application::chapter_craft::rules {

struct TokenBiasEntry {
  std::string token{};
  std::optional<std::int64_t> token_id{};
  double bias = -100.0;  // -100 is a full ban
  std::string reason{};
  std::string language = "en";
};

// Token text -> bias, in insertion order (a text given again keeps its place).
using LogitBiasMap = std::vector<std::pair<std::string, double>>;

// The blacklist, keyed by the lower-cased token, starting with twelve
// English entries. Thread-safe: builders read it while tokens are added.
class TokenGuard {
 public:
  TokenGuard();
  TokenGuard(const TokenGuard&) = delete;
  TokenGuard& operator=(const TokenGuard&) = delete;

  // Stores the entry under its lower-cased token, replacing one in its place.
  void add_token(const TokenBiasEntry& entry);
  // True when the token (without case) has an entry of bias -100 or lower.
  bool is_blocked(std::string_view token) const;
  // The entry's bias, or 0.0 without an entry.
  double get_bias(std::string_view token) const;
  std::vector<TokenBiasEntry> get_all_entries() const;

 private:
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::vector<TokenBiasEntry> entries_;                    // in insertion order
  std::map<std::string, std::size_t, std::less<>> index_;  // lower-cased token -> entries_ index
};

// The twelve initial entries.
const std::vector<TokenBiasEntry>& english_ai_tokens();

// The process-wide guard, created on first use.
TokenGuard& get_token_guard();

// Turns the guard into a moderate suppression map: at most 50 entries, none
// below -10. Thread-safe (reads the guard under its lock).
class SafeLogitBiasBuilder {
 public:
  static constexpr std::size_t kMaxBiasEntries = 50;
  static constexpr double kMinBias = -10.0;

  // Without a guard, a new one of its own.
  explicit SafeLogitBiasBuilder(std::shared_ptr<TokenGuard> guard = nullptr);

  // The guard's English entries, then `extra_suppressions`, each bias raised
  // to at least -10; past 50 entries the 50 most negative (stable). The
  // model name does not influence it.
  LogitBiasMap build_logit_bias(const std::string& model_name = "",
                                const LogitBiasMap& extra_suppressions = {}) const;
  // {"logit_bias_config": the built map, "note": ...}.
  nlohmann::ordered_json get_bias_config_for_api(const std::string& model_name = "") const;

 private:
  const std::shared_ptr<TokenGuard> guard_;
};

// The process-wide builder (with a guard of its own), created on first use.
const SafeLogitBiasBuilder& get_logit_bias_builder();

// The map as a JSON object, token text -> bias, in its order.
nlohmann::ordered_json logit_bias_json(const LogitBiasMap& biases);

}  // namespace vellumor::application::chapter_craft::rules
