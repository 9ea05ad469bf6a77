/*
 * Finds an error's full text by cross-casting to WholeMessage, else uses what().
 */
#include "common/text/whole_message.h"

namespace vellumor::text {

std::string error_text(const std::exception& error) {
  if (const auto* whole = dynamic_cast<const WholeMessage*>(&error)) return whole->whole_message();
  return error.what();
}

}  // namespace vellumor::text
