#include "domain/chapter/word_count.h"

#include <stdexcept>
#include "common/text/whole_message.h"

namespace vellumor::domain {

WordCount::WordCount(std::int64_t value) : value_(value) {
  if (value < 0) throw vellumor::text::InvalidArgument("Word count cannot be negative");
}

}  // namespace vellumor::domain
