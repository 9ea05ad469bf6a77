#include "lib/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "assets/asset_lookup.h"
#include "common/app_identity.h"
#include "lib/app_runtime.h"
#include "platform/downloads.h"
#include "platform/log.h"
#include "platform/navigation_policy.h"
#include "platform/window_size.h"

namespace vellumor::desktop {

extern const std::string_view kBridgeScript;

namespace {

constexpr const char* kScheme = "vellumor";
constexpr const char* kTitle = "Vellumor - AI 小说创作平台";

// Pages load only their own files; they talk to the loopback backend and
// nothing else, and nothing from public hosts runs here. Inline styles stay
// allowed: the UI toolkit injects its styles at run time.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: http://127.0.0.1:*; font-src 'self' data:; "
    "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*; "
    "object-src 'none'; base-uri 'self'; frame-ancestors 'none'";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string app_prefix() { return std::string(kDesktopOrigin) + "/"; }

bool is_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && starts_with(uri, app_prefix());
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* window = static_cast<MainWindow*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<assets::AssetResponse> asset;
  if (uri != nullptr && starts_with(uri, app_prefix())) {
    asset = window->assets().serve(webkit_uri_scheme_request_get_path(request));
  }
  if (!asset) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri != nullptr ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Type", asset->media_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Answers a page's command (main thread). The answer is handed to the page as
// a call to its bridge, written as script text: no script value is made on
// this side. Values made here live in a script context the web view lends and
// later tears down on a timer of its own, and that teardown read the freed
// strings of an answer: the page's own engine is the one place the answer's
// text may live. A page that navigated meanwhile no longer knows the call and
// drops the answer.
void answer(MainWindow& window, std::int64_t call_id, const CommandAnswer& result) {
  if (!is_app_page(window.web_view())) return;
  // Escaped to ASCII so that no character of the answer can end the literal.
  const std::string text =
      nlohmann::json(answer_text(result))
          .dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
  const std::string script = "window.__vellumorShellAnswer && window.__vellumorShellAnswer(" +
                             std::to_string(call_id) + ", " + (result.ok ? "true" : "false") +
                             ", " + text + "); void 0";
  webkit_web_view_evaluate_javascript(window.web_view(), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void on_command(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* window = static_cast<MainWindow*>(data);
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  // Only the app's own pages reach the commands; another page gets no answer.
  if (!is_app_page(window->web_view()) || !jsc_value_is_string(message)) {
    log::warn(log::kAppTarget, "已拒绝非应用页面的命令");
    return;
  }
  char* raw = jsc_value_to_string(message);
  nlohmann::json request = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  g_free(raw);
  if (!request.is_object() || !request.contains("id") || !request["id"].is_number_integer()) {
    log::warn(log::kAppTarget, "已忽略无编号的命令消息");
    return;
  }
  const auto call_id = request["id"].get<std::int64_t>();
  if (!request.contains("command") || !request["command"].is_string()) {
    answer(*window, call_id, CommandAnswer{false, "malformed command message"});
    return;
  }
  std::string command = request["command"].get<std::string>();
  nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
  if (runs_on_main_thread(command)) {
    answer(*window, call_id, dispatch_command(command, args, window->runtime().state(), *window));
    return;
  }
  // Commands that wait for the manager lock run off the main thread so the
  // window never blocks on a start, a restart or the shutdown.
  spawn_detached([window, call_id, command, args] {
    struct Pending {
      MainWindow* window;
      std::int64_t call_id;
      CommandAnswer result;
    };
    auto* pending = new Pending{
        window, call_id, dispatch_command(command, args, window->runtime().state(), *window)};
    g_idle_add(
        [](gpointer owned) -> gboolean {
          auto* item = static_cast<Pending*>(owned);
          answer(*item->window, item->call_id, item->result);
          delete item;
          return G_SOURCE_REMOVE;
        },
        pending);
  });
}

void on_open_link(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* window = static_cast<MainWindow*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!is_app_page(window->web_view()) || !jsc_value_is_string(value)) return;
  char* url = jsc_value_to_string(value);
  std::string text(url);
  g_free(url);
  if (starts_with(text, "http://") || starts_with(text, "https://") ||
      starts_with(text, "mailto:") || starts_with(text, "tel:")) {
    if (auto error = window->open_uri(text)) log::warn(log::kAppTarget, "打开链接失败: {}", *error);
  }
}

// Files the app page makes are downloads; web addresses the author follows
// open in the system's browser; everything else is refused.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* window = static_cast<MainWindow*>(data);
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string prefix = app_prefix();
  platform::NavigationRequest request;
  request.uri = raw != nullptr ? raw : "";
  request.app_prefix = prefix;
  request.from_app_page = is_app_page(view);
  request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  request.user_gesture = webkit_navigation_action_is_user_gesture(action);
  switch (platform::decide_navigation(request)) {
    case platform::NavigationVerdict::kLoad:
      return FALSE;
    case platform::NavigationVerdict::kDownload:
      webkit_policy_decision_download(decision);
      return TRUE;
    case platform::NavigationVerdict::kOpenExternal:
      if (auto error = window->open_uri(std::string(request.uri)))
        log::warn(log::kAppTarget, "打开链接失败: {}", *error);
      break;
    case platform::NavigationVerdict::kRefuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Tells the page where a download went (or why it failed); the page shows it as a notice.
void notify_download(WebKitWebView* view, const nlohmann::json& notice) {
  if (!is_app_page(view)) return;
  const std::string script =
      "window.dispatchEvent(new CustomEvent('vellumor:shell:download', { detail: " +
      notice.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " }))";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

std::filesystem::path download_folder() {
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return platform::download_dir(
      special != nullptr ? std::optional<std::filesystem::path>(special) : std::nullopt,
      g_get_home_dir());
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  const std::filesystem::path folder = download_folder();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::filesystem::path target = platform::unused_path(
      folder, platform::safe_file_name(suggested != nullptr ? suggested : ""));
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
  log::info(log::kAppTarget, "⬇️ 下载保存到: {}", target.string());
  return TRUE;
}

void on_download_finished(WebKitDownload* download, gpointer) {
  // A failed download also ends with "finished"; its own handler already told the page.
  if (g_object_get_data(G_OBJECT(download), "vellumor-failed") != nullptr) return;
  const char* destination = webkit_download_get_destination(download);
  gchar* path =
      destination != nullptr ? g_filename_from_uri(destination, nullptr, nullptr) : nullptr;
  notify_download(webkit_download_get_web_view(download),
                  {{"ok", true},
                   {"path", path != nullptr ? path : (destination != nullptr ? destination : "")}});
  g_free(path);
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  g_object_set_data(G_OBJECT(download), "vellumor-failed", GINT_TO_POINTER(1));
  const std::string text = error != nullptr ? error->message : "unknown error";
  log::warn(log::kAppTarget, "下载失败: {}", text);
  notify_download(webkit_download_get_web_view(download), {{"ok", false}, {"error", text}});
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* window = static_cast<MainWindow*>(data);
  // Only downloads of the app page's own making.
  if (webkit_download_get_web_view(download) != window->web_view() ||
      !is_app_page(window->web_view())) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

// A page process that dies leaves the author a blank window: the log says
// why and the page loads again. A page that dies over and over (on load,
// say) is given up on after a few tries instead of looping.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* window = static_cast<MainWindow*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "内存超限"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? "被程序终止"
                                                                       : "崩溃";
  if (!window->allow_page_restart(g_get_monotonic_time() / 1000)) {
    log::warn(log::kAppTarget, "页面进程意外退出（{}），短时间内已多次重启，不再重新加载", why);
    return;
  }
  log::warn(log::kAppTarget, "页面进程意外退出（{}），正在重新加载页面", why);
  webkit_web_view_load_uri(view, app_prefix().c_str());
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  log::warn(log::kAppTarget, "页面加载失败: {} ({})", uri != nullptr ? uri : "",
            error != nullptr ? error->message : "unknown error");
  return FALSE;
}

// Scenario tests drive the page through a script file named by this variable;
// nothing else reads it.
void add_scenario_script(WebKitUserContentManager* content) {
  const char* path = std::getenv("VELLUMOR_DESKTOP_SCENARIO_SCRIPT");
  if (path == nullptr || *path == '\0') return;
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  log::warn(log::kAppTarget, "场景脚本已注入: {}", path);
  WebKitUserScript* script =
      webkit_user_script_new(text.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The designed size, or the monitor's work area when that is smaller.
platform::WindowSize first_window_size() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  GdkRectangle area{};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return platform::initial_window_size(area.width, area.height);
}

// The window's icon: the page's own icon from the table, at 32 × 32.
void set_window_icon(GtkWindow* window, const assets::AssetLookup& assets) {
  auto icon = assets.serve("/favicon.png");
  if (!icon || icon->key != "/favicon.png") return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->body.data()),
                              icon->body.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) {
      GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
      gtk_window_set_icon(window, small);
      g_object_unref(small);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<MainWindow*>(data);
  handle_close_request(window->runtime(), *window);
  return TRUE;
}

}  // namespace

MainWindow::MainWindow(AppRuntime& runtime, const assets::AssetLookup& assets)
    : runtime_(runtime), assets_(assets) {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, this, nullptr);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::vellumorIpc", G_CALLBACK(on_command), this);
  webkit_user_content_manager_register_script_message_handler(content, "vellumorIpc");
  g_signal_connect(content, "script-message-received::vellumorOpen", G_CALLBACK(on_open_link),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, "vellumorOpen");
  std::string bridge(kBridgeScript);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  add_scenario_script(content);

  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  // Page console messages reach standard output (discarded unless a developer
  // runs the program by hand): the first place to look at a blank window.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   this);
  g_signal_connect(web_view_, "load-failed", G_CALLBACK(on_load_failed), this);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(web_view_);
  g_signal_connect(inspector, "closed", G_CALLBACK(+[](WebKitWebInspector*, gpointer data) {
                     static_cast<MainWindow*>(data)->mark_devtools_closed();
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, "main");
  gtk_window_set_title(GTK_WINDOW(window_), kTitle);
  const platform::WindowSize size = first_window_size();
  gtk_window_set_default_size(GTK_WINDOW(window_), size.width, size.height);
  GdkGeometry limits{};
  limits.min_width = platform::kMinimumWindowSize.width;
  limits.min_height = platform::kMinimumWindowSize.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  set_window_icon(GTK_WINDOW(window_), assets_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
}

void MainWindow::show() {
  // The app root, not "/index.html": the asset table answers the application
  // page for it, and the page's router maps only real routes ("/" is the
  // home view) — under "/index.html" it would render nothing.
  webkit_web_view_load_uri(web_view_, app_prefix().c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::hide() { gtk_widget_hide(window_); }

bool MainWindow::allow_page_restart(std::int64_t now_ms) {
  constexpr std::int64_t kWindowMs = 60000;
  constexpr std::size_t kMostRestarts = 3;
  while (!page_restarts_ms_.empty() && now_ms - page_restarts_ms_.front() > kWindowMs)
    page_restarts_ms_.pop_front();
  if (page_restarts_ms_.size() >= kMostRestarts) return false;
  page_restarts_ms_.push_back(now_ms);
  return true;
}

void MainWindow::focus_existing() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  if (!gtk_widget_get_visible(window_)) return;
  if (GdkWindow* surface = gtk_widget_get_window(window_))
    gdk_window_focus(surface, GDK_CURRENT_TIME);
}

void MainWindow::toggle_devtools() {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(web_view_);
  if (devtools_open_) {
    webkit_web_inspector_close(inspector);
    devtools_open_ = false;
  } else {
    webkit_web_inspector_show(inspector);
    devtools_open_ = true;
  }
}

std::optional<std::string> MainWindow::open_uri(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace vellumor::desktop
