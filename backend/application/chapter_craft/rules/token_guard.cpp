/*
 * Keeps a case-insensitive table of tokens with a bias each and turns it into a capped map for a
 * model request. `TokenGuard` stores biases as given; `SafeLogitBiasBuilder` copies the entries
 * out, keeps the English ones, adds the caller's extras, raises each value to the floor and trims
 * the list. The result is keyed by token text, so ids still have to be looked up before use.
 */
#include "application/chapter_craft/rules/token_guard.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/rules/rules_log.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft::rules {

namespace {

// Raises a bias to the floor; a value that is not a number suppresses at the
// floor rather than reaching the request as null.
double bias_floored(double bias) {
  // `std::max` would return the NaN here, since comparing it with the floor is false. For ordinary
  // values, -100 becomes -10 and -5 stays.
  if (std::isnan(bias)) return SafeLogitBiasBuilder::kMinBias;
  return std::max(bias, SafeLogitBiasBuilder::kMinBias);
}

void bias_put(LogitBiasMap& biases, const std::string& token, double bias) {
  // Matches the exact text, unlike the guard's lower-cased keys: an extra "however" is added
  // beside "However" and does not replace it.
  auto existing = std::find_if(biases.begin(), biases.end(),
                               [&](const auto& entry) { return entry.first == token; });
  if (existing != biases.end()) {
    existing->second = bias;
  } else {
    biases.emplace_back(token, bias);
  }
}

}  // namespace

const std::vector<TokenBiasEntry>& english_ai_tokens() {
  static const std::vector<TokenBiasEntry> kEntries = {
      {"However", std::nullopt, -5.0, "AI转折词偏好", "en"},
      {"Furthermore", std::nullopt, -10.0, "AI递进词偏好", "en"},
      {"Moreover", std::nullopt, -10.0, "AI递进词偏好", "en"},
      {"Nevertheless", std::nullopt, -8.0, "AI转折词偏好", "en"},
      {"Additionally", std::nullopt, -8.0, "AI补充词偏好", "en"},
      {"Consequently", std::nullopt, -8.0, "AI因果词偏好", "en"},
      {"Subsequently", std::nullopt, -8.0, "AI时间词偏好", "en"},
      {"Notably", std::nullopt, -5.0, "AI强调词偏好", "en"},
      {"Essentially", std::nullopt, -5.0, "AI总结词偏好", "en"},
      {"Undoubtedly", std::nullopt, -8.0, "AI断言词偏好", "en"},
      {"Intriguingly", std::nullopt, -10.0, "AI形容词偏好", "en"},
      {"Remarkably", std::nullopt, -10.0, "AI形容词偏好", "en"},
  };
  return kEntries;
}

TokenGuard::TokenGuard() {
  for (const auto& entry : english_ai_tokens()) add_token(entry);
}

void TokenGuard::add_token(const TokenBiasEntry& entry) {
  const std::string key = text::to_lower(entry.token);
  std::unique_lock lock(mu_);
  const auto found = index_.find(key);
  if (found != index_.end()) {
    entries_[found->second] = entry;
  } else {
    // The current size is the index the entry gets from the `push_back` below. Entries are never
    // removed or reordered, so stored indexes stay valid.
    index_.emplace(key, entries_.size());
    entries_.push_back(entry);
  }
}

bool TokenGuard::is_blocked(std::string_view token) const {
  std::shared_lock lock(mu_);
  const auto found = index_.find(text::to_lower(token));
  // Tests the stored bias, not the floored one: the initial entries, at -10 to -5, do not count as
  // blocked.
  return found != index_.end() && entries_[found->second].bias <= -100.0;
}

double TokenGuard::get_bias(std::string_view token) const {
  std::shared_lock lock(mu_);
  const auto found = index_.find(text::to_lower(token));
  return found != index_.end() ? entries_[found->second].bias : 0.0;
}

std::vector<TokenBiasEntry> TokenGuard::get_all_entries() const {
  std::shared_lock lock(mu_);
  // Returns a copy made under the lock, so the builder can loop over it while other threads add
  // tokens.
  return entries_;
}

TokenGuard& get_token_guard() {
  static TokenGuard guard;
  return guard;
}

SafeLogitBiasBuilder::SafeLogitBiasBuilder(std::shared_ptr<TokenGuard> guard)
    : guard_(guard ? std::move(guard) : std::make_shared<TokenGuard>()) {}

LogitBiasMap SafeLogitBiasBuilder::build_logit_bias(const std::string& model_name,
                                                    const LogitBiasMap& extra_suppressions) const {
  LogitBiasMap biases;
  for (const auto& entry : guard_->get_all_entries()) {
    if (entry.language == "en") bias_put(biases, entry.token, bias_floored(entry.bias));
  }
  // Extras come second so that they override a guard entry of the same text.
  for (const auto& [token, bias] : extra_suppressions) bias_put(biases, token, bias_floored(bias));
  if (biases.size() > kMaxBiasEntries) {
    // Ascending order puts the strongest suppressions first, so the resize drops the largest
    // values: of 52 entries, the two highest go. At 50 or fewer the insertion order is kept.
    std::stable_sort(biases.begin(), biases.end(), [](const auto& left, const auto& right) {
      return left.second < right.second;
    });
    biases.resize(kMaxBiasEntries);
  }
  VLOG_INFO(rules_log(), "SafeLogitBiasBuilder: 已构建 {} 条 Logit Bias 配置", biases.size());
  return biases;
}

nlohmann::ordered_json SafeLogitBiasBuilder::get_bias_config_for_api(
    const std::string& model_name) const {
  return {
      {"logit_bias_config", logit_bias_json(build_logit_bias(model_name))},
      {"note", "token_id mapping needs to be done at runtime by model_adapter"},
  };
}

const SafeLogitBiasBuilder& get_logit_bias_builder() {
  static const SafeLogitBiasBuilder builder;
  return builder;
}

nlohmann::ordered_json logit_bias_json(const LogitBiasMap& biases) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [token, bias] : biases) object[token] = bias;
  return object;
}

}  // namespace vellumor::application::chapter_craft::rules
