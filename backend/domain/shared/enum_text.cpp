#include "domain/shared/enum_text.h"

#include <nlohmann/json.hpp>

#include "common/text/value_text.h"

namespace vellumor::domain {

std::string not_a_member_message(std::string_view text, std::string_view type_name) {
  return text::repr(nlohmann::json(std::string(text))) + " is not a valid " +
         std::string(type_name);
}

}  // namespace vellumor::domain
