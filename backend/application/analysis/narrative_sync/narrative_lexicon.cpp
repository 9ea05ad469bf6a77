/*
 * Reads two YAML word lists from the backend's shared taxonomy folder into plain structs and keeps
 * each parsed result for the life of the process. Both readers share one tolerant loader, so a
 * missing, blank or oddly shaped file gives empty lists, while one that cannot be opened or parsed
 * throws. The getters put the readers behind function-local caches, which hold a result only after
 * a read has succeeded. The install step hands the character code a callback that goes through the
 * same cache and answers null instead of throwing.
 */
#include "application/analysis/narrative_sync/narrative_lexicon.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "application/character/non_character_words.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/config/yaml_document.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::narrative {

namespace {

using nlohmann::ordered_json;

auto& lexicon_log() {
  static auto logger = logging::get_logger("application.analysis.narrative_lexicon");
  return logger;
}

// The document's top-level mapping; an empty object for a missing or empty
// file or another kind of document.
ordered_json lexicon_document(const std::filesystem::path& path) {
  // With the error_code overload a failed status check gives false rather than an exception, so a
  // path that cannot be examined counts as missing.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return ordered_json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw text::RuntimeError("无法读取词表文件 " + path.string() + "，请检查文件权限后重启后端");
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text::is_blank(content)) return ordered_json::object();
  ordered_json document;
  try {
    document = yaml::parse_yaml_document(content);
  } catch (const std::exception& failure) {
    throw text::RuntimeError("词表文件 " + path.string() + " 不是有效的 YAML（" + failure.what() +
                             "），请修正该文件后重启后端");
  }
  return document.is_object() ? document : ordered_json::object();
}

// Items as trimmed texts, empty ones dropped; not a list reads as none.
std::vector<std::string> lexicon_texts(const ordered_json& document, const char* key) {
  std::vector<std::string> items;
  const auto found = document.find(key);
  if (found == document.end() || !found->is_array()) return items;
  for (const auto& item : *found) {
    // An unquoted item that YAML reads as a number or boolean still becomes a word through
    // text::str; get<std::string> alone would throw on it.
    std::string value = text::strip(item.is_string() ? item.get<std::string>() : text::str(item));
    if (!value.empty()) items.push_back(std::move(value));
  }
  return items;
}

std::string lexicon_scalar(const ordered_json& value) {
  return text::strip(value.is_string() ? value.get<std::string>() : text::str(value));
}

}  // namespace

NarrativeLexicon read_narrative_lexicon(const std::filesystem::path& path) {
  const ordered_json document = lexicon_document(path);
  NarrativeLexicon lexicon;
  // The set merges duplicate words, while the promise keywords below stay a vector, since their
  // order decides which ones are picked first.
  for (auto& word : lexicon_texts(document, "non_character_words"))
    lexicon.non_character_words.insert(std::move(word));
  lexicon.promise_keywords = lexicon_texts(document, "promise_keywords");
  return lexicon;
}

StorylineNormalizationProfile read_storyline_normalization_profile(
    const std::filesystem::path& path) {
  const ordered_json document = lexicon_document(path);
  StorylineNormalizationProfile profile;
  profile.alias_words = lexicon_texts(document, "alias_words");
  for (auto& token : lexicon_texts(document, "distinctive_tokens"))
    profile.distinctive_tokens.insert(std::move(token));
  const auto replacements = document.find("replacements");
  if (replacements != document.end() && replacements->is_object()) {
    // ordered_json iterates in file order and the vector keeps it. A pair with a blank side is
    // dropped, so a blank target does not mean "delete the source text".
    for (const auto& [source, target] : replacements->items()) {
      std::string from = text::strip(source);
      std::string to = lexicon_scalar(target);
      if (from.empty() || to.empty()) continue;
      profile.replacements.emplace_back(std::move(from), std::move(to));
    }
  }
  return profile;
}

std::filesystem::path narrative_lexicon_path() {
  return paths::backend_root() / "shared" / "taxonomy" / "narrative_lexicon_cn_v1.yaml";
}

std::filesystem::path storyline_normalization_path() {
  return paths::backend_root() / "shared" / "taxonomy" / "storyline_normalization_cn_v1.yaml";
}

std::shared_ptr<const NarrativeLexicon> get_narrative_lexicon() {
  // The path is worked out once, on the first call. After a successful read the file is not opened
  // again, so edits to it show only after a restart.
  static const DataFileCache<NarrativeLexicon> cache(narrative_lexicon_path(),
                                                     &read_narrative_lexicon);
  return cache.get();
}

std::shared_ptr<const StorylineNormalizationProfile> get_storyline_normalization_profile() {
  static const DataFileCache<StorylineNormalizationProfile> cache(
      storyline_normalization_path(), &read_storyline_normalization_profile);
  return cache.get();
}

void install_narrative_lexicon_sources() {
  character::install_non_character_words_source(
      []() -> std::shared_ptr<const std::set<std::string>> {
        try {
          const auto lexicon = get_narrative_lexicon();
          // This aliasing pointer refers to the one set but shares ownership of the whole lexicon,
          // so the words stay valid while the receiver holds it, without a copy.
          return std::shared_ptr<const std::set<std::string>>(lexicon,
                                                              &lexicon->non_character_words);
        } catch (const std::exception& failure) {
          VLOG_WARN(lexicon_log(), "叙事词表读取失败，新角色识别暂不排除非角色词: {}",
                    failure.what());
          // The exception ends here as null. The cache kept nothing, so a later call tries the
          // file again.
          return nullptr;
        }
      });
}

}  // namespace vellumor::application::narrative
