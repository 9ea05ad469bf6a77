#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The rule for a novel id chosen by a client. The id later names folders and
// files (chapter drafts, snapshots) and vector collections, so it must be a
// plain name: never a path, never a control character.
namespace vellumor::application {

inline constexpr std::size_t kMaxNovelIdLength = 128;  // code points

inline constexpr const char* kNovelIdEmpty =
    "书的编号为空：请求没有指明是哪本书，请从书库重新打开这本书后再试";
inline constexpr const char* kNovelIdTooLong =
    "书的编号过长（最多 128 个字），请换一个短一些的编号";
inline constexpr const char* kNovelIdUnsafe =
    "Novel ID must not be '.' or contain '/', '\\', '..', NUL or control characters";

// Why `novel_id` cannot name a new novel, or nullopt when it can. Blank ids,
// ids longer than 128 code points, and ids holding "/", "\", "..", NUL or any
// other control character (C0, DEL, C1) are refused.
std::optional<std::string> new_novel_id_problem(std::string_view novel_id);

}  // namespace vellumor::application
