#pragma once

#include <string>
#include <string_view>

namespace vellumor::application::evolution {

// Lower-case hex SHA-1 of the bytes: stable content names for actions and
// storylines, not security.
std::string sha1_hex(std::string_view bytes);

}  // namespace vellumor::application::evolution
