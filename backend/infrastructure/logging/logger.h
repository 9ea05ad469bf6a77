#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

// Named loggers. Every module logs through `get_logger("<dotted.module.name>")`;
// all loggers share the sinks that `setup_logging` installs (console, rotating
// file, log ring), so a logger obtained before set-up follows it afterwards.
//
// Use the VLOG_* macros: they record the caller's file and line, which the file
// format shows. Messages use fmt syntax: VLOG_INFO(log, "[{}] 已保存", novel_id).
namespace vellumor::logging {

std::shared_ptr<spdlog::logger> get_logger(std::string_view name);

}  // namespace vellumor::logging

#define VLOG_AT(logger, level, ...) \
  (logger)->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, __VA_ARGS__)
#define VLOG_DEBUG(logger, ...) VLOG_AT(logger, spdlog::level::debug, __VA_ARGS__)
#define VLOG_INFO(logger, ...) VLOG_AT(logger, spdlog::level::info, __VA_ARGS__)
#define VLOG_WARN(logger, ...) VLOG_AT(logger, spdlog::level::warn, __VA_ARGS__)
#define VLOG_ERROR(logger, ...) VLOG_AT(logger, spdlog::level::err, __VA_ARGS__)
#define VLOG_CRITICAL(logger, ...) VLOG_AT(logger, spdlog::level::critical, __VA_ARGS__)
