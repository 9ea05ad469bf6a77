/*
 * Rejects negative lengths at construction; operator+ builds through here too, so sums are
 * checked.
 */
#include "domain/chapter/word_count.h"

#include <stdexcept>
#include "common/text/whole_message.h"

namespace vellumor::domain {

WordCount::WordCount(std::int64_t value) : value_(value) {
  if (value < 0) throw vellumor::text::InvalidArgument("字数不能为负数，请刷新后重试");
}

}  // namespace vellumor::domain
