#include "domain/chapter/word_count.h"

#include <stdexcept>

namespace vellumor::domain {

WordCount::WordCount(std::int64_t value) : value_(value) {
  if (value < 0) throw std::invalid_argument("Word count cannot be negative");
}

}  // namespace vellumor::domain
