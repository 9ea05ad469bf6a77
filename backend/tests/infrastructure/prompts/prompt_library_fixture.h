#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "support/temp_dir.h"

// A real database file and a package folder in a temp folder, with a manager
// over both. Helpers write package nodes and count rows.
class PromptLibraryTest : public ::testing::Test {
 protected:
  using Json = nlohmann::json;
  using OrderedJson = nlohmann::ordered_json;

  void SetUp() override {
    db_ = std::make_unique<vellumor::persistence::DatabaseConnection>(db_path(), asset_dir());
    manager_ = new_manager();
  }

  static std::filesystem::path asset_dir() {
    return std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" /
           "persistence" / "database";
  }
  std::string db_path() const { return (dir_ / "data" / "vellumor.db").string(); }
  std::filesystem::path package_dir() const { return dir_ / "packages"; }

  // A fresh manager over the same database and packages: a new process.
  std::unique_ptr<vellumor::infrastructure::prompts::PromptManager> new_manager() {
    return std::make_unique<vellumor::infrastructure::prompts::PromptManager>(db_.get(),
                                                                              package_dir());
  }

  void write_bundle_version(const std::string& version) {
    dir_.write("packages/bundle_meta.yaml",
               "version: \"" + version + "\"\nname: \"测试包\"\nauthor: \"测试\"\n");
  }

  // One node folder; `meta` is the package.yaml text.
  void write_node(const std::string& folder, const std::string& meta, const std::string& system,
                  const std::string& user) {
    dir_.write("packages/nodes/" + folder + "/package.yaml", meta);
    dir_.write("packages/nodes/" + folder + "/system.md", system);
    dir_.write("packages/nodes/" + folder + "/user.md", user);
  }

  long long count(const std::string& sql, const Json& params = Json::array()) {
    auto row = db_->fetch_one(sql, params);
    return row ? row->begin()->get<long long>() : -1;
  }

  // "1,2,3": the node's version numbers, lowest first.
  std::string version_numbers(const std::string& node_id) {
    std::string numbers;
    for (const auto& row :
         db_->fetch_all("SELECT version_number FROM prompt_versions WHERE node_id = ? "
                        "ORDER BY version_number",
                        Json::array({node_id}))) {
      numbers += (numbers.empty() ? "" : ",") + std::to_string(row["version_number"].get<int>());
    }
    return numbers;
  }

  TempDir dir_;
  std::unique_ptr<vellumor::persistence::DatabaseConnection> db_;
  std::unique_ptr<vellumor::infrastructure::prompts::PromptManager> manager_;
};
