/*
 * Converts between a frame's payload and its length-prefixed byte form, checking the size limit on
 * both sides.
 */
#include "infrastructure/runtime/channel/frame_codec.h"

#include <cassert>

namespace vellumor::runtime::frame_codec {

std::string encode(std::string_view payload) {
  assert(payload.size() <= kMaxFrameBytes && "senders never build frames this large");
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(kHeaderBytes + payload.size());
  // The most significant byte goes first: a payload of 300 bytes gets the header 00 00 01 2C.
  out.push_back(static_cast<char>((length >> 24) & 0xff));
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.append(payload);
  return out;
}

std::optional<std::uint32_t> decode_length(const unsigned char* header) {
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // A length of exactly 67108864 still passes; one more is refused.
  if (length > kMaxFrameBytes) return std::nullopt;
  return length;
}

}  // namespace vellumor::runtime::frame_codec
