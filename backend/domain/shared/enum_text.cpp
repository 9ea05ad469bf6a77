/*
 * Words the errors for values outside an enumeration, one form for texts and one for numbers.
 */
#include "domain/shared/enum_text.h"

namespace vellumor::domain {

std::string not_a_member_message(std::string_view text, std::string_view type_name,
                                 const std::vector<std::string_view>& allowed) {
  std::string message = "“" + std::string(text) + "”不是有效的 " + std::string(type_name) + " 取值";
  if (allowed.empty()) return message + "，请检查后重试";
  message += "，可选：";
  // The separator goes before every entry but the first, so "act" and "chapter" read
  // "act、chapter".
  for (std::size_t i = 0; i < allowed.size(); ++i)
    message += (i == 0 ? "" : "、") + std::string(allowed[i]);
  return message + "，请改用其中之一";
}

std::string not_a_member_message(long long number, std::string_view type_name, long long lowest,
                                 long long highest) {
  // Both bounds are printed as given, and the number isn't compared with them here.
  return std::to_string(number) + " 不是有效的 " + std::string(type_name) + " 取值，可选 " +
         std::to_string(lowest) + " 到 " + std::to_string(highest);
}

}  // namespace vellumor::domain
