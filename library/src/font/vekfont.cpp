// Bitmap fonts: metrics parsing and clipping, Latin-1 text, masks, PBM sheets and
// the built-in default font.

#include "font/vekfont.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "checked_dims.hpp"
#include "compute/telemetry.hpp"
#include "once_cell.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"

namespace zarvel::font::vekfont {

namespace {

#include "font/vekfont_default.inc"

// A record is ten 16-bit fields of two bytes each, so the whole table takes 256 * 20 = 5120 bytes.
constexpr std::size_t RECORD_BYTES = 20;
constexpr std::size_t TABLE_BYTES = 256 * RECORD_BYTES;
constexpr std::string_view MAGIC = "VEKfont\n";
constexpr std::string_view DATA_LINE = "DATA\n";
// Shared text of two failures: a glyph in getmask whose two boxes differ in size, and a short P4
// raster after a CR LF separator in read_pbm_sheet.
constexpr const char* INCONSISTENT_GLYPH =
    "<method 'getmask' of 'ImagingFont' objects> returned a result with an exception set";

error::VekError wrong_size() { return error::value_error("descriptor table has wrong size"); }

// Big-endian and signed: the bytes FF FE make 65534, which the cast to 16 bits turns into -2. The
// caller must have two readable bytes at `p`.
std::int32_t be16(const std::uint8_t* p) noexcept {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
}

// Reads one record and clips its sheet box to width x height, moving the
// destination box with it. The file's values are 16-bit, so nothing overflows.
Glyph clipped_record(const std::uint8_t* p, std::int32_t width, std::int32_t height) noexcept {
    // The values are matched to the members by position, so the members of Glyph must stay in the
    // order of the file's fields.
    Glyph g{be16(p), be16(p + 2), be16(p + 4), be16(p + 6), be16(p + 8),
            be16(p + 10), be16(p + 12), be16(p + 14), be16(p + 16), be16(p + 18)};
    // Both boxes lose the same columns, so equal sizes stay equal: with src_x0 = -3 and dst_x0 =
    // 0, the source starts at 0 and the destination at 3.
    if (g.src_x0 < 0) {
        g.dst_x0 -= g.src_x0;
        g.src_x0 = 0;
    }
    if (g.src_y0 < 0) {
        g.dst_y0 -= g.src_y0;
        g.src_y0 = 0;
    }
    // A box wholly outside the sheet comes out with a negative size: 110 to 120 on a sheet 100
    // wide becomes 110 to 100. It is kept in the table like that, and getmask refuses it once a
    // text uses it.
    if (g.src_x1 > width) {
        g.dst_x1 -= g.src_x1 - width;
        g.src_x1 = width;
    }
    if (g.src_y1 > height) {
        g.dst_y1 -= g.src_y1 - height;
        g.src_y1 = height;
    }
    return g;
}

// Decodes one UTF-8 sequence at `i` (the text came from Python, so it is well formed).
std::uint32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
    // Goes through unsigned char because a plain char may be signed, and a byte from 0x80 up would
    // then widen to a huge value.
    const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
    const std::uint32_t c = b(i);
    // The lead byte alone gives the length. The cap on the next line keeps a sequence cut off by
    // the end of the text from being read past it; `i` must be below the size, so n is at least 1
    // and the caller's loop moves on.
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    n = std::min(n, s.size() - i);
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    // Each further byte adds six bits: C3 A9 starts as 3, and 3 << 6 | 0x29 gives 0xE9.
    for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (b(i + k) & 0x3F);
    i += n;
    return cp;
}

bool pbm_space(std::uint8_t c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

// ---- building ----

Result<VekFont> VekFont::from_vekfont_parts(std::span<const std::uint8_t> metrics, std::uint8_t grey,
                                            std::uint32_t width, std::uint32_t height,
                                            std::shared_ptr<const Bytes> sheet,
                                            std::optional<error::VekError> deferred) {
    if (metrics.size() < MAGIC.size() || std::memcmp(metrics.data(), MAGIC.data(), MAGIC.size()) != 0) {
        return std::unexpected(error::VekError(error::VekErrorKind::SyntaxError, "Not a VEKfont file"));
    }
    // Gives the offset just past the next newline at or after `from`, or nothing when no newline
    // is left.
    const auto line_end = [&](std::size_t from) -> std::optional<std::size_t> {
        const auto it = std::find(metrics.begin() + static_cast<std::ptrdiff_t>(from), metrics.end(), '\n');
        if (it == metrics.end()) return std::nullopt;
        return static_cast<std::size_t>(it - metrics.begin()) + 1;
    };
    // The line after the magic is skipped and does not reach info_.
    auto pos = line_end(MAGIC.size());
    if (!pos) return std::unexpected(wrong_size());
    auto info = std::make_shared<std::vector<Bytes>>();
    // Keeps each line with its newline until one is exactly "DATA\n"; a file without that line
    // runs out of newlines and is refused. Each round moves `pos` on by at least one byte.
    for (;;) {
        const auto end = line_end(*pos);
        if (!end) return std::unexpected(wrong_size());
        const auto line = metrics.subspan(*pos, *end - *pos);
        pos = end;
        if (std::equal(line.begin(), line.end(), DATA_LINE.begin(), DATA_LINE.end())) break;
        info->emplace_back(line.begin(), line.end());
    }
    // `pos` is never past the end, so the subtraction cannot wrap. Bytes after the table are
    // ignored.
    if (metrics.size() - *pos < TABLE_BYTES) return std::unexpected(wrong_size());
    if (width > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(error::dimension_error("VEKfont bitmap width exceeds i32"));
    }
    if (height > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(error::dimension_error("VEKfont bitmap height exceeds i32"));
    }
    // getmask copies from the sheet by computed offsets without further checks, so its size must
    // be exact here. The product of two 32-bit values fits in 64 bits.
    if (!sheet || sheet->size() != std::uint64_t{width} * height) {
        return std::unexpected(error::internal_error("VEKfont sheet does not match its size"));
    }
    auto glyphs = std::make_shared<GlyphTable>();
    // Starting both at 0 keeps the baseline inside the line, so the height and the offset cannot
    // be negative. Boxes reaching from -11 to 3 give a line height of 14 and a y offset of 11.
    std::int32_t top = 0, bottom = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        const Glyph g = clipped_record(metrics.data() + *pos + i * RECORD_BYTES, static_cast<std::int32_t>(width),
                                       static_cast<std::int32_t>(height));
        top = std::min(top, g.dst_y0);
        bottom = std::max(bottom, g.dst_y1);
        (*glyphs)[i] = g;
    }
    // The glyphs, the sheet and the info lines sit behind shared pointers to const, so copies of a
    // font share them.
    VekFont f;
    f.deferred_ = std::move(deferred);
    f.glyphs_ = std::move(glyphs);
    f.bitmap_ = std::move(sheet);
    f.info_ = std::move(info);
    f.width_ = static_cast<std::int32_t>(width);
    f.line_height_ = bottom - top;
    f.y_offset_ = -top;
    f.grey_ = grey;
    return f;
}

Result<VekFont> VekFont::from_vekfont_glyph_data(std::span<const std::uint8_t> metrics, const VekFontSheet& sheet) {
    if (const auto* failed = std::get_if<FailedPbm>(&sheet)) {
        // The announced size is checked before memory is taken for it. The metrics are still
        // parsed in full, so an error in them is reported now, while the sheet's own error waits
        // for getmask.
        const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(failed->width, failed->height, 1));
        auto blank = std::make_shared<const Bytes>(dims.byte_count, std::uint8_t{0});
        return from_vekfont_parts(metrics, failed->grey, failed->width, failed->height, std::move(blank),
                                  failed->error);
    }
    const image::Image& im = std::get<image::Image>(sheet);
    const std::string mode = ZV_TRY(im.mode());
    if (mode != "1" && mode != "L") return std::unexpected(error::type_error("invalid font image mode"));
    const image::SharedDynamic px = ZV_TRY(im.materialized_shared());
    const auto [w, h] = px->dimensions();
    // The font needs one byte for each pixel: 8-bit grey pixels are copied as they are, other
    // variants are converted first.
    auto grey = std::make_shared<const Bytes>(px->variant() == raster::dynamic::DynamicVariant::ImageLuma8
                                                  ? Bytes(px->as_bytes().begin(), px->as_bytes().end())
                                                  : px->to_luma8().into_raw());
    // The flag decides the mode of getmask's result: 1 gives "L", 0 gives "1".
    return from_vekfont_parts(metrics, mode == "L" ? 1 : 0, w, h, std::move(grey), std::nullopt);
}

