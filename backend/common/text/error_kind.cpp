#include "common/text/error_kind.h"

#include <string_view>
#include <typeinfo>

#include <boost/core/demangle.hpp>

namespace vellumor::text {

std::string error_kind(const std::exception& error) {
  std::string name = boost::core::demangle(typeid(error).name());
  // An error that keeps its whole message, or one that carries its cause
  // nested, is named by the standard kind it is caught as:
  // "invalid_argument", not its wrapper.
  for (const std::string_view wrapper :
       {"std::_Nested_exception<", "vellumor::text::WholeError<"}) {
    if (name.rfind(wrapper, 0) == 0 && name.back() == '>') {
      name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    }
  }
  const std::size_t scope = name.rfind("::");
  return scope == std::string::npos ? name : name.substr(scope + 2);
}

}  // namespace vellumor::text
