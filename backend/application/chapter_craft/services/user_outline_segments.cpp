/*
 * Cuts an outline into segments by trying ever coarser methods: explicit structure, then
 * sentences, then chunks of similar length, then the whole text. A sentence or chunk split counts
 * only if it gives at least two pieces; otherwise control falls through to the next method.
 * Lengths and cuts are in code points, so a cut cannot split a multi-byte character.
 */
#include "application/chapter_craft/services/user_outline_segments.h"

#include <algorithm>

#include "application/chapter_craft/dag/plan/outline_structure.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft {
namespace {

constexpr std::size_t kMinSentenceSplitLength = 20;
constexpr std::size_t kMinKeptSentenceLength = 9;  // longer than 8
constexpr std::size_t kMinChunkSplitLength = 400;
constexpr std::size_t kNominalChunkLength = 500;
constexpr std::size_t kSentenceEndLookahead = 80;

bool is_sentence_mark(char32_t code_point) {
  return code_point == U'。' || code_point == U'！' || code_point == U'？' || code_point == U'；';
}

std::vector<std::string> sentences_of(const std::u32string& text) {
  std::vector<std::string> sentences;
  std::size_t start = 0;
  // The extra step at text.size() closes a last sentence that has no mark; if the text ends with a
  // mark, start equals end there and nothing is added.
  for (std::size_t index = 0; index <= text.size(); ++index) {
    if (index == text.size() || is_sentence_mark(text[index])) {
      const std::size_t end = std::min(index + 1, text.size());
      if (end > start) {
        std::string sentence = text::strip(text::to_utf8(text.substr(start, end - start)));
        // The length includes the mark, so eight characters plus 。 are kept. Shorter sentences are
        // dropped, not joined to a neighbour.
        if (text::code_point_length(sentence) >= kMinKeptSentenceLength)
          sentences.push_back(std::move(sentence));
      }
      start = end;
    }
  }
  return sentences;
}

std::vector<std::string> chunks_of(const std::u32string& text, int max_beats) {
  const std::size_t length = text.size();
  // For 1200 characters this wants 3 chunks, each nominally 400 long; for 400 characters the
  // minimum of 2 applies. A `max_beats` of 1 or less leaves one chunk, which the caller rejects in
  // favour of the whole text.
  const std::size_t wanted =
      std::max<std::size_t>(2, (length + kNominalChunkLength - 1) / kNominalChunkLength);
  const std::size_t count =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(max_beats, 1)), wanted);
  const std::size_t nominal = std::max<std::size_t>(1, length / count);
  std::vector<std::string> chunks;
  std::size_t start = 0;
  for (std::size_t chunk = 0; chunk + 1 < count && start < length; ++chunk) {
    std::size_t end = std::min(start + nominal, length);
    // The search runs forward only, so a chunk may grow past its nominal end but does not shrink.
    // Without a mark in reach the cut stays at the nominal end, even inside a sentence.
    for (std::size_t probe = end; probe < std::min(end + kSentenceEndLookahead, length); ++probe) {
      if (is_sentence_mark(text[probe])) {
        end = probe + 1;
        break;
      }
    }
    std::string piece = text::strip(text::to_utf8(text.substr(start, end - start)));
    if (!piece.empty()) chunks.push_back(std::move(piece));
    start = end;
  }
  if (start < length) {
    std::string rest = text::strip(text::to_utf8(text.substr(start)));
    if (!rest.empty()) chunks.push_back(std::move(rest));
  }
  return chunks;
}

}  // namespace

std::vector<std::string> segment_user_outline(std::string_view outline, int max_beats) {
  const std::string trimmed = text::strip(outline);
  if (trimmed.empty()) return {};
  if (auto segments = segment_structured_outline(trimmed)) return *segments;
  const std::u32string text = text::to_u32(trimmed);
  if (text.size() >= kMinSentenceSplitLength) {
    // `max_beats` is not applied here or to structured segments; it limits the chunks alone.
    if (auto sentences = sentences_of(text); sentences.size() >= 2) return sentences;
  }
  if (text.size() >= kMinChunkSplitLength) {
    if (auto chunks = chunks_of(text, max_beats); chunks.size() >= 2) return chunks;
  }
  return {trimmed};
}

}  // namespace vellumor::application::chapter_craft
