/*
 * Turns a name suggested by a page into a path not yet taken in the download folder, adding a
 * counter when needed.
 */
#include "platform/downloads.h"

#include <system_error>

namespace vellumor::desktop::platform {

namespace fs = std::filesystem;

// For example "../../.bashrc" becomes "bashrc", and ".." becomes "download".
std::string safe_file_name(std::string_view suggested) {
  std::string_view base = suggested;
  if (auto cut = base.find_last_of("/\\"); cut != std::string_view::npos)
    base = base.substr(cut + 1);
  std::string name;
  for (char ch : base) {
    // The cast keeps UTF-8 bytes, which would be negative, and so dropped, where char is signed.
    if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) name += ch;
  }
  // No hidden files and no "." or "..".
  name.erase(0, name.find_first_not_of(". "));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name.empty() ? "download" : name;
}

fs::path download_dir(const std::optional<fs::path>& special_dir, const fs::path& home) {
  if (special_dir && special_dir->is_absolute()) return *special_dir;
  return home / "Downloads";
}

fs::path unused_path(const fs::path& dir, const std::string& name) {
  std::error_code error;
  fs::path candidate = dir / name;
  if (!fs::exists(candidate, error)) return candidate;
  // Only the last extension is split off: a taken "a.tar.gz" becomes "a.tar (1).gz".
  const fs::path file(name);
  const std::string stem = file.stem().string();
  const std::string extension = file.extension().string();
  for (int index = 1;; ++index) {
    candidate = dir / (stem + " (" + std::to_string(index) + ")" + extension);
    if (!fs::exists(candidate, error)) return candidate;
  }
}

}  // namespace vellumor::desktop::platform
