#pragma once

#include <filesystem>

// Data files a backend started with VELLUMOR_ROOT pointing at a test's own
// root needs before it will start.

// Copies the delivered worldbuilding contract into `root`: without it the
// backend refuses to start.
inline void add_worldbuilding_contract(const std::filesystem::path& root) {
  const std::filesystem::path relative =
      std::filesystem::path("shared") / "taxonomy" / "worldbuilding_contract_cn_v1.yaml";
  std::filesystem::create_directories((root / relative).parent_path());
  std::filesystem::copy_file(std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / relative,
                             root / relative, std::filesystem::copy_options::overwrite_existing);
}
