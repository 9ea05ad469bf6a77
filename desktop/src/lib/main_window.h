#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "commands/shell_commands.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace vellumor::desktop {

class AppRuntime;
namespace assets {
class AssetLookup;
}

// The window "main": a web view showing the embedded UI through the
// "vellumor" URI scheme, with the command bridge for pages of the app origin.
// Created and used on the main thread only.
class MainWindow : public WindowOps {
 public:
  // `runtime` and `assets` must outlive the window.
  MainWindow(AppRuntime& runtime, const assets::AssetLookup& assets);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows the window centred and loads the application page.
  void show();
  void hide();
  // Unminimizes and focuses the window without making a hidden one visible.
  void focus_existing();

  void toggle_devtools() override;
  std::optional<std::string> open_uri(const std::string& url) override;

  AppRuntime& runtime() { return runtime_; }
  const assets::AssetLookup& assets() const { return assets_; }
  WebKitWebView* web_view() const { return web_view_; }
  void mark_devtools_closed() { devtools_open_ = false; }
  // Whether the page may be loaded again after its process died at `now_ms`
  // (a monotonic clock): a few times a minute at most.
  bool allow_page_restart(std::int64_t now_ms);

 private:
  AppRuntime& runtime_;
  const assets::AssetLookup& assets_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  bool devtools_open_ = false;
  std::deque<std::int64_t> page_restarts_ms_;
};

}  // namespace vellumor::desktop
