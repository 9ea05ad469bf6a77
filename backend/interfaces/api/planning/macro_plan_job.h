#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::interfaces {

// Precise macro planning in the background: resets the book's progress and
// result records, then plans on the process's task pool with the request's
// `target_chapters` and grid (`structure`). The plan lands in the result
// record; a failure there and in the progress record ("failed",
// "结构规划生成失败: " + the error). Throws HttpError 500 "生成宏观规划失败: …"
// when the job cannot be scheduled.
void start_macro_plan_job(const std::string& novel_id, const nlohmann::ordered_json& request);

}  // namespace vellumor::interfaces
