#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The nine commands the page may call through the bridge. Each takes a JSON
// object of arguments and answers a JSON value, or an error text.
namespace vellumor::desktop {

struct ManagedState;

// Window operations the commands need; the program implements them with GTK.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  // Opens or closes the developer tools of the window "main", if it exists.
  virtual void toggle_devtools() = 0;
  // Hands `url` to the default browser. Returns the error text on failure.
  virtual std::optional<std::string> open_uri(const std::string& url) = 0;
};

struct CommandAnswer {
  bool ok = true;
  nlohmann::ordered_json value;  // the result, or a string holding the error text
};

// The text the page receives: the JSON result, or the error text. File names
// on this system need not be UTF-8; bytes that are not are replaced (U+FFFD)
// instead of failing the answer.
std::string answer_text(const CommandAnswer& answer);

// True for the commands that must run on the main (window) thread; the
// others may block on the manager lock and belong on a worker thread.
bool runs_on_main_thread(std::string_view command);

// Runs `command`. Unknown names, bad arguments and a manager that is not yet
// managed are answered with an error before any command body runs.
CommandAnswer dispatch_command(std::string_view command, const nlohmann::json& args,
                               ManagedState& state, WindowOps& window);

}  // namespace vellumor::desktop
