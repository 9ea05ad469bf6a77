#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::application::chapter_craft {

inline constexpr char kDirectorContractHeader[] =
    "━━━ 本拍唯一任务（优先于背景设定；只交付下面这一拍的变化，禁止复述世界观）━━━";

// The beat's writing contract, or empty when the beat states none: the
// header, then one line per present value of "visible_action" (必须写出的可见
// 行为), "conflict" (冲突/阻碍), "delta" (本拍局面变化), "handoff_to_next"
// (交给下一拍), then "必须包含：" and "不得违背：" with the must lists joined
// by "；". `beat` is a beat map; a missing field counts as empty.
std::string build_director_contract(const nlohmann::ordered_json& beat);

}  // namespace vellumor::application::chapter_craft
