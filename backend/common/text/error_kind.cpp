#include "common/text/error_kind.h"

#include <string_view>
#include <typeinfo>

#include <boost/core/demangle.hpp>

namespace vellumor::text {

std::string error_kind(const std::exception& error) {
  std::string name = boost::core::demangle(typeid(error).name());
  // An error that keeps its whole message is named by the standard kind it
  // is caught as: "invalid_argument", not its wrapper.
  constexpr std::string_view kWhole = "vellumor::text::WholeError<";
  if (name.rfind(kWhole, 0) == 0 && name.back() == '>') name = name.substr(kWhole.size(), name.size() - kWhole.size() - 1);
  const std::size_t scope = name.rfind("::");
  return scope == std::string::npos ? name : name.substr(scope + 2);
}

}  // namespace vellumor::text