namespace {
// constinit rules out a dynamic initialiser, so the cell can be used whatever order static objects
// are initialised in.
constinit once_cell::Lazy<Result<VekFont>> g_default_font;
}  // namespace

once_cell::OnceCell<Result<VekFont>>& default_font_cell() { return g_default_font.cell(); }

Result<VekFont> VekFont::load_default() {
    // Returned by value, but the copy shares the glyphs and the sheet with the stored font. The
    // grey flag is 0, so the masks have mode "1".
    return default_font_cell().get_or_init([] {
        auto sheet = std::make_shared<const Bytes>(DEFAULT_SHEET.begin(), DEFAULT_SHEET.end());
        return from_vekfont_parts(DEFAULT_METRICS, 0, DEFAULT_SHEET_WIDTH, DEFAULT_SHEET_HEIGHT, std::move(sheet),
                                  std::nullopt);
    });
}

std::span<const std::uint8_t> default_metrics() noexcept { return DEFAULT_METRICS; }
// load_default does not decode this PNG; it builds the font from the bytes of DEFAULT_SHEET.
std::span<const std::uint8_t> default_sheet_png() noexcept { return DEFAULT_SHEET_PNG; }

// ---- text ----

error::VekError latin1_encode_error(std::string_view text, std::uint64_t position, std::uint32_t code_point) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string shown = code_point > 0xFFFF ? "\\U" : "\\u";
    for (int shift = code_point > 0xFFFF ? 28 : 12; shift >= 0; shift -= 4) shown += HEX[(code_point >> shift) & 0xF];
    error::UnicodeEncodeInfo info;
    info.message = "'latin-1' codec can't encode character '" + shown + "' in position " + std::to_string(position) +
                   ": ordinal not in range(256)";
    info.encoding = "latin-1";
    info.object = std::string(text);
    info.start = static_cast<std::size_t>(position);
    info.end = info.start + 1;
    info.reason = "ordinal not in range(256)";
    return error::VekError::unicode_encode(std::move(info));
}

