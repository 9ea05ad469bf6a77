/*
 * Parses a dotenv file and writes its pairs straight into the process environment as it reads.
 * Both loaders share one parser: load_env replaces existing variables and throws on invalid UTF-8,
 * while load_env_without_override keeps them and quietly stops at the bad line.
 */
#include "infrastructure/config/dotenv.h"

#include <fstream>
#include <stdexcept>
#include <string>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/config/env.h"
#include "infrastructure/config/paths.h"

namespace vellumor::config {

namespace fs = std::filesystem;

namespace {

// Applies one file line by line. Returns false at the first line that is not
// UTF-8 (the lines before it stay applied).
bool apply_lines(const fs::path& path, bool override_existing) {
  std::ifstream in(path, std::ios::binary);
  std::string raw;
  while (std::getline(in, raw)) {
    if (!text::is_valid_utf8(raw)) return false;
    std::string line = text::strip(raw);
    if (line.empty() || line.front() == '#') continue;
    // Only the first "=" splits, so "A=b=c # d" stores "b=c" under A.
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = text::strip(line.substr(0, equals));
    std::string value = text::strip(line.substr(equals + 1));
    if (auto hash = value.find('#'); hash != std::string::npos)
      value = text::strip(value.substr(0, hash));
    // setenv rejects an empty name, so a line such as "=x" is dropped.
    if (key.empty()) continue;
    if (override_existing) {
      env::set(key, value);
    } else {
      env::set_default(key, value);
    }
  }
  return true;
}

}  // namespace

std::optional<fs::path> load_env(std::optional<fs::path> path) {
  fs::path file = path ? *path : paths::backend_root() / ".env";
  // The error_code overload reports a failed lookup without throwing, so an unreachable path
  // counts as no file.
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  if (!apply_lines(file, /*override_existing=*/true)) {
    throw std::runtime_error("'utf-8' codec can't decode " + file.string());
  }
  return file;
}

void load_env_without_override(const fs::path& path) {
  std::error_code error;
  if (fs::is_regular_file(path, error)) apply_lines(path, /*override_existing=*/false);
}

}  // namespace vellumor::config
