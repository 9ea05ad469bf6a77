#pragma once

#include <exception>
#include <string>

// What a failed start tells the author. The desktop program shows the last
// line the backend left, so the cause is named in words it can show: a data
// folder that is read-only ("只读") or a damaged database file ("数据库文件已损坏").
namespace vellumor::interfaces {

// "启动失败：<cause>（<path>）：<error>", or "启动失败：<error>" when the
// cause is neither of the two.
std::string describe_start_failure(const std::exception& error);

// Logs the description as critical: to standard error and, once logging is
// set up, to the log file as well.
void report_start_failure(const std::exception& error);

}  // namespace vellumor::interfaces