Result<Bytes> VekFontTextInput::into_bytes() const {
    if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&value_)) {
        return Bytes(bytes->begin(), bytes->end());
    }
    const std::string_view s = std::get<Text>(value_).utf8;
    Bytes out;
    // Latin-1 never needs more bytes than UTF-8, so this is enough for the whole text.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::uint32_t cp = next_code_point(s, i);
        // Each character so far gave one byte, so out.size() is the position in characters: for C3
        // A9 E2 82 AC the error names position 1, not byte 2.
        if (cp > 0xFF) return std::unexpected(latin1_encode_error(s, out.size(), cp));
        out.push_back(static_cast<std::uint8_t>(cp));
    }
    return out;
}

Result<std::int32_t> VekFont::getlength(std::span<const std::uint8_t> text) const {
    // The limit counts the whole input, including what follows a zero byte.
    if (text.size() > MAX_TEXT_CHARS) return std::unexpected(error::value_error("too many characters in string"));
    std::int32_t sum = 0;
    for (const std::uint8_t b : text) {
        if (b == 0) break;
        // The length limit does not rule this out: 65,539 glyphs with an advance of 32,767 already
        // exceed 32 bits. Advances may be negative, so the sum can also shrink.
        if (__builtin_add_overflow(sum, (*glyphs_)[b].dx, &sum)) {
            return std::unexpected(error::dimension_error("VEKfont text width overflow"));
        }
    }
    return sum;
}

Result<std::int32_t> VekFont::getlength_str(std::string_view text) const {
    const Bytes bytes = ZV_TRY(VekFontTextInput(VekFontTextInput::Text{text}).into_bytes());
    return getlength(bytes);
}

