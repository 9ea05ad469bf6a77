/*
 * Tabulates the verdict for a navigation from its address, whether an app page started it, whether
 * it wants a new window, and whether the user acted. Each row fills one request and compares the
 * decision.
 */
#include "platform/navigation_policy.h"

#include <gtest/gtest.h>

namespace vellumor::desktop::platform {
namespace {

TEST(NavigationPolicyTest, OnlyTheAppLoadsPageMadeFilesDownloadAndClickedWebLinksOpenOutside) {
  using V = NavigationVerdict;
  // The same https address opens outside only when an app page and a user gesture are both behind
  // it. A blob downloads only if its inner address carries the app prefix and an app page asked
  // for it, while an app address that wants a new window is refused even after a click.
  const struct {
    const char* uri;
    bool from_app_page, new_window, user_gesture;
    V verdict;
  } cases[] = {
      {"vellumor://app/book/x/workbench", true, false, false, V::kLoad},
      {"about:blank", false, false, false, V::kLoad},
      {"vellumor://app/architecture.html", true, true, true, V::kRefuse},
      {"blob:vellumor://app/6f1c", true, false, true, V::kDownload},
      {"data:application/json,{}", true, false, false, V::kDownload},
      {"blob:https://elsewhere.example/6f1c", true, false, true, V::kRefuse},
      {"https://example.com/docs", true, false, true, V::kOpenExternal},
      {"http://example.com/", true, true, true, V::kOpenExternal},
      {"https://example.com/", true, false, false, V::kRefuse},
      {"https://example.com/", false, false, true, V::kRefuse},
      {"blob:vellumor://app/6f1c", false, false, true, V::kRefuse},
      {"file:///etc/passwd", true, false, true, V::kRefuse},
      {"javascript:alert(1)", true, false, true, V::kRefuse},
  };
  for (const auto& item : cases) {
    NavigationRequest request;
    request.uri = item.uri;
    request.app_prefix = "vellumor://app/";
    request.from_app_page = item.from_app_page;
    request.new_window = item.new_window;
    request.user_gesture = item.user_gesture;
    EXPECT_EQ(decide_navigation(request), item.verdict) << item.uri;
  }
}

}  // namespace
}  // namespace vellumor::desktop::platform
