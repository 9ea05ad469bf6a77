#pragma once

#include <string_view>

// What the window does with a navigation the page asks for. The web view stays
// on the app origin so that the command bridge is never reachable from a page
// of anywhere else.
namespace vellumor::desktop::platform {

enum class NavigationVerdict {
  kLoad,          // the app's own pages (and about:blank) load in the window
  kDownload,      // a file the app page made itself: saved, never shown
  kOpenExternal,  // a web address the author clicked: the system's browser opens it
  kRefuse,        // everything else
};

struct NavigationRequest {
  std::string_view uri;
  std::string_view app_prefix;  // "vellumor://app/"
  bool from_app_page = false;   // the window currently shows an app page
  bool new_window = false;      // the page asked for a new window
  bool user_gesture = false;    // the author's own click or key
};

NavigationVerdict decide_navigation(const NavigationRequest& request);

}  // namespace vellumor::desktop::platform
