#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/system": the feedback bundle, the local-extension status and the
// (in this build, empty) extension installer. Loopback clients only.
namespace vellumor::interfaces {

inline constexpr const char* kOnlyLocalhost = "Only localhost access allowed";

http::RouteGroup build_system_routes(const AppContext& context);

}  // namespace vellumor::interfaces
