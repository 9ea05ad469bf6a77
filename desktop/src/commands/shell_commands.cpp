/*
 * Turns a command name and its JSON arguments into a CommandAnswer, and that answer into the text
 * the page receives. Window commands are handled first and need no manager; other names must be on
 * a fixed list and need a manager that already exists. Apart from the restart, those run with
 * manager_mu held from the null check until the answer is built, so a long extraction keeps other
 * users of that lock waiting. The installation helpers take the manager by reference and depend on
 * their caller holding the lock.
 */
#include "commands/shell_commands.h"

#include <fmt/format.h>

#include "backend/app_handle.h"
#include "backend/backend_discovery.h"
#include "backend/backend_lifecycle.h"
#include "backend/backend_manager.h"
#include "backend/bundle_archive.h"

namespace vellumor::desktop {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

CommandAnswer failure(std::string text) {
  return CommandAnswer{false, ordered_json(std::move(text))};
}
CommandAnswer success(ordered_json value) { return CommandAnswer{true, std::move(value)}; }

// Whether the path leads to something, links followed.
bool target_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Tries an existing build first, then unpacking the archive, then reports that installation is
// still needed. An extraction error is not passed on: it gives the same needs_install answer as a
// missing archive, with ok still true.
CommandAnswer run_installation(BackendManager& manager) {
  auto resources = manager.app().resource_dir();
  if (auto found = find_backend_build(manager.project_root(), resources)) {
    return success({{"needs_install", false},
                    {"python_available", true},
                    {"embedded_extracted", true},
                    {"python_path", found->string()}});
  }
  BundlePaths paths = bundle_paths(manager.project_root(), resources);
  // extract_bundle_zip returns nullopt on success, so the negation means the files were unpacked.
  if (paths.archive && target_exists(*paths.archive) &&
      !extract_bundle_zip(*paths.archive, paths.provisioned_program)) {
    // The path stays null because the build is not searched for again after unpacking.
    return success({{"needs_install", false},
                    {"python_available", true},
                    {"embedded_extracted", true},
                    {"python_path", nullptr}});
  }
  return success({{"needs_install", true},
                  {"python_available", false},
                  {"embedded_extracted", false},
                  {"python_path", nullptr}});
}

CommandAnswer check_environment(BackendManager& manager) {
  auto resources = manager.app().resource_dir();
  bool available = find_backend_build(manager.project_root(), resources).has_value();
  BundlePaths paths = bundle_paths(manager.project_root(), resources);
  // The test of paths.archive guards both dereferences, so bundle_paths has to set
  // resource_copy_folder whenever it sets archive.
  bool embedded = paths.archive &&
                  (target_exists(*paths.archive) || target_exists(*paths.resource_copy_folder));
  return success({{"python_available", available},
                  {"has_embedded_python", embedded},
                  {"project_root", manager.project_root().string()}});
}

// Unlike run_installation, this unpacks even when a build is already present, and it hands the
// extraction error to the page.
CommandAnswer extract_embedded(BackendManager& manager) {
  auto resources = manager.app().resource_dir();
  if (!resources) return failure("无法访问资源目录");
  BundlePaths paths = bundle_paths(manager.project_root(), resources);
  if (!target_exists(*paths.archive)) return failure("未找到内嵌后端 zip 文件");
  if (auto error = extract_bundle_zip(*paths.archive, paths.provisioned_program))
    return failure(*error);
  return success(true);
}

}  // namespace

std::string answer_text(const CommandAnswer& answer) {
  std::string text = answer.value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  if (answer.ok || !answer.value.is_string()) return text;
  // Parsing the dumped string strips the quotes and escapes but keeps the replaced bytes: the
  // error a"b is dumped as "a\"b" and comes back as a"b. A successful string, such as the token,
  // keeps its JSON quotes.
  return ordered_json::parse(text).get<std::string>();
}

// Must match the branches that dispatch_command handles before it takes the manager lock.
bool runs_on_main_thread(std::string_view command) {
  return command == "toggle_devtools" || command == "open_in_browser";
}

CommandAnswer dispatch_command(std::string_view command, const nlohmann::json& args,
                               ManagedState& state, WindowOps& window) {
  if (command == "toggle_devtools") {
    window.toggle_devtools();
    return success(nullptr);
  }
  if (command == "open_in_browser") {
    // The order matters: indexing a const JSON object with a missing key is undefined, so contains
    // runs before args["url"].
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
      return failure("invalid args `url` for command `open_in_browser`: expected a string");
    }
    const std::string url = args["url"].get<std::string>();
    // Only web addresses: a page must not make the shell open local files
    // or hand arbitrary URI schemes to their registered programs.
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
      return failure(fmt::format("打开浏览器失败: {}", "只能打开 http 或 https 地址"));
    }
    if (auto error = window.open_uri(url)) {
      return failure(fmt::format("打开浏览器失败: {}", *error));
    }
    return success(nullptr);
  }
  static constexpr std::string_view kManagerCommands[] = {
      "get_backend_port", "get_backend_token", "get_backend_status",     "restart_backend",
      "run_installation", "check_environment", "extract_embedded_python"};
  bool known = false;
  for (std::string_view name : kManagerCommands) known = known || name == command;
  if (!known) return failure(fmt::format("command {} not found", command));

  if (command == "restart_backend") {
    {
      // Held for the null check only and released before the restart, which receives the whole
      // state instead of a locked manager.
      std::lock_guard lock(state.manager_mu);
      if (!state.manager)
        return failure("state not managed for field `manager` on command `restart_backend`");
    }
    auto restarted = restart_backend_sequence(state);
    if (auto* error = std::get_if<std::string>(&restarted)) return failure(*error);
    return success(std::get<std::uint16_t>(restarted));
  }

  std::lock_guard lock(state.manager_mu);
  if (!state.manager) {
    return failure(fmt::format("state not managed for field `manager` on command `{}`", command));
  }
  BackendManager& manager = *state.manager;
  if (command == "get_backend_port") return success(manager.port());
  if (command == "get_backend_token") return success(manager.api_token());
  if (command == "get_backend_status") {
    bool running = manager.is_running();
    return success({{"running", running}, {"port", manager.port()}});
  }
  if (command == "run_installation") return run_installation(manager);
  if (command == "check_environment") return check_environment(manager);
  // Only extract_embedded_python can get here. A name added to kManagerCommands without its own
  // branch above would start an extraction.
  return extract_embedded(manager);
}

}  // namespace vellumor::desktop
