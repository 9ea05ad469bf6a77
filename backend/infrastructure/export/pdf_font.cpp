/*
 * Embeds the used part of a font face in a PDF through HarfBuzz. Opening a face sorts it by
 * outline kind, which decides both the codes that pages use and the form of the embedded program.
 * While pages are drawn, first_show records each new glyph's code, width and text. Afterwards
 * write subsets the face to those glyphs and emits the font, descendant, descriptor, program and
 * text map, so any glyph shown later would be absent from them.
 */
#include "infrastructure/export/pdf_font.h"

#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "infrastructure/export/cff_charset.h"

namespace vellumor::exporting {

namespace {

// HarfBuzz objects are reference counted, so each of these deleters gives back one reference and
// other holders keep theirs.
struct BlobRelease {
  void operator()(hb_blob_t* blob) const { hb_blob_destroy(blob); }
};
struct FaceRelease {
  void operator()(hb_face_t* face) const { hb_face_destroy(face); }
};
struct SubsetInputRelease {
  void operator()(hb_subset_input_t* input) const { hb_subset_input_destroy(input); }
};
using BlobPtr = std::unique_ptr<hb_blob_t, BlobRelease>;
using FacePtr = std::unique_ptr<hb_face_t, FaceRelease>;
using SubsetInputPtr = std::unique_ptr<hb_subset_input_t, SubsetInputRelease>;

// The view borrows the blob's memory, so the blob must outlive it.
std::string_view blob_bytes(hb_blob_t* blob) {
  unsigned length = 0;
  const char* data = hb_blob_get_data(blob, &length);
  return {data, length};
}

// HarfBuzz returns an empty blob for a table the face lacks, so a length of zero means absent.
bool face_has_table(hb_face_t* face, hb_tag_t tag) {
  const BlobPtr table(hb_face_reference_table(face, tag));
  return hb_blob_get_length(table.get()) > 0;
}

// The face takes its own reference to the blob, so the local one may go. HarfBuzz creates a face
// even from data that is no font, and the glyph count of zero is what reveals it.
FacePtr open_font_face(const std::string& file, unsigned index) {
  const BlobPtr blob(hb_blob_create_from_file_or_fail(file.c_str()));
  if (!blob) return nullptr;
  FacePtr face(hb_face_create(blob.get(), index));
  if (hb_face_get_glyph_count(face.get()) == 0) return nullptr;
  return face;
}

// A missing or short table reads as 0. The cast restores the sign: bytes FF 38 give -200.
std::int16_t big_endian_int16(std::string_view table, std::size_t at) {
  if (table.size() < at + 2) return 0;
  return static_cast<std::int16_t>((static_cast<unsigned char>(table[at]) << 8) |
                                   static_cast<unsigned char>(table[at + 1]));
}

std::string code_hex(unsigned value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kHex[value & 0xF];
  return out;
}

// The characters of `utf8` as UTF-16BE, in hex.
std::string utf16_hex(std::string_view utf8) {
  // Cuts the five characters "<FEFF" and the closing ">": "A" comes as <FEFF0041> and leaves 0041.
  const std::string string = pdf_text_string(utf8);  // <FEFF....>
  return string.substr(5, string.size() - 6);
}

std::string to_unicode_map(const std::map<std::uint16_t, std::string>& text) {
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  // Gathered first because each block states its number of entries before listing them.
  std::vector<std::pair<std::uint16_t, std::string>> entries;
  for (const auto& [code, characters] : text) {
    const std::string hex = utf16_hex(characters);
    if (!hex.empty()) entries.emplace_back(code, hex);
  }
  // A block holds at most a hundred entries.
  for (std::size_t start = 0; start < entries.size(); start += 100) {
    // With 250 entries the blocks hold 100, 100 and 50.
    const std::size_t end = std::min(entries.size(), start + 100);
    cmap += std::to_string(end - start) + " beginbfchar\n";
    for (std::size_t i = start; i < end; ++i)
      cmap += "<" + code_hex(entries[i].first) + "> <" + entries[i].second + ">\n";
    cmap += "endbfchar\n";
  }
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return cmap;
}

// Six capitals naming the subset, the same for the same glyphs.
std::string subset_tag(const std::vector<std::uint32_t>& glyphs) {
  // The hash depends on the order of the glyphs, so the caller must sort them for equal sets to
  // give equal tags. Unsigned overflow simply wraps; the letters are then the hash's six lowest
  // base-26 digits.
  std::uint64_t hash = 1469598103934665603ULL;
  for (const std::uint32_t glyph : glyphs) hash = (hash ^ glyph) * 1099511628211ULL;
  std::string tag(6, 'A');
  for (auto& letter : tag) {
    letter = static_cast<char>('A' + hash % 26);
    hash /= 26;
  }
  return tag;
}

}  // namespace

// Must accept the same tables as open, or a font chosen by this test could be refused there.
bool PdfFont::embeddable(const std::string& file, unsigned index) {
  const FacePtr face = open_font_face(file, index);
  return face && (face_has_table(face.get(), HB_TAG('g', 'l', 'y', 'f')) ||
                  face_has_table(face.get(), HB_TAG('C', 'F', 'F', ' ')));
}

std::unique_ptr<PdfFont> PdfFont::open(const std::string& file, unsigned index, PdfFile& pdf) {
  // The object number is reserved only once the face is accepted, so a refused face leaves no
  // unwritten number behind for PdfFile::finish to trip over. In turn, every font opened here has
  // to be written before finish.
  FacePtr face = open_font_face(file, index);
  if (!face) return nullptr;
  if (face_has_table(face.get(), HB_TAG('g', 'l', 'y', 'f'))) {
    return std::unique_ptr<PdfFont>(
        new PdfFont(face.release(), Outlines::kTrueType, pdf.reserve()));
  }
  const BlobPtr cff(hb_face_reference_table(face.get(), HB_TAG('C', 'F', 'F', ' ')));
  if (hb_blob_get_length(cff.get()) == 0) return nullptr;
  // An empty result means the program is not CID-keyed; its glyphs are then named by glyph number,
  // as in a TrueType face.
  auto cids = cff_glyph_cids(blob_bytes(cff.get()));
  auto font = std::unique_ptr<PdfFont>(
      new PdfFont(face.release(), cids ? Outlines::kCidCff : Outlines::kNamedCff, pdf.reserve()));
  if (cids) font->cids_ = std::move(*cids);
  return font;
}

PdfFont::PdfFont(hb_face_t* face, Outlines outlines, int object)
    : face_(face),
      font_(hb_font_create(face)),
      outlines_(outlines),
      object_(object),
      units_per_em_(std::max(1u, hb_face_get_upem(face))),
      glyphs_(hb_face_get_glyph_count(face)) {
  // With the scale equal to the units per em, HarfBuzz reports advances and metrics in font units,
  // which the conversions to thousandths below rely on. The minimum of 1 keeps those divisions
  // away from zero.
  hb_font_set_scale(font_, static_cast<int>(units_per_em_), static_cast<int>(units_per_em_));
}

PdfFont::~PdfFont() {
  hb_font_destroy(font_);
  hb_face_destroy(face_);
}

const PdfFont::Glyph& PdfFont::first_show(std::uint32_t glyph, std::string_view text) {
  // A glyph the face does not have shows its .notdef, as a renderer would.
  if (glyph >= glyphs_.size()) glyph = 0;
  // The vector keeps its size after construction, so references handed out to callers stay valid.
  Glyph& entry = glyphs_[glyph];
  // Code and text are settled separately: a glyph first shown as the continuation of a cluster
  // gets its code and width now, and its text on a later call that brings some. Setting the code
  // also ensures that shown_ lists each glyph once.
  if (entry.code < 0) {
    entry.code = outlines_ == Outlines::kCidCff ? (glyph < cids_.size() ? cids_[glyph] : 0)
                                                : static_cast<std::int32_t>(glyph);
    // To the thousandth the widths array gives it, which is what readers
    // advance by.
    const double width = hb_font_get_glyph_h_advance(font_, glyph) * 1000.0 / units_per_em_;
    // For example, an advance of 1229 at 2048 units per em is 600.09765625, kept as 600.098.
    entry.width = std::round(width * 1000.0) / 1000.0;
    shown_.push_back(glyph);
  }
  if (!entry.has_text && !text.empty()) {
    entry.has_text = true;
    text_[static_cast<std::uint16_t>(entry.code)] = std::string(text);
  }
  return entry;
}

std::string PdfFont::base_font() const {
  char name[128];
  // Holds the buffer size going in and the length of the name coming out, so a longer name is cut
  // to fit.
  unsigned length = sizeof name;
  hb_ot_name_get_utf8(face_, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &length, name);
  std::string clean;
  for (const char c : std::string_view(name, length)) {
    // A PDF name holds no white space or delimiters; a PostScript name has none.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      clean += c;
    }
  }
  if (clean.empty()) clean = "Font";
  // shown_ follows the order of the pages; sorting a copy makes the tag depend on the set of
  // glyphs alone.
  std::vector<std::uint32_t> sorted = shown_;
  std::sort(sorted.begin(), sorted.end());
  return subset_tag(sorted) + "+" + clean;
}