Result<image::Image> VekFont::getmask(std::span<const std::uint8_t> text) const {
    // The mask is as wide as the sum of the advances, not as the ink, so parts of a glyph that
    // reach beyond it are cut off below.
    const std::int32_t w = ZV_TRY(getlength(text));
    if (w < 0) return std::unexpected(error::value_error("VEKfont text width is negative"));
    if (line_height_ < 0) return std::unexpected(error::value_error("VEKfont height is negative"));
    const auto uw = static_cast<std::uint32_t>(w);
    const auto uh = static_cast<std::uint32_t>(line_height_);
    // Comes before the deferred error, so a text without any area, such as an empty one, still
    // gets its empty mask from a font whose sheet failed.
    if (w == 0 || line_height_ == 0) return image::Image::new_(uw, uh, grey_ ? "L" : "1", 0);
    if (deferred_) return std::unexpected(*deferred_);
    const std::uint64_t pixels = std::uint64_t{uw} * uh;
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    Bytes mask(pixels, 0);
    compute::record_pipeline_allocation(pixels);
    const Bytes& sheet = *bitmap_;
    const std::size_t sheet_w = static_cast<std::size_t>(width_);
    // The pen starts y_offset_ rows down, so the glyph box that reaches highest above the baseline
    // begins at row 0.
    std::int32_t pen_x = 0, pen_y = y_offset_;
    for (const std::uint8_t b : text) {
        if (b == 0) break;
        const Glyph& g = (*glyphs_)[b];
        const std::int64_t sw = std::int64_t{g.src_x1} - g.src_x0, sh = std::int64_t{g.src_y1} - g.src_y0;
        // Rows are copied without scaling, so both boxes must have the same size. Records are not
        // checked when the font is built: a bad one fails only the texts that use it, and then the
        // whole mask.
        if (sw < 0 || sh < 0 || sw != std::int64_t{g.dst_x1} - g.dst_x0 || sh != std::int64_t{g.dst_y1} - g.dst_y0) {
            return std::unexpected(error::VekError(error::VekErrorKind::SystemError, INCONSISTENT_GLYPH));
        }
        // Only the columns and rows that land inside the mask are copied.
        const std::int64_t x0 = std::int64_t{pen_x} + g.dst_x0, y0 = std::int64_t{pen_y} + g.dst_y0;
        // k0 to k1 are the columns of the glyph that are visible. With x0 = -2, sw = 8 and a mask
        // 5 wide, they run from 2 up to but not including 7 and land on columns 0 to 4.
        const std::int64_t k0 = std::max<std::int64_t>(0, -x0), k1 = std::min<std::int64_t>(sw, std::int64_t{uw} - x0);
        const std::int64_t i0 = std::max<std::int64_t>(0, -y0), i1 = std::min<std::int64_t>(sh, std::int64_t{uh} - y0);
        // Testing k0 < k1 here keeps a glyph wholly left or right of the mask from reaching memcpy
        // with a negative length, which would turn into a huge size.
        for (std::int64_t i = i0; k0 < k1 && i < i1; ++i) {
            // Stays inside the sheet because clipping left src_x0 and src_y0 at 0 or more and the
            // far edges within the sheet, and the sizes were just found not to be negative.
            const std::uint8_t* src = sheet.data() + static_cast<std::size_t>(g.src_y0 + i) * sheet_w +
                                      static_cast<std::size_t>(g.src_x0 + k0);
            std::uint8_t* dst = mask.data() + static_cast<std::size_t>(y0 + i) * uw + static_cast<std::size_t>(x0 + k0);
            // Zero bytes are copied too, so the background of a glyph also wipes what an earlier
            // one drew there.
            std::memcpy(dst, src, static_cast<std::size_t>(k1 - k0));
        }
        if (__builtin_add_overflow(pen_x, g.dx, &pen_x)) {
            return std::unexpected(error::dimension_error("VEKfont pen x overflow"));
        }
        // getlength summed only the horizontal advances, so this is the first check of the
        // vertical sum.
        if (__builtin_add_overflow(pen_y, g.dy, &pen_y)) {
            return std::unexpected(error::dimension_error("VEKfont pen y overflow"));
        }
    }
    if (grey_) return image::Image::from_luma_mask(uw, uh, std::move(mask));
    // A mode "1" mask holds only 0 and 255, so any nonzero sheet byte becomes 255.
    for (auto& v : mask) v = v ? 255 : 0;
    auto buffer = raster::buffer::Luma8Buffer::from_raw(uw, uh, std::move(mask));
    if (!buffer) return std::unexpected(checked_dims::max_pixels_error(pixels));
    return image::Image::from_dynamic(raster::dynamic::DynamicImage(std::move(*buffer)), "1");
}

// ---- PBM ----

Result<std::uint32_t> parse_pbm_dimension(std::optional<std::string_view> token, std::string_view name) {
    if (!token) return std::unexpected(error::value_error("missing PBM " + std::string(name)));
    const auto invalid = [&] { return std::unexpected(error::value_error("invalid PBM " + std::string(name))); };
    std::string_view digits = *token;
    // One plus sign is accepted: "+12" is 12, while "+" and "++1" are invalid.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return invalid();
    std::uint64_t v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return invalid();
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so `v` is below 2^32 before the next multiplication and the
        // 64-bit value cannot overflow, however long the token.
        if (v > std::numeric_limits<std::uint32_t>::max()) return invalid();
    }
    if (v == 0) return invalid();
    return static_cast<std::uint32_t>(v);
}

