/*
 * Stands in for the application in tests: path queries return whatever the public fields hold, and
 * exit requests are recorded instead of ending the process.
 */
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "backend/app_handle.h"

// An application whose folders are whatever the test says.
class FakeApp : public vellumor::desktop::AppHandle {
 public:
  std::optional<std::filesystem::path> resources;
  std::optional<std::filesystem::path> executable;
  std::filesystem::path data_home;
  std::atomic<int> exit_requests{0};
  std::atomic<int> last_exit_code{-1};

  std::optional<std::filesystem::path> resource_dir() const override { return resources; }
  std::optional<std::filesystem::path> executable_path() const override { return executable; }
  std::variant<std::filesystem::path, std::string> app_data_dir() const override {
    return data_home;
  }
  void request_exit(int code) override {
    // The code is stored before the count rises, so a thread that sees the new count also sees its
    // code.
    last_exit_code = code;
    ++exit_requests;
  }
};
