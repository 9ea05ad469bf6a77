/*
 * Hashes a chapter's text and keeps the first 64 bits as its version.
 */
#include "application/novels/chapter_text_version.h"

#include "common/ids/ids.h"

namespace vellumor::application {

std::string chapter_text_version(std::string_view content) {
  return ids::sha256_hex(content).substr(0, 16);
}

}  // namespace vellumor::application
