#include "platform/navigation_policy.h"

#include <string>

namespace vellumor::desktop::platform {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

NavigationVerdict decide_navigation(const NavigationRequest& request) {
  const std::string_view uri = request.uri;
  if (!request.new_window && (starts_with(uri, request.app_prefix) || uri == "about:blank")) {
    return NavigationVerdict::kLoad;
  }
  if (!request.from_app_page) return NavigationVerdict::kRefuse;
  // An object URL of the app's own origin, or inline data.
  if (starts_with(uri, "blob:" + std::string(request.app_prefix)) || starts_with(uri, "data:")) {
    return NavigationVerdict::kDownload;
  }
  // Only a click of the author's: a page must not open browser windows on its own.
  if ((starts_with(uri, "http://") || starts_with(uri, "https://")) && request.user_gesture) {
    return NavigationVerdict::kOpenExternal;
  }
  return NavigationVerdict::kRefuse;
}

}  // namespace vellumor::desktop::platform
