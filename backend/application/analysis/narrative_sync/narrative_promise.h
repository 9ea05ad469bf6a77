#pragma once

#include <string>
#include <vector>

#include "application/analysis/narrative_sync/narrative_lexicon.h"

// What a novel's title and premise promise its readers, and the fixed block
// that keeps chapter prompts from spending the opening payoff too early or
// drifting from the advertised hook.
namespace vellumor::application::narrative {

struct NarrativePromise {
  std::string title;
  std::string genre_signal;                   // at most 160 code points
  std::string core_conflict;                  // at most 260
  std::string opening_hook;                   // at most 260
  std::vector<std::string> promise_keywords;  // lexicon order, at most 8

  bool is_empty() const;
};

// The premise without its internal header sections ("【系统内部…】" up to the
// next empty line followed by "【", or the end), runs of three or more line
// breaks made two, trimmed.
std::string clean_premise(const std::string& premise);

// Keywords come from `lexicon`.
NarrativePromise extract_narrative_promise(const std::string& title, const std::string& premise,
                                           const NarrativeLexicon& lexicon);

// The block for `chapter_number`, or "" for an empty promise.
std::string render_narrative_promise_block(const NarrativePromise& promise, int chapter_number);

// The two above with the process's lexicon; throws while the lexicon file is
// broken (the caller then leaves the block out).
std::string build_narrative_promise_block(const std::string& title, const std::string& premise,
                                          int chapter_number);

}  // namespace vellumor::application::narrative
