#pragma once

#include <string>
#include <string_view>

namespace vellumor::domain {

// Port to a service that condenses a chapter's text. Calls block.
class ChapterSummarizer {
 public:
  virtual ~ChapterSummarizer() = default;

  // A summary of at most `max_length` characters. Throws
  // std::invalid_argument for empty content, std::runtime_error on failure.
  virtual std::string summarize(std::string_view content, int max_length = 300) = 0;
};

}  // namespace vellumor::domain
