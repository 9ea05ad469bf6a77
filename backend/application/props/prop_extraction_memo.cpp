/*
 * Remembers the last extraction input of each chapter and measures how far a new one has moved
 * from it. The map holds the inputs and the list holds the order of use, and each map entry keeps
 * an iterator to its own key in the list. The two must therefore change together, under the same
 * lock.
 */
#include "application/props/prop_extraction_memo.h"

#include <algorithm>

#include "common/text/code_points.h"

namespace vellumor::application::props {

namespace {

// A decimal number contains no newline, so the last newline in a key separates the two parts and
// different chapters cannot share a key.
std::string key_of(const std::string& novel_id, int chapter_number) {
  return novel_id + '\n' + std::to_string(chapter_number);
}

}  // namespace

std::size_t changed_code_points(std::string_view before, std::string_view after) {
  const std::size_t shorter = std::min(before.size(), after.size());
  // A split inside a character moves to its start, so both middles stay
  // whole characters.
  const auto splits_character = [&](std::size_t at_before, std::size_t at_after) {
    return (at_before < before.size() &&
            text::is_continuation_byte(static_cast<unsigned char>(before[at_before]))) ||
           (at_after < after.size() &&
            text::is_continuation_byte(static_cast<unsigned char>(after[at_after])));
  };
  // Example: "abcXdef" and "abcYYdef" share a head of 3 and a tail of 3, leaving "X" and "YY", so
  // the result is 2.
  std::size_t head = 0;
  while (head < shorter && before[head] == after[head]) ++head;
  while (head > 0 && splits_character(head, head)) --head;
  std::size_t tail = 0;
  // The bound keeps the tail from overlapping the head. For "aa" and "aaa" the head takes 2, the
  // tail gets 0 and the result is 1; without the bound the length in `middle` would wrap below
  // zero.
  while (tail < shorter - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
    ++tail;
  while (tail > 0 && splits_character(before.size() - tail, after.size() - tail)) --tail;
  const auto middle = [&](std::string_view text) {
    return text.substr(head, text.size() - head - tail);
  };
  return std::max(text::code_point_length(middle(before)), text::code_point_length(middle(after)));
}

bool PropExtractionMemo::claim(const std::string& novel_id, int chapter_number,
                               std::string_view props_summary, std::string_view excerpt) {
  const std::string key = key_of(novel_id, chapter_number);
  std::lock_guard lock(mu_);
  auto found = asked_.find(key);
  if (found != asked_.end()) {
    Asked& asked = found->second;
    // Splicing moves the list node without invalidating its iterator, so `asked.recency` stays
    // usable. A refused claim refreshes the chapter's place as well.
    recency_.splice(recency_.begin(), recency_, asked.recency);
    // A refusal leaves the stored excerpt as it was, so small edits add up against the text last
    // asked about instead of slipping through one by one.
    if (asked.props_summary == props_summary &&
        changed_code_points(asked.excerpt, excerpt) < kMinChangedCodePoints) {
      return false;
    }
    asked.props_summary = props_summary;
    asked.excerpt = excerpt;
    return true;
  }
  recency_.push_front(key);
  asked_.emplace(key, Asked{std::string(props_summary), std::string(excerpt), recency_.begin()});
  if (asked_.size() > capacity_) {
    // The map entry goes first because its key is read from the list node that is removed next.
    asked_.erase(recency_.back());
    recency_.pop_back();
  }
  return true;
}

void PropExtractionMemo::forget(const std::string& novel_id, int chapter_number) {
  std::lock_guard lock(mu_);
  auto found = asked_.find(key_of(novel_id, chapter_number));
  if (found == asked_.end()) return;
  // The list node goes first because the iterator to it lives in the map entry.
  recency_.erase(found->second.recency);
  asked_.erase(found);
}

}  // namespace vellumor::application::props
