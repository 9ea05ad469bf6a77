/*
 * Reads just enough of a CFF font table to list the CID of each glyph. It steps over the header
 * and the name INDEX to the first Top DICT, takes from it the places of the charset and the
 * CharStrings, counts the glyphs in the latter and expands the former into one CID per glyph.
 * Reads go through a bounds-checked cursor, and malformed data ends in one shared exception.
 */
#include "infrastructure/export/cff_charset.h"

#include <stdexcept>

namespace vellumor::exporting {

namespace {

[[noreturn]] void cff_malformed() { throw std::runtime_error("字体的 CFF 表已损坏"); }

// A forward cursor over the table. The wider reads are built on byte(), whose check against the
// end therefore covers them too, even when the start position already lies past the end.
class CffReader {
 public:
  CffReader(std::string_view bytes, std::size_t at) : bytes_(bytes), at_(at) {}

  std::size_t at() const { return at_; }
  unsigned byte() {
    if (at_ >= bytes_.size()) cff_malformed();
    return static_cast<unsigned char>(bytes_[at_++]);
  }
  unsigned card16() { return (byte() << 8) | byte(); }
  // Reads `size` bytes, highest first: 01 2C gives 300.
  unsigned offset(unsigned size) {
    unsigned value = 0;
    for (unsigned i = 0; i < size; ++i) value = (value << 8) | byte();
    return value;
  }

 private:
  std::string_view bytes_;
  std::size_t at_;
};

// An INDEX at `at`: its entries' bounds in `cff`, and where it ends.
struct CffIndex {
  std::vector<std::string_view> entries;
  std::size_t end = 0;
};

// The entries are views into `cff`, not copies, so they live as long as the caller's bytes.
CffIndex read_cff_index(std::string_view cff, std::size_t at) {
  CffReader reader(cff, at);
  CffIndex index;
  const unsigned count = reader.card16();
  // An empty INDEX is its count alone, with no offset size, offsets or data after it.
  if (count == 0) {
    index.end = reader.at();
    return index;
  }
  const unsigned size = reader.byte();
  if (size < 1 || size > 4) cff_malformed();
  std::vector<unsigned> offsets(count + 1);
  for (auto& offset : offsets) offset = reader.offset(size);
  // With the base one byte before the data, offset 1 lands on the first data byte.
  const std::size_t data = reader.at() - 1;  // offsets count from 1
  for (unsigned i = 0; i < count; ++i) {
    // Offsets must not decrease or pass the end of the table. The last pass also checks
    // offsets[count], which sets `end`.
    if (offsets[i] < 1 || offsets[i] > offsets[i + 1] || data + offsets[i + 1] > cff.size())
      cff_malformed();
    index.entries.push_back(cff.substr(data + offsets[i], offsets[i + 1] - offsets[i]));
  }
  index.end = data + offsets[count];
  return index;
}

// The Top DICT's entries this reader needs.
struct CffTopDict {
  bool cid_keyed = false;  // it has a ROS operator
  long charset = 0;
  long char_strings = -1;
};

// In a DICT the operands come before their operator, so numbers are gathered until an operator
// uses and clears them. Absent entries keep the defaults of CffTopDict.
CffTopDict read_top_dict(std::string_view dict) {
  CffTopDict top;
  std::vector<long> operands;
  CffReader reader(dict, 0);
  while (reader.at() < dict.size()) {
    const unsigned b0 = reader.byte();
    if (b0 >= 32 && b0 <= 246) {
      operands.push_back(static_cast<long>(b0) - 139);
    } else if (b0 >= 247 && b0 <= 250) {
      // The two-byte forms continue where the one-byte range of -107 to 107 stops: 247 0 gives 108
      // and 250 255 gives 1131; below, 251 0 gives -108 and 254 255 gives -1131.
      operands.push_back((static_cast<long>(b0) - 247) * 256 + reader.byte() + 108);
    } else if (b0 >= 251 && b0 <= 254) {
      operands.push_back(-(static_cast<long>(b0) - 251) * 256 - reader.byte() - 108);
    } else if (b0 == 28) {
      operands.push_back(static_cast<std::int16_t>(reader.card16()));
    } else if (b0 == 29) {
      operands.push_back(static_cast<std::int32_t>(reader.offset(4)));
    } else if (b0 == 30) {
      // A real number, in nibbles up to one of 0xF; no offset is real.
      unsigned nibbles = 0;
      do nibbles = reader.byte();
      while ((nibbles & 0x0F) != 0x0F && (nibbles & 0xF0) != 0xF0);
      // A placeholder keeps the operand in the list without decoding it.
      operands.push_back(0);
    } else {
      // Byte 12 introduces a two-byte operator, kept apart by adding 1200: 12 30 becomes 1230,
      // which is ROS. Operator 15 is the charset and 17 the CharStrings.
      const unsigned op = b0 == 12 ? 1200 + reader.byte() : b0;
      if (op == 1230) top.cid_keyed = true;
      if (op == 15 && !operands.empty()) top.charset = operands.back();
      if (op == 17 && !operands.empty()) top.char_strings = operands.back();
      operands.clear();
    }
  }
  return top;
}

}  // namespace

std::optional<std::vector<std::uint16_t>> cff_glyph_cids(std::string_view cff) {
  CffReader header(cff, 2);
  // The third header byte is the header's size, and the name INDEX starts right after the header.
  const std::size_t names_at = header.byte();
  const CffIndex names = read_cff_index(cff, names_at);
  const CffIndex top_dicts = read_cff_index(cff, names.end);
  if (top_dicts.entries.empty()) cff_malformed();
  const CffTopDict top = read_top_dict(top_dicts.entries.front());
  if (!top.cid_keyed) return std::nullopt;
  if (top.char_strings <= 0 || static_cast<std::size_t>(top.char_strings) >= cff.size())
    cff_malformed();
  // The CharStrings INDEX has one entry per glyph, so its leading count is the number of glyphs.
  const std::size_t glyphs = CffReader(cff, static_cast<std::size_t>(top.char_strings)).card16();
  // A CID-keyed program has a charset of its own; the predefined ones name glyphs.
  if (top.charset <= 2 || static_cast<std::size_t>(top.charset) >= cff.size()) cff_malformed();

  std::vector<std::uint16_t> cids;
  cids.reserve(glyphs);
  if (glyphs > 0) cids.push_back(0);  // glyph 0 is .notdef, CID 0
  CffReader charset(cff, static_cast<std::size_t>(top.charset));
  const unsigned format = charset.byte();
  while (cids.size() < glyphs) {
    if (format == 0) {
      cids.push_back(static_cast<std::uint16_t>(charset.card16()));
      continue;
    }
    if (format != 1 && format != 2) cff_malformed();
    const unsigned first = charset.card16();
    const unsigned left = format == 1 ? charset.byte() : charset.card16();
    // A range covers `left` CIDs after the first: first 10 with left 3 gives 10, 11, 12 and 13.
    // The size test cuts off a last range that runs beyond the glyph count. A range adds at least
    // one CID, so the outer loop ends.
    for (unsigned cid = first; cid <= first + left && cids.size() < glyphs; ++cid) {
      cids.push_back(static_cast<std::uint16_t>(cid));
    }
  }
  return cids;
}

}  // namespace vellumor::exporting
