#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The byte form of one frame on a stream: a 4-byte big-endian length, then that
// many bytes of UTF-8 JSON. See FRAMES.md.
namespace vellumor::runtime::frame_codec {

inline constexpr std::size_t kHeaderBytes = 4;
// Larger lengths mean a damaged stream (a chapter payload is well below this).
inline constexpr std::uint32_t kMaxFrameBytes = 64u * 1024u * 1024u;

// Header plus payload. REQUIRES: payload.size() <= kMaxFrameBytes.
std::string encode(std::string_view payload);

// Length announced by a header; nullopt when it exceeds kMaxFrameBytes.
std::optional<std::uint32_t> decode_length(const unsigned char* header);

}  // namespace vellumor::runtime::frame_codec
