/*
 * A mutex-guarded slot holds one replaceable callback; readers copy it out, call it and get either
 * its set or a shared empty one, never a null pointer.
 */
#include "application/character/non_character_words.h"

#include <atomic>
#include <mutex>

#include "infrastructure/logging/logger.h"

namespace vellumor::application::character {

namespace {

struct NonCharacterWordsSlot {
  std::mutex mu;
  NonCharacterWordsSource source;  // guarded by mu
};

NonCharacterWordsSlot& non_character_words_slot() {
  static NonCharacterWordsSlot slot;
  return slot;
}

std::atomic<bool> g_non_character_words_warned{false};

}  // namespace

void install_non_character_words_source(NonCharacterWordsSource source) {
  auto& slot = non_character_words_slot();
  std::lock_guard lock(slot.mu);
  slot.source = std::move(source);
}

std::shared_ptr<const std::set<std::string>> non_character_words() {
  NonCharacterWordsSource source;
  {
    // Only the copy happens under the lock. The source runs after release, so a slow one blocks no
    // installer and one that calls back into this slot cannot deadlock.
    auto& slot = non_character_words_slot();
    std::lock_guard lock(slot.mu);
    source = slot.source;
  }
  std::shared_ptr<const std::set<std::string>> words = source ? source() : nullptr;
  if (words) return words;
  // exchange hands false to one caller only, so racing threads log once.
  if (!g_non_character_words_warned.exchange(true)) {
    VLOG_WARN(logging::get_logger("character.kernel"),
              "叙事词表尚未接入：新角色识别暂不排除地点/组织/普通叙述词，叙事同步启用后生效");
  }
  static const auto kNone = std::make_shared<const std::set<std::string>>();
  return kNone;
}

}  // namespace vellumor::application::character