// Skips no leading whitespace, so the magic must be the very first bytes. The returned view points
// into the caller's data, which must outlive it.
Result<std::string_view> PbmTokens::magic() {
    std::size_t end = pos_;
    while (end < bytes_.size() && !pbm_space(bytes_[end]) && bytes_[end] != '#') ++end;
    const std::string_view token(reinterpret_cast<const char*>(bytes_.data()) + pos_, end - pos_);
    pos_ = end;
    if (token.empty()) return std::unexpected(error::value_error("invalid PBM header"));
    return token;
}

std::optional<std::string_view> PbmTokens::next() {
    for (;;) {
        while (pos_ < bytes_.size() && pbm_space(bytes_[pos_])) ++pos_;
        // Stops on the newline, which the next round skips as whitespace; looping lets several
        // comments follow one another.
        if (pos_ < bytes_.size() && bytes_[pos_] == '#') {
            while (pos_ < bytes_.size() && bytes_[pos_] != '\n') ++pos_;
            continue;
        }
        break;
    }
    // A "#" also ends a token, so "12#x" gives "12". The cursor stays on the byte that ended it,
    // which binary_raster then takes as the separator.
    const std::size_t start = pos_;
    while (pos_ < bytes_.size() && !pbm_space(bytes_[pos_]) && bytes_[pos_] != '#') ++pos_;
    if (pos_ == start) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()) + start, pos_ - start);
}

// Meant to be called right after the height token was read, since the cursor must stand on the
// separator. A comment there is refused, as "#" is not whitespace.
Result<PbmTokens::Raster> PbmTokens::binary_raster() const {
    if (pos_ >= bytes_.size()) {
        return std::unexpected(error::VekError(error::VekErrorKind::IOError,
                                               "image file is truncated (0 bytes not processed)"));
    }
    if (!pbm_space(bytes_[pos_])) return std::unexpected(error::value_error("invalid PBM raster separator"));
    const bool crlf = bytes_[pos_] == '\r' && pos_ + 1 < bytes_.size() && bytes_[pos_ + 1] == '\n';
    return Raster{bytes_.subspan(pos_ + (crlf ? 2 : 1)), crlf};
}

Result<VekFontSheet> read_pbm_sheet(std::span<const std::uint8_t> bytes) {
    PbmTokens tokens(bytes);
    const std::string_view magic = ZV_TRY(tokens.magic());
    if (magic != "P1" && magic != "P4") return std::unexpected(error::value_error("unsupported PBM format"));
    const std::uint32_t width = ZV_TRY(parse_pbm_dimension(tokens.next(), "width"));
    const std::uint32_t height = ZV_TRY(parse_pbm_dimension(tokens.next(), "height"));
    // Has to precede the allocation below, whose size comes straight from the header.
    ZV_TRY(checked_dims::CheckedDims::new_(width, height, 1));
    // Rows are padded to whole bytes: a width of 10 takes 17 / 8 = 2 bytes.
    const std::size_t row_bytes = (std::size_t{width} + 7) / 8;
    Bytes packed(row_bytes * height, 0);
    if (magic == "P4") {
        const auto raster = ZV_TRY(tokens.binary_raster());
        // Only a raster that is too short fails; extra bytes after it are ignored. After CR LF the
        // failure is returned as a value, so a font can still be built and measured.
        if (raster.bytes.size() < packed.size()) {
            if (raster.crlf) {
                return VekFontSheet{FailedPbm{error::VekError(error::VekErrorKind::SystemError, INCONSISTENT_GLYPH),
                                              width, height, 0}};
            }
            return std::unexpected(error::VekError(error::VekErrorKind::IOError,
                                                   "image file is truncated (0 bytes not processed)"));
        }
        // PBM marks black with a 1 bit while the image has white as 1, so every bit is flipped:
        // 0xA0 becomes 0x5F.
        for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<std::uint8_t>(~raster.bytes[i]);
    } else {
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                // Pixels must be separated from each other: "01" is read as one token and refused.
                const auto token = tokens.next();
                if (!token) return std::unexpected(error::value_error("not enough image data"));
                if (*token == "0") {
                    // The leftmost pixel is the highest bit: x = 10 sets 0x20 in the second byte
                    // of the row. A "1" is black and leaves its bit at 0.
                    packed[y * row_bytes + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
                } else if (*token != "1") {
                    return std::unexpected(error::value_error("b'Invalid token for this mode: " + std::string(*token) +
                                                              "'"));
                }
            }
        }
    }
    return VekFontSheet{ZV_TRY(image::Image::frombytes_with_data("1", width, height, std::move(packed)))};
}

}  // namespace zarvel::font::vekfont
