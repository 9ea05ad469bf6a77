#pragma once

#include <string>
#include <string_view>

// Fixed text patterns that read a character's inner life from the author's
// description, without a model. A clause is a run of characters other than
// "，。！？；" and line breaks; no pattern reaches across a clause. Each
// function answers its leftmost match (trimmed), or "" when none matches.
//
// The patterns are compiled once per process. Every function runs in time
// linear in the description, whatever it holds (a 20,000-character text
// without punctuation included): the "fewest characters up to a word" rules
// are searched clause by clause instead of by a backtracking pattern.
//
// Thread safety: any thread.
namespace vellumor::application::psyche {

// 坚信…, 绝不…, 只有…才, 底线是…, tried in that order.
std::string extract_core_belief(std::string_view description);
// 为了… (2–40), 以…为…, 守护… (2–40).
std::string extract_core_motivation(std::string_view description);
// "需要面对并修正：" + (却被…反噬 | 背负… | 害怕…); "" when none matches.
std::string extract_inner_lack(std::string_view description);
// Every match of 绝不…, then of 底线是…, then of 绝不会|绝不|从不…, in text
// order per rule; the first 3 joined by "、". Repeats are kept, so a clause
// starting with 绝不 counts twice.
std::string extract_taboo(std::string_view description);
// "口头禅：" + tic when there is a tic; else the temperament tag and the
// speech-amount tag found, joined by "、".
std::string derive_voice_tag(std::string_view description, std::string_view verbal_tic);
// 曾被…背叛 (fewest), 失去… (2–15), 阴影是…, 害怕…; else
// "当前心理状态异常：" + mental state for a state other than NORMAL/正常/"".
// An empty description gives "".
std::string extract_wound(std::string_view description, std::string_view mental_state);
// The first role word at the leftmost position of the description (主角,
// 反派, 师父, …); "" when none occurs.
std::string role_from_description(std::string_view description);

}  // namespace vellumor::application::psyche
