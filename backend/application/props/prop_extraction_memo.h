#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vellumor::application::props {

// What the model extraction of each chapter was last asked, so that a chapter
// saved again without a change the model would read (its props summary and
// its excerpt) costs no further paid call. Typo fixes count as no change: an
// excerpt must differ in at least `kMinChangedCodePoints` characters.
//
// Bounded: the least recently asked chapters are forgotten first, and a
// forgotten chapter is simply asked again. Thread-safe; one per process.
class PropExtractionMemo {
 public:
  static constexpr std::size_t kMinChangedCodePoints = 20;
  static constexpr std::size_t kDefaultCapacity = 512;

  explicit PropExtractionMemo(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  PropExtractionMemo(const PropExtractionMemo&) = delete;
  PropExtractionMemo& operator=(const PropExtractionMemo&) = delete;

  // True when the chapter should be asked: never asked, or its input changed
  // enough since. A true answer records the input at once, so a second run
  // of the same chapter meanwhile does not ask again; `forget` undoes it
  // when the call fails.
  bool claim(const std::string& novel_id, int chapter_number, std::string_view props_summary,
             std::string_view excerpt);
  void forget(const std::string& novel_id, int chapter_number);

 private:
  struct Asked {
    std::string props_summary;
    std::string excerpt;
    std::list<std::string>::iterator recency;
  };

  const std::size_t capacity_;

  std::mutex mu_;
  std::unordered_map<std::string, Asked> asked_;  // guarded by mu_
  std::list<std::string> recency_;                // most recent first; guarded by mu_
};

// The characters between the common head and the common tail of two texts,
// counted in the longer one's code points.
std::size_t changed_code_points(std::string_view before, std::string_view after);

}  // namespace vellumor::application::props
