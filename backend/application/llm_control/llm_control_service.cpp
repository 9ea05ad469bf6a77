/*
 * Manages the model connection profiles between the store, the settings panel and the code that
 * calls models. Reads go through get_config, which seeds an empty table and repairs the active id
 * and the endpoint mode; writes go through sanitize_config before they reach the store. The active
 * profile, its resolved form and the runtime summary build on one another and accept a
 * configuration already read. A caller that received masked keys has to pass its profiles through
 * restore_kept_keys before saving them.
 */
#include "application/llm_control/llm_control_service.h"

#include <chrono>
#include <set>

#include "application/ai/model_failure.h"
#include "application/llm_control/initial_config.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/llm/profiles/presets.h"
#include "infrastructure/llm/secrets/key_mask.h"
#include "infrastructure/llm/secrets/secret_box.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::application {

using llm::LLMControlConfig;
using llm::LLMProfile;

namespace {

auto llm_control_service_log() {
  static auto instance = logging::get_logger("llm.control");
  return instance;
}

// Stands in when no valid endpoint mode is stored: a single profile whose name contains one of the
// two phrases is enough for "independent".
std::string inferred_endpoint_mode(const std::vector<LLMProfile>& profiles) {
  for (const auto& profile : profiles) {
    if (profile.name.find("经济模型") != std::string::npos ||
        profile.name.find("知识图谱") != std::string::npos) {
      return "independent";
    }
  }
  return "unified";
}

std::optional<std::string> non_empty(const std::string& value) {
  return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

// Ids are settled first, in list order, because the active id is checked against the final ids
// afterwards. Positions count from 1 and serve both as replacement ids and as replacement names.
LLMControlConfig sanitize_config(LLMControlConfig config) {
  std::vector<LLMProfile> sanitised;
  std::set<std::string> taken;
  int position = 0;
  for (auto profile : config.profiles) {
    ++position;
    std::string id = text::strip(profile.id);
    if (id.empty()) id = "profile-" + std::to_string(position);
    if (taken.count(id)) {
      // The first holder keeps its id. With ids "a", "a-3", "a" the third profile tries "a-3",
      // finds it taken and becomes "a-3-2".
      const std::string base = id + "-" + std::to_string(position);
      id = base;
      // A later profile may already carry the suffixed id: count on until free.
      for (int extra = 2; taken.count(id); ++extra) id = base + "-" + std::to_string(extra);
    }
    taken.insert(id);
    profile.id = id;
    profile.name = text::strip(profile.name);
    if (profile.name.empty()) profile.name = "配置 " + std::to_string(position);
    profile.base_url = text::strip(profile.base_url);
    profile.api_key = text::strip(profile.api_key);
    profile.model = text::strip(profile.model);
    profile.max_tokens = 16000;
    sanitised.push_back(std::move(profile));
  }
  // Guarantees at least one profile, which the front() call below relies on.
  if (sanitised.empty()) sanitised = initial_config().profiles;
  config.profiles = std::move(sanitised);
  bool active_named = false;
  for (const auto& profile : config.profiles) {
    if (config.active_profile_id && *config.active_profile_id == profile.id) active_named = true;
  }
  // An absent active id, or one that matches no final id, falls back to the first profile.
  if (!active_named) config.active_profile_id = config.profiles.front().id;
  if (config.endpoint_mode != "unified" && config.endpoint_mode != "independent")
    config.endpoint_mode = "unified";
  config.version = 1;
  return config;
}

LLMControlService::LLMControlService(persistence::DatabaseConnection& database,
                                     const llm::SecretBox& box)
    : store_(database, box) {}

LLMControlService::LLMControlService()
    : store_(persistence::get_database(), llm::process_secret_box()) {}

const std::vector<llm::LLMPreset>& LLMControlService::get_presets() { return llm::get_presets(); }

std::map<std::string, llm::LLMPreset> LLMControlService::get_preset_map() {
  return llm::get_preset_map();
}

// The result has an active id that names one of its profiles and a valid endpoint mode, whatever
// the stored metadata says. Repairs are made only in the returned value and are not written back.
LLMControlConfig LLMControlService::get_config() {
  persistence::LLMProfileStore::Stored stored;
  try {
    stored = store_.load();
  } catch (const llm::ProfileValidationError&) {
    // Caught ahead of the general handler so that an invalid row reaches the caller instead of
    // being hidden behind the default configuration.
    throw;
  } catch (const std::exception& error) {
    VLOG_WARN(llm_control_service_log(), "读取 LLM profiles 失败，回退默认配置: {}", error.what());
    return initial_config();
  }
  if (stored.profiles.empty()) {
    LLMControlConfig initial = initial_config();
    // The seeding reports whether this call filled the table. The initial configuration may be
    // answered directly only in that case, as otherwise other profiles could be stored.
    if (store_.seed_if_empty(initial)) return initial;
    // Another writer filled the table first: its configuration wins.
    stored = store_.load();
    if (stored.profiles.empty()) return initial;
  }
  LLMControlConfig config;
  config.version = 1;
  config.profiles = std::move(stored.profiles);
  auto active = stored.meta.find("active_profile_id");
  // The first profile is set beforehand and replaced only if the stored id still names an existing
  // profile.
  config.active_profile_id = config.profiles.front().id;
  if (active != stored.meta.end()) {
    for (const auto& profile : config.profiles) {
      if (profile.id == active->second) config.active_profile_id = active->second;
    }
  }
  auto mode = stored.meta.find("endpoint_mode");
  if (mode != stored.meta.end() && (mode->second == "unified" || mode->second == "independent")) {
    config.endpoint_mode = mode->second;
  } else {
    config.endpoint_mode = inferred_endpoint_mode(config.profiles);
  }
  return config;
}

// Callers should go on with the returned value: ids, names and the active id may differ from what
// they passed in.
LLMControlConfig LLMControlService::save_config(LLMControlConfig config) {
  LLMControlConfig sanitised = sanitize_config(std::move(config));
  store_.replace(sanitised);
  VLOG_INFO(llm_control_service_log(), "LLM 配置已保存到数据库 ({} 个 profiles)",
            sanitised.profiles.size());
  return sanitised;
}

// Without a given configuration the store is read again. An active id that matches nothing leads
// to the first profile, so the result is empty only for an empty profile list.
std::optional<LLMProfile> LLMControlService::get_active_profile(
    const std::optional<LLMControlConfig>& config) {
  LLMControlConfig current = config ? *config : get_config();
  if (current.profiles.empty()) return std::nullopt;
  for (const auto& profile : current.profiles) {
    if (current.active_profile_id && profile.id == *current.active_profile_id) return profile;
  }
  return current.profiles.front();
}

LLMProfile LLMControlService::resolve_profile(const LLMProfile& profile) {
  return llm::resolve_profile(profile);
}

std::optional<LLMProfile> LLMControlService::resolve_active_profile(
    const std::optional<LLMControlConfig>& config) {
  auto active = get_active_profile(config);
  if (!active) return std::nullopt;
  return llm::resolve_profile(*active);
}

// The names and addresses are filled in before completeness is judged, so a summary that reports
// the mock still shows which profile is incomplete.
LLMRuntimeSummary LLMControlService::get_runtime_summary(
    const std::optional<LLMControlConfig>& config) {
  LLMRuntimeSummary summary;
  auto resolved = resolve_active_profile(config);
  if (!resolved) {
    summary.source = "mock";
    summary.using_mock = true;
    summary.reason = kNoProfileReason;
    return summary;
  }
  summary.active_profile_id = resolved->id;
  summary.active_profile_name = resolved->name;
  summary.protocol = resolved->protocol;
  summary.model = non_empty(resolved->model);
  summary.base_url = non_empty(resolved->base_url);
  // Tested on the resolved profile, so whatever resolving fills in counts as present.
  if (text::is_blank(resolved->api_key) || text::is_blank(resolved->model)) {
    summary.source = "mock";
    summary.using_mock = true;
    summary.reason = kIncompleteProfileReason;
  } else {
    summary.source = "profile";
    summary.using_mock = false;
  }
  return summary;
}

LLMControlPanelData LLMControlService::get_control_panel_data() {
  LLMControlPanelData data;
  data.config = get_config();
  data.presets = get_presets();
  // Handing over the configuration just read keeps the panel's two parts consistent and saves a
  // second read.
  data.runtime = get_runtime_summary(data.config);
  return data;
}

// Resolving, checking and calling are separate stages, and each leaves early with its own message.
// Latency stays 0 unless a call was attempted.
LLMTestResult LLMControlService::test_profile_model(const LLMProfile& profile,
                                                    const ProviderMaker& make_provider) {
  LLMTestResult result;
  result.provider_label = profile.name;
  LLMProfile resolved;
  try {
    resolved = llm::resolve_profile(profile);
  } catch (const std::exception& error) {
    result.error =
        text::strip(error.what()).empty() ? kTestUnknownError : text::strip(error.what());
    return result;
  }
  result.model = resolved.model;
  if (text::is_blank(resolved.api_key) || text::is_blank(resolved.model)) {
    result.error = kTestNeedsKeyAndModel;
    return result;
  }
  // A steady clock keeps the latency right even if the system time is changed during the call.
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };
  try {
    auto provider = make_provider(resolved);
    auto answer = provider->generate(domain::Prompt(kTestSystemText, kTestUserText),
                                     domain::GenerationConfig(resolved.model, 16000, 0.0));
    // Taken before the content is looked at, so an empty answer still reports how long it took.
    result.latency_ms = elapsed();
    std::string content = text::strip(answer.content);
    if (content.empty()) {
      result.error = kTestEmptyContent;
      return result;
    }
    result.ok = true;
    // Line breaks become spaces before the cut to 120, which gives a preview on a single line.
    result.preview =
        text::head(text::replace_all(text::replace_all(content, "\r", " "), "\n", " "), 120);
  } catch (const std::exception& error) {
    result.latency_ms = elapsed();
    // The author's words with the status, and the provider's own briefly;
    // the raw body stays in the log.
    std::string message = text::strip(error.what());
    if (const auto failure = classify_model_failure(error)) {
      message = failure->message;
      const std::string said = vendor_words_of(error);
      // The provider's words are appended only if the classified message does not contain them
      // already.
      if (!said.empty() && message.find(said) == std::string::npos)
        message += "。服务的原话：" + said;
    }
    // Redaction runs last, after the provider's words were added, because either part could quote
    // the key.
    message = text::strip(llm::redact_secret(message, resolved.api_key));
    result.error = message.empty() ? kTestUnknownError : message;
  }
  return result;
}

namespace {

// Gives a masked key its stored value back. A key that is not a mask is taken as newly entered and
// passes unchanged.
LLMProfile restore_from(LLMProfile incoming, const std::vector<LLMProfile>& stored) {
  if (!llm::is_masked_api_key(incoming.api_key)) return incoming;
  const std::string mask = text::strip(incoming.api_key);
  // Cleared up front, so that a mask without a match ends as an empty key.
  incoming.api_key = "";
  for (const auto& profile : stored) {
    // The mask has to match as well as the id: the same id with another mask means the text does
    // not stand for this profile's key.
    if (profile.id == incoming.id && llm::mask_api_key(profile.api_key) == mask) {
      incoming.api_key = profile.api_key;
      return incoming;
    }
  }
  // The second pass ignores ids, which covers a profile whose id changed or one copied from
  // another. If several stored keys share the mask, the first in stored order is taken.
  for (const auto& profile : stored) {
    if (!profile.api_key.empty() && llm::mask_api_key(profile.api_key) == mask) {
      incoming.api_key = profile.api_key;
      return incoming;
    }
  }
  return incoming;
}

}  // namespace

LLMControlConfig LLMControlService::restore_kept_keys(LLMControlConfig incoming) {
  bool any_masked = false;
  for (const auto& profile : incoming.profiles) {
    any_masked =
        any_masked || llm::is_masked_api_key(profile.api_key) || llm::has_masked_extras(profile);
  }
  // Without a mask there is nothing to look up, so the store is not read and its errors cannot
  // occur.
  if (!any_masked) return incoming;
  // A failing read propagates: going on without the stored keys would turn
  // every "keep it" mask into an empty key and the save would wipe them.
  const std::vector<LLMProfile> stored = store_.load().profiles;
  for (auto& profile : incoming.profiles) {
    // Looked up before the profile is moved from below, since its id is needed for the comparison.
    // It stays null for a profile that is not stored under this id.
    const LLMProfile* same = nullptr;
    for (const auto& candidate : stored) {
      if (candidate.id == profile.id) same = &candidate;
    }
    // Keys can be found by id or by mask, while the extras are restored only against the profile
    // with the same id.
    profile = llm::restore_masked_extras(restore_from(std::move(profile), stored), same);
  }
  return incoming;
}

// Wraps the profile in a configuration of one so that both entry points follow the same rules. The
// list keeps its length on the way, so front() is valid.
LLMProfile LLMControlService::restore_kept_key(LLMProfile incoming) {
  LLMControlConfig single;
  single.profiles.push_back(std::move(incoming));
  return restore_kept_keys(std::move(single)).profiles.front();
}

}  // namespace vellumor::application
