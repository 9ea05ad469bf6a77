#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

// The narrative lexicon's words that name no character (places, groups,
// plain narration), which the kernel must not propose as new characters.
// The lexicon belongs to the after-chapter synchronisation; until that
// installs its source, the kernel works with no such words and says so.
namespace vellumor::application::character {

// Answers the word set; an empty pointer means the lexicon is unavailable.
using NonCharacterWordsSource = std::function<std::shared_ptr<const std::set<std::string>>()>;

// Installs (or, with an empty function, removes) the process's source.
void install_non_character_words_source(NonCharacterWordsSource source);

// The installed source's words. Without a source, or when it answers none,
// an empty set and one warning per process: "叙事词表尚未接入：…".
std::shared_ptr<const std::set<std::string>> non_character_words();

}  // namespace vellumor::application::character
