/*
 * Cleans a batch of name pairs, has the store write them together, then logs them, reports the
 * change for the vector index and calls the listeners; an error from the store ends the call
 * before these follow-ups.
 */
#include "application/bible/character_rename_service.h"

#include "application/indexing/triple_index_sync.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

auto& character_rename_log() {
  static auto instance = logging::get_logger("application.character_rename");
  return instance;
}

}  // namespace

void CharacterRenameService::rename(const std::string& novel_id,
                                    const std::vector<CharacterRename>& renames) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& rename : renames) {
    std::string old_name = text::strip(rename.old_name);
    std::string new_name = text::strip(rename.new_name);
    if (old_name.empty() || new_name.empty() || old_name == new_name) continue;
    pairs.emplace_back(std::move(old_name), std::move(new_name));
  }
  // Without a usable pair neither the store nor the listeners are touched.
  if (pairs.empty()) return;

  store_.rename(novel_id, pairs);
  for (const auto& [old_name, new_name] : pairs) {
    VLOG_INFO(character_rename_log(), "人物改名已同步：novel={} {} → {}", novel_id, old_name,
              new_name);
  }

  // The vector index re-reads the renamed facts in the background.
  report_novel_facts_changed(novel_id);
  for (const auto& listener : listeners_) {
    // Caught per listener, so one failure does not keep the later ones from running.
    try {
      listener(novel_id);
    } catch (const std::exception& error) {
      VLOG_WARN(character_rename_log(), "改名后刷新缓存失败 novel={}: {}", novel_id, error.what());
    }
  }
}

}  // namespace vellumor::application
