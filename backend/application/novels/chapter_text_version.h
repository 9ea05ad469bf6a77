#pragma once

#include <string>
#include <string_view>

namespace vellumor::application {

// The version of a chapter's text that a client reads with the chapter and
// sends back with its save: 16 lower-case hex digits of the text's SHA-256.
// Equal texts have equal versions, so a save based on a text that another
// writer replaced by the same text is no conflict.
std::string chapter_text_version(std::string_view content);

}  // namespace vellumor::application
