#include "common/text/error_kind.h"

#include <typeinfo>

#include <boost/core/demangle.hpp>

namespace vellumor::text {

std::string error_kind(const std::exception& error) {
  const std::string name = boost::core::demangle(typeid(error).name());
  const std::size_t scope = name.rfind("::");
  return scope == std::string::npos ? name : name.substr(scope + 2);
}

}  // namespace vellumor::text
