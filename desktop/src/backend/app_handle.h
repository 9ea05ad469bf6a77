#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace vellumor::desktop {

// What the backend manager and the commands need of the running application:
// its folders and a way to end it. The program's implementation lives with
// the window; tests supply temp folders. Callable from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The resource folder (the folder of the executable), if it resolves.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // The executable with links resolved, if it can be read.
  virtual std::optional<std::filesystem::path> executable_path() const = 0;
  // The per-user application data folder, or the error text.
  virtual std::variant<std::filesystem::path, std::string> app_data_dir() const = 0;
  // Asks the event loop to end the program with `code`.
  virtual void request_exit(int code) = 0;
};

}  // namespace vellumor::desktop