void PdfFont::write(PdfFile& file) const {
  const SubsetInputPtr input(hb_subset_input_create_or_fail());
  if (!input) throw std::runtime_error("PDF 无法裁剪字体：内存不足");
  // The set belongs to the subset input, so it is filled here but not released.
  hb_set_t* glyphs = hb_subset_input_glyph_set(input.get());
  for (const std::uint32_t glyph : shown_) hb_set_add(glyphs, glyph);
  // The pages name a TrueType glyph by its number in the face, and a named
  // CFF glyph too; a CID-keyed program keeps its CIDs in the subset.
  if (outlines_ != Outlines::kCidCff)
    hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_RETAIN_GIDS);
  // Only the shown glyphs: no glyph a substitution could reach, and no table
  // a PDF reader does not use.
  hb_set_clear(hb_subset_input_set(input.get(), HB_SUBSET_SETS_LAYOUT_FEATURE_TAG));
  hb_set_t* dropped = hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
  for (const hb_tag_t tag :
       {HB_TAG('G', 'S', 'U', 'B'), HB_TAG('G', 'P', 'O', 'S'), HB_TAG('G', 'D', 'E', 'F'),
        HB_TAG('B', 'A', 'S', 'E'), HB_TAG('J', 'S', 'T', 'F'), HB_TAG('M', 'A', 'T', 'H'),
        HB_TAG('v', 'h', 'e', 'a'), HB_TAG('v', 'm', 't', 'x'), HB_TAG('V', 'O', 'R', 'G'),
        HB_TAG('D', 'S', 'I', 'G'), HB_TAG('k', 'e', 'r', 'n')}) {
    hb_set_add(dropped, tag);
  }
  const FacePtr subset(hb_subset_or_fail(face_, input.get()));
  if (!subset) throw std::runtime_error("PDF 无法裁剪字体：字体文件不受支持");

  BlobPtr program;
  if (outlines_ == Outlines::kCidCff) {
    // A CID-keyed program is embedded as its bare CFF table, while the other two kinds embed the
    // whole subset font file. The /Subtype or /Length1 entry written with the stream has to match
    // this choice.
    program.reset(hb_face_reference_table(subset.get(), HB_TAG('C', 'F', 'F', ' ')));
    // The pages name glyphs by CID: every CID shown must be in the subset.
    const auto kept = cff_glyph_cids(blob_bytes(program.get()));
    const std::set<std::uint16_t> cids(kept ? kept->begin() : kept->end(),
                                       kept ? kept->end() : kept->end());
    for (const std::uint32_t glyph : shown_) {
      if (!kept || cids.count(static_cast<std::uint16_t>(glyphs_[glyph].code)) == 0) {
        throw std::runtime_error("PDF 无法裁剪字体：子集缺少字形");
      }
    }
  } else {
    program.reset(hb_face_reference_blob(subset.get()));
  }
  if (hb_blob_get_length(program.get()) == 0)
    throw std::runtime_error("PDF 无法裁剪字体：子集为空");

  // Reserved together because the objects refer to one another before they are written. The subset
  // has been made and checked by now, so a failure there leaves none of these numbers reserved.
  const int descendant = file.reserve();
  const int descriptor = file.reserve();
  const int font_file = file.reserve();
  const int to_unicode = file.reserve();
  const std::string name = base_font();
  // Font units to whole thousandths of an em: 1900 at 2048 units per em is 927.73, written as 928.
  const auto scaled = [this](double units) {
    std::string out;
    append_pdf_number(out, std::round(units * 1000.0 / units_per_em_));
    return out;
  };

  file.object(object_, "<< /Type /Font /Subtype /Type0 /BaseFont /" + name +
                           " /Encoding /Identity-H /DescendantFonts [" +
                           std::to_string(descendant) + " 0 R] /ToUnicode " +
                           std::to_string(to_unicode) + " 0 R >>");

  // Widths other than a full em, by code, in runs of consecutive codes.
  std::map<std::uint16_t, double> widths;
  for (const std::uint32_t glyph : shown_) {
    // Comparing exactly is enough because widths are already rounded to the thousandth. Glyphs
    // left out here fall back to /DW 1000.
    if (glyphs_[glyph].width != 1000)
      widths[static_cast<std::uint16_t>(glyphs_[glyph].code)] = glyphs_[glyph].width;
  }
  std::string w = "[";
  // A run ends at the first gap in the codes. Codes 5, 6 and 9 with widths 500, 600 and 250 give
  // [5 [500 600 ] 9 [250 ] ].
  for (auto it = widths.begin(); it != widths.end();) {
    w += std::to_string(it->first) + " [";
    std::uint16_t next = it->first;
    for (; it != widths.end() && it->first == next; ++it, ++next) {
      append_pdf_number(w, it->second);
      w += ' ';
    }
    w += "] ";
  }
  w += "]";
  // The identity glyph map written for TrueType holds only because the subset kept the face's
  // glyph numbers.
  const bool truetype = outlines_ == Outlines::kTrueType;
  file.object(descendant, std::string("<< /Type /Font /Subtype ") +
                              (truetype ? "/CIDFontType2" : "/CIDFontType0") + " /BaseFont /" +
                              name +
                              " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
                              "/Supplement 0 >> /FontDescriptor " +
                              std::to_string(descriptor) + " 0 R /DW 1000 /W " + w +
                              (truetype ? " /CIDToGIDMap /Identity" : "") + " >>");

  // Bytes 36 to 43 of the head table hold xMin, yMin, xMax and yMax. They are read from the full
  // face, so the box covers more than the subset may need.
  const BlobPtr head(hb_face_reference_table(face_, HB_TAG('h', 'e', 'a', 'd')));
  const std::string_view head_bytes = blob_bytes(head.get());
  hb_position_t ascent = 0;
  hb_position_t descent = 0;
  hb_position_t cap_height = 0;
  hb_ot_metrics_get_position_with_fallback(font_, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &ascent);
  hb_ot_metrics_get_position_with_fallback(font_, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &descent);
  hb_ot_metrics_get_position_with_fallback(font_, HB_OT_METRICS_TAG_CAP_HEIGHT, &cap_height);
  file.object(descriptor, "<< /Type /FontDescriptor /FontName /" + name + " /Flags 4 /FontBBox [" +
                              scaled(big_endian_int16(head_bytes, 36)) + " " +
                              scaled(big_endian_int16(head_bytes, 38)) + " " +
                              scaled(big_endian_int16(head_bytes, 40)) + " " +
                              scaled(big_endian_int16(head_bytes, 42)) +
                              "] /ItalicAngle 0 /Ascent " + scaled(ascent) + " /Descent " +
                              scaled(descent) + " /CapHeight " + scaled(cap_height) +
                              " /StemV 80 " + (truetype ? "/FontFile2 " : "/FontFile3 ") +
                              std::to_string(font_file) + " 0 R >>");

  const std::string_view bytes = blob_bytes(program.get());
  // /Length1 is the size of the program before compression; PdfFile::stream adds the compressed
  // size as /Length.
  const std::string kind = truetype ? "/Length1 " + std::to_string(bytes.size())
                                    : (outlines_ == Outlines::kCidCff ? "/Subtype /CIDFontType0C"
                                                                      : "/Subtype /OpenType");
  file.stream(font_file, kind, bytes);
  file.stream(to_unicode, "", to_unicode_map(text_));
}

}  // namespace vellumor::exporting
