// The lossless (VP8L) bitstream decoder: frame header, transforms, entropy-coded images and the two
// output forms.

#include "codecs/webp/native/lossless.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codecs/huge_pages.hpp"
#include "codecs/parallel.hpp"
#include "codecs/webp/native/lossless_words.hpp"

namespace tarnwick::codecs::webp::native::lossless {

// Decodes a VP8L frame to RGBA or RGB. A decode reads the size header, then the list of
// transforms, then the main entropy-coded image, and finally undoes the transforms in reverse of
// the order read. Transform data, the colour table and the map of code groups are themselves small
// images, so the header readers call the image decoder again on the same bit reader; steps
// therefore have to follow the bitstream order. Pixels are handled as 32-bit words with red in the
// lowest byte, which is what the assertion below protects.
static_assert(std::endian::native == std::endian::little, "pixel words assume a little-endian host");

// Pairs of {columns back, rows back} for the distance codes 1 to 120, indexed by code - 1. The
// linear distance is the first value plus the second times the image width: at width 10, {1, 1} is
// 11, the pixel above and to the left, and {-1, 1} is 9, the one above and to the right.
const std::array<std::array<std::int8_t, 2>, 120> DISTANCE_MAP = {{
    {0, 1},  {1, 0},  {1, 1},  {-1, 1}, {0, 2},  {2, 0},  {1, 2},  {-1, 2}, {2, 1},  {-2, 1}, {2, 2},  {-2, 2},
    {0, 3},  {3, 0},  {1, 3},  {-1, 3}, {3, 1},  {-3, 1}, {2, 3},  {-2, 3}, {3, 2},  {-3, 2}, {0, 4},  {4, 0},
    {1, 4},  {-1, 4}, {4, 1},  {-4, 1}, {3, 3},  {-3, 3}, {2, 4},  {-2, 4}, {4, 2},  {-4, 2}, {0, 5},  {3, 4},
    {-3, 4}, {4, 3},  {-4, 3}, {5, 0},  {1, 5},  {-1, 5}, {5, 1},  {-5, 1}, {2, 5},  {-2, 5}, {5, 2},  {-5, 2},
    {4, 4},  {-4, 4}, {3, 5},  {-3, 5}, {5, 3},  {-5, 3}, {0, 6},  {6, 0},  {1, 6},  {-1, 6}, {6, 1},  {-6, 1},
    {2, 6},  {-2, 6}, {6, 2},  {-6, 2}, {4, 5},  {-4, 5}, {5, 4},  {-5, 4}, {3, 6},  {-3, 6}, {6, 3},  {-6, 3},
    {0, 7},  {7, 0},  {1, 7},  {-1, 7}, {5, 5},  {-5, 5}, {7, 1},  {-7, 1}, {4, 6},  {-4, 6}, {6, 4},  {-6, 4},
    {2, 7},  {-2, 7}, {7, 2},  {-7, 2}, {3, 7},  {-3, 7}, {7, 3},  {-7, 3}, {5, 6},  {-5, 6}, {6, 5},  {-6, 5},
    {8, 0},  {4, 7},  {-4, 7}, {7, 4},  {-7, 4}, {8, 1},  {8, 2},  {6, 6},  {-6, 6}, {8, 3},  {5, 7},  {-5, 7},
    {7, 5},  {-7, 5}, {8, 4},  {6, 7},  {-6, 7}, {7, 6},  {-7, 6}, {8, 5},  {7, 7},  {-7, 7}, {8, 6},  {8, 7},
}};

namespace {

// The first alphabet holds green values 0 to 255, then length prefixes 256 to 279, then cache
// indices from 280 up. The main loop tells the three apart by these bounds alone.
constexpr std::uint32_t NUM_LITERALS = 256;
constexpr std::uint32_t NUM_LENGTH_CODES = 24;
constexpr std::uint32_t NUM_DISTANCE_CODES = 40;
// Entry i is the symbol whose code length is i-th in the stream. A stream may stop early, and the
// symbols not reached keep length 0.
constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6,
                                                            7,  8,  9, 10, 11, 12, 13, 14, 15};

// RGBA to RGB: each whole word is stored and its alpha byte overwritten by the next pixel.
void drop_alpha(const std::uint8_t* rgba, std::uint8_t* rgb, std::size_t n) noexcept {
    // An empty run has to leave here, since n - 1 below would wrap around.
    if (n == 0) return;
    for (std::size_t i = 0; i + 1 < n; ++i) store(rgb + 3 * i, load(rgba + 4 * i));
    // The last pixel is copied as three bytes, because a whole word would write one byte past the
    // 3 * n bytes of the row.
    std::memcpy(rgb + 3 * (n - 1), rgba + 4 * (n - 1), 3);
}

// The hash is defined on words with red and blue the other way round, so they are swapped first:
// 0x44332211 becomes 0x44112233. The top bits of the product pick the slot. bits must not be 0, as
// that would shift a 32-bit value by 32; callers test for a cache first.
std::uint32_t cache_slot(std::uint32_t rgba, unsigned bits) noexcept {
    const std::uint32_t argb = (rgba & 0xFF00FF00u) | ((rgba & 0xFFu) << 16) | ((rgba >> 16) & 0xFFu);
    return (0x1E35A7BDu * argb) >> (32 - bits);
}

// The number of blocks of 2^bits that cover v, the last one perhaps partial: 17 with 4 bits gives
// 2. The sum is taken in 64 bits so that it cannot wrap.
std::uint32_t div_round_up(std::uint32_t v, unsigned bits) noexcept {
    return static_cast<std::uint32_t>((std::uint64_t{v} + (std::uint64_t{1} << bits) - 1) >> bits);
}

// A length or distance from its prefix symbol, or 0 when the data ran out; refills before its
// extra bits.
std::uint32_t prefix_value(BitReader& br, std::uint32_t p) noexcept {
    // Prefixes 0 to 3 stand for 1 to 4 directly. Above that, the low bit of p picks the lower or
    // upper half of a power-of-two range and extra bits fill in the rest: p = 5 has one extra bit
    // and gives 7 or 8, p = 6 has two and gives 9 to 12. No valid value is 0, which leaves 0 free
    // to report failure.
    if (p < 4) return p + 1;
    const unsigned extra = (p - 2) >> 1;
    br.fill();
    if (br.count < extra) return 0;
    const auto bits = static_cast<std::uint32_t>(br.buf & ((std::uint64_t{1} << extra) - 1));
    br.consume(extra);
    return ((2 + (p & 1)) << extra) + bits + 1;
}

// Copying the bytes avoids reading words through a byte pointer, and the empty case is skipped
// because memcpy must not be given a null pointer. A tail of fewer than four bytes is dropped.
std::vector<std::uint32_t> to_words(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint32_t> w(bytes.size() / 4);
    if (!w.empty()) std::memcpy(w.data(), bytes.data(), w.size() * 4);
    return w;
}

}  // namespace

// Width and height are stored minus one in 14 bits, so they range from 1 to 16384. The members are
// set only once both match the expected size, and the later steps rely on them. Returns the alpha
// flag.
DecodeResult<bool> LosslessDecoder::read_frame_header(std::uint32_t expected_width, std::uint32_t expected_height) {
    TW_TRY(br_.read(8));  // signature: the container checks it for simple files
    const std::uint32_t w = TW_TRY(br_.read(14)) + 1;
    const std::uint32_t h = TW_TRY(br_.read(14)) + 1;
    const bool alpha = TW_TRY(br_.read(1)) != 0;
    TW_TRY(br_.read(3));  // version
    if (w != expected_width || h != expected_height) return std::unexpected(DecodingError::InconsistentImageSizes);
    width_ = w;
    height_ = h;
    return alpha;
}

// Reads transforms until a 0 bit and returns the width at which the main image is coded, which is
// below the frame width when a colour table packs several pixels into one.
DecodeResult<std::uint32_t> LosslessDecoder::read_transforms() {
    std::uint32_t coded_width = width_;
    while (TW_TRY(br_.read(1)) != 0) {
        const auto type = static_cast<TransformType>(TW_TRY(br_.read(2)));
        auto& slot = transforms_[static_cast<std::size_t>(type)];
        // Each type may occur once. As the type has two bits, this also limits order_ to four
        // entries.
        if (slot) return std::unexpected(DecodingError::TransformError);
        order_[transform_count_++] = type;
        Transform t;
        // A transform keeps the width in force when it was read, so one that follows a colour
        // table works on the packed width.
        t.width = coded_width;
        switch (type) {
            case TransformType::Predictor:
            case TransformType::CrossColor: {
                t.size_bits = static_cast<std::uint8_t>(TW_TRY(br_.read(3)) + 2);
                const std::uint32_t bw = div_round_up(coded_width, t.size_bits);
                const std::uint32_t bh = div_round_up(height_, t.size_bits);
                std::vector<std::uint8_t> image;
                // The nested image is decoded with is_main false, so it reads no code-group map
                // and nests no further. The buffer is allocated by the callback, after the image's
                // own codes have been read successfully.
                TW_TRY_VOID(decode_image_stream(bw, bh, false, [&] {
                    image.resize(std::size_t{bw} * bh * 4);
                    return std::span(image);
                }));
                t.data = to_words(image);
                break;
            }
            case TransformType::SubtractGreen: break;
            case TransformType::ColorIndexing: {
                const std::uint32_t n = TW_TRY(br_.read(8)) + 1;
                std::array<std::uint8_t, 256 * 4> table{};
                TW_TRY_VOID(decode_image_stream(n, 1, false, table));
                // Table entries are stored as differences from the entry before, so they must be
                // summed in ascending order.
                for (std::uint32_t i = 0; i < n; ++i) {
                    std::uint32_t c = load(table.data() + 4 * i);
                    if (i > 0) {
                        const std::uint32_t p = color_table_[i - 1];
                        // Adds the four channels modulo 256 without carries between them: each
                        // mask takes two channels with a gap of eight bits above, and the carry
                        // lands in the gap and is masked off. For example 0xF0 + 0x20 leaves 0x10.
                        c = (((c & 0x00FF00FFu) + (p & 0x00FF00FFu)) & 0x00FF00FFu) |
                            (((c & 0xFF00FF00u) + (p & 0xFF00FF00u)) & 0xFF00FF00u);
                    }
                    color_table_[i] = c;
                }
                t.table_size = static_cast<std::uint16_t>(n);
                // With 3 bundling bits a width of 10 becomes 2, the last coded pixel being only
                // partly used.
                coded_width = div_round_up(coded_width, bundling_bits(n));
                break;
            }
        }
        slot = std::move(t);
    }
    return coded_width;
}

// An empty result means no cache. A cache that is present has 1 to 11 bits, and the upper limit is
// also what the array of code lengths in read_huffman_code is sized for.
DecodeResult<std::optional<std::uint8_t>> LosslessDecoder::read_color_cache() {
    std::optional<std::uint8_t> bits;
    if (TW_TRY(br_.read(1)) == 0) return bits;
    bits = static_cast<std::uint8_t>(TW_TRY(br_.read(4)));
    if (*bits == 0 || *bits > 11) return std::unexpected(DecodingError::InvalidColorCacheBits);
    return bits;
}

// Fills lengths from a stream that is itself coded with a small tree over 19 symbols. Reading may
// stop before the alphabet is complete, and the remaining entries are left untouched, so the
// caller must pass a zeroed span.
DecodeResult<void> LosslessDecoder::read_huffman_code_lengths(std::span<const std::uint16_t, 19> code_length_lengths,
                                                              std::uint32_t num_symbols,
                                                              std::span<std::uint16_t> lengths) {
    const HuffmanTree tree = TW_TRY(HuffmanTree::build_implicit(code_length_lengths));
    std::uint32_t max_symbol = num_symbols;
    if (TW_TRY(br_.read(1)) != 0) {
        const std::uint32_t e = TW_TRY(br_.read(3));
        // max_symbol limits the symbols read here, not the lengths produced: a repeat counts once
        // however many entries it fills. The field is 2 to 16 bits wide.
        max_symbol = TW_TRY(br_.read(2 + 2 * e)) + 2;
        if (max_symbol > num_symbols) return std::unexpected(DecodingError::BitStreamError);
    }
    if (num_symbols == 0 || max_symbol == 0) return {};
    // A repeat that comes before any non-zero length repeats 8. Zero lengths do not change prev,
    // so a later repeat goes back to the last non-zero one.
    std::uint16_t prev = 8;
    std::uint32_t i = 0;
    for (std::uint32_t read = 0; i < num_symbols && read < max_symbol; ++read) {
        br_.fill();
        const std::uint16_t s = TW_TRY(tree.read_symbol(br_));
        if (s < 16) {
            lengths[i++] = s;
            if (s != 0) prev = s;
            continue;
        }
        std::uint32_t repeat;
        std::uint16_t value = 0;
        // Symbol 16 repeats the previous non-zero length 3 to 6 times, 17 writes 3 to 10 zeros and
        // 18 writes 11 to 138 zeros.
        if (s == 16) {
            repeat = 3 + TW_TRY(br_.read(2));
            value = prev;
        } else if (s == 17) {
            repeat = 3 + TW_TRY(br_.read(3));
        } else {
            repeat = 11 + TW_TRY(br_.read(7));
        }
        // A run must end within the alphabet; without this check the fill would write past the
        // span.
        if (i + repeat > num_symbols) return std::unexpected(DecodingError::BitStreamError);
        std::fill_n(lengths.begin() + i, repeat, value);
        i += repeat;
    }
    return {};
}

// Reads one tree in either of two forms. A leading 1 bit gives one or two symbols written out
// directly, and a 0 bit gives a full list of code lengths.
DecodeResult<HuffmanTree> LosslessDecoder::read_huffman_code(std::uint32_t alphabet_size) {
    if (TW_TRY(br_.read(1)) != 0) {
        const bool two = TW_TRY(br_.read(1)) != 0;
        const bool first_8_bits = TW_TRY(br_.read(1)) != 0;
        const auto first = static_cast<std::uint16_t>(TW_TRY(br_.read(first_8_bits ? 8 : 1)));
        if (first >= alphabet_size) return std::unexpected(DecodingError::BitStreamError);
        if (!two) return HuffmanTree::single(first);
        const auto second = static_cast<std::uint16_t>(TW_TRY(br_.read(8)));
        // The format gives symbols past the alphabet no meaning (a distance prefix of 40..255).
        if (second >= alphabet_size) return std::unexpected(DecodingError::BitStreamError);
        return HuffmanTree::two(first, second);
    }
    std::array<std::uint16_t, 19> cl{};
    // k runs from 4 to 19, so it never passes the end of CODE_LENGTH_ORDER.
    const std::uint32_t k = TW_TRY(br_.read(4)) + 4;
    for (std::uint32_t i = 0; i < k; ++i) cl[CODE_LENGTH_ORDER[i]] = static_cast<std::uint16_t>(TW_TRY(br_.read(3)));
    // Sized for the largest alphabet, 256 + 24 + 2048 = 2328 symbols with an 11-bit cache, and
    // zeroed because the reader may stop early.
    std::array<std::uint16_t, NUM_LITERALS + NUM_LENGTH_CODES + (1u << 11)> lengths{};
    const auto used = std::span(lengths).first(alphabet_size);
    TW_TRY_VOID(read_huffman_code_lengths(cl, alphabet_size, used));
    return HuffmanTree::build_implicit(used);
}

// Reads the optional map from blocks to code groups, then five trees per group in the order green,
// red, blue, alpha, distance. Only the main image may carry a map; without one a single group
// serves the whole image.
DecodeResult<HuffmanInfo> LosslessDecoder::read_huffman_codes(bool read_meta, std::uint32_t width,
                                                              std::uint32_t height, unsigned cache_bits) {
    HuffmanInfo info;
    std::uint32_t group_count = 1;
    if (read_meta && TW_TRY(br_.read(1)) != 0) {
        info.bits = static_cast<std::uint8_t>(TW_TRY(br_.read(3)) + 2);
        info.columns = div_round_up(width, info.bits);
        info.rows = div_round_up(height, info.bits);
        info.mask = (1u << info.bits) - 1;
        std::vector<std::uint8_t> meta;
        TW_TRY_VOID(decode_image_stream(info.columns, info.rows, false, [&] {
            meta.resize(std::size_t{info.columns} * info.rows * 4);
            return std::span(meta);
        }));
        info.meta_codes.resize(std::size_t{info.columns} * info.rows);
        std::uint32_t largest = 0;
        for (std::size_t i = 0; i < info.meta_codes.size(); ++i) {
            // The group number has its high byte in red and its low byte in green: red 1 and green
            // 2 name group 258. The number of groups in the stream follows from the largest one
            // named.
            const auto code = static_cast<std::uint16_t>(meta[4 * i] * 256u + meta[4 * i + 1]);
            info.meta_codes[i] = code;
            largest = std::max<std::uint32_t>(largest, code);
        }
        group_count = largest + 1;
    }
    const std::uint32_t cache_size = cache_bits ? (1u << cache_bits) : 0;
    const std::array<std::uint32_t, 5> alphabets = {NUM_LITERALS + NUM_LENGTH_CODES + cache_size, 256, 256, 256,
                                                    NUM_DISTANCE_CODES};
    // Groups no block names are read and dropped, so tables are kept only for codes in use.
    std::vector<bool> referenced(group_count, info.meta_codes.empty());
    for (std::uint16_t code : info.meta_codes) referenced[code] = true;
    // Unnamed groups must still be parsed, since the next group starts where they end. An empty
    // one takes their place so that the numbers in meta_codes stay valid as indices.
    for (std::uint32_t g = 0; g < group_count; ++g) {
        HuffmanCodeGroup group;
        for (std::size_t i = 0; i < 5; ++i) group.trees[i] = TW_TRY(read_huffman_code(alphabets[i]));
        if (!referenced[g]) {
            info.groups.emplace_back();
            continue;
        }
        const auto& t = group.trees;
        // When the four channel trees have one symbol each and green is a literal, each pixel of
        // the group has the same colour. The main loop then fills whole spans without reading
        // symbols. A length or cache symbol in the first tree rules this out.
        if (t[0].is_single() && t[1].is_single() && t[2].is_single() && t[3].is_single() &&
            t[0].single_symbol() < NUM_LITERALS) {
            group.constant = true;
            group.colour = std::uint32_t{t[1].single_symbol()} | (std::uint32_t{t[0].single_symbol()} << 8) |
                           (std::uint32_t{t[2].single_symbol()} << 16) | (std::uint32_t{t[3].single_symbol()} << 24);
        }
        info.groups.push_back(std::move(group));
    }
    return info;
}

// Decodes one image: cache size, codes, then pixels in row order as literals, cache hits or copies
// of earlier pixels. output is called once, after the codes are read. rows_done, if given,
// receives the number of finished rows, which may rise by more than one at a time.
DecodeResult<void> LosslessDecoder::decode_image_stream(std::uint32_t width, std::uint32_t height, bool is_main,
                                                        const Output& output, const RowsDone& rows_done) {
    const auto cache_bits = TW_TRY(read_color_cache());
    const HuffmanInfo info = TW_TRY(read_huffman_codes(is_main, width, height, cache_bits.value_or(0)));
    const std::span<std::uint8_t> out = output();
    ColorCache cache;
    if (cache_bits) {
        cache.bits = *cache_bits;
        cache.entries.assign(std::size_t{1} << cache.bits, 0);
    }
    // The caller sizes out for the image; sizes come from 14-bit fields, so the count fits 32 bits.
    if (out.size() / 4 < std::uint64_t{width} * height) return std::unexpected(DecodingError::BitStreamError);
    const std::uint32_t total = width * height;

    // A local copy of the reader lets it live in registers while pixel stores go through bytes.
    BitReader br = br_;
    std::uint8_t* const px = out.data();
    std::uint32_t* const cache_data = cache.entries.data();
    const unsigned cbits = cache.bits;
    // The test for zero bits keeps an absent cache from being written through a null pointer and
    // from a shift by 32.
    const auto insert = [&](std::uint32_t c) {
        if (cbits) cache_data[cache_slot(c, cbits)] = c;
    };

    // j is the next pixel to write. A span_end of 0 makes the first pass of the loop choose a
    // group.
    std::uint32_t j = 0;
    std::uint32_t span_end = 0;
    const HuffmanCodeGroup* group = &info.groups[0];
    DecodingError failure{};
    bool failed = false;
// The break leaves the pixel loop instead of returning, so the local reader is still written back
// below. The macros must therefore not be used inside an inner loop or a switch.
#define TW_VP8L_FAIL(error)  \
    {                            \
        failure = (error);       \
        failed = true;           \
        break;                   \
    }
// The fast lookup only signals failure, and read_symbol is then run to obtain the error itself.
#define TW_VP8L_SYMBOL(i)                                                                     \
    ({                                                                                        \
        const std::uint32_t s_ = group->trees[i].try_symbol(br);                              \
        if (s_ == HuffmanTree::FAILED) TW_VP8L_FAIL(group->trees[i].read_symbol(br).error()); \
        s_;                                                                                   \
    })
#define TW_VP8L_PREFIX(p)                                                \
    ({                                                                   \
        const std::uint32_t v_ = prefix_value(br, (p));                  \
        if (v_ == 0) TW_VP8L_FAIL(DecodingError::BitStreamError);        \
        v_;                                                              \
    })
    // Spans end at row ends too when rows are reported (a constant span then fills in pieces,
    // each inserting the same colour).
    std::uint32_t row_end = rows_done ? width : total;
    while (j < total) {
        br.fill();
        if (j >= span_end) {
            // A copy can run over several row ends, so the count comes from j: at width 10 and j =
            // 25 two rows are reported and the next stop is 30. Without a callback row_end equals
            // total and this branch is not reached.
            if (j >= row_end) {
                rows_done(j / width);
                row_end = (j / width + 1) * width;
            }
            if (info.bits == 0) {
                span_end = total;
            } else {
                const std::uint32_t x = j % width, y = j / width;
                group = &info.groups[info.meta_codes[std::size_t{y >> info.bits} * info.columns + (x >> info.bits)]];
                // x | mask is the last column of the block, cut to the image. With width 10 and
                // blocks of 4, j = 14 gives a span up to 18, and j = 18 one up to 20 rather than
                // 22.
                span_end = y * width + std::min(width - 1, x | info.mask) + 1;
            }
            span_end = std::min(span_end, row_end);
            if (group->constant) {
                for (std::uint32_t k = j; k < span_end; ++k) store(px + 4 * std::size_t{k}, group->colour);
                // One insertion is enough, as the same colour goes to the same slot.
                insert(group->colour);
                j = span_end;
                continue;
            }
        }
        const std::uint32_t g = TW_VP8L_SYMBOL(0);
        if (g < NUM_LITERALS) {
            const std::uint32_t r = TW_VP8L_SYMBOL(1);
            const std::uint32_t b = TW_VP8L_SYMBOL(2);
            // A symbol code can take 15 bits, so with 14 or fewer left the alpha symbol might be
            // cut short.
            if (br.count <= 14) br.fill();
            const std::uint32_t a = TW_VP8L_SYMBOL(3);
            const std::uint32_t c = r | (g << 8) | (b << 16) | (a << 24);
            store(px + 4 * std::size_t{j}, c);
            insert(c);
            ++j;
        } else if (g >= NUM_LITERALS + NUM_LENGTH_CODES) {
            if (!cbits) {
                failure = DecodingError::BitStreamError;
                failed = true;
                break;
            }
            store(px + 4 * std::size_t{j}, cache_data[g - (NUM_LITERALS + NUM_LENGTH_CODES)]);
            ++j;
        } else {
            const std::uint32_t length = TW_VP8L_PREFIX(g - NUM_LITERALS);
            br.fill();
            const std::uint32_t d = TW_VP8L_SYMBOL(4);
            const std::uint32_t code = TW_VP8L_PREFIX(d);
            std::uint32_t dist;
            // Codes above 120 are plain distances, 121 meaning 1. Lower ones name a nearby pixel,
            // which in a narrow image can fall at or after the current one: at width 1, {-1, 1}
            // gives 0, and the distance is then taken as 1.
            if (code > 120) {
                dist = code - 120;
            } else {
                const auto& m = DISTANCE_MAP[code - 1];
                const std::int64_t v = m[0] + std::int64_t{m[1]} * width;
                dist = v < 1 ? 1 : static_cast<std::uint32_t>(v);
            }
            // Stops copies that would write past the image or read before its start. Comparing
            // with total - j avoids a sum that could wrap.
            if (length > total - j || dist > j) {
                failure = DecodingError::BitStreamError;
                failed = true;
                break;
            }
            std::uint8_t* dst = px + 4 * std::size_t{j};
            const std::uint8_t* src = dst - 4 * std::size_t{dist};
            // memcpy is allowed only when the ranges do not overlap. Otherwise pixels go one by
            // one from the front, so that the source takes in those just written: distance 2 and
            // length 5 after A B gives A B A B A.
            if (dist >= length) {
                std::memcpy(dst, src, 4 * std::size_t{length});
            } else if (dist == 1) {
                const std::uint32_t c = load(src);
                for (std::uint32_t k = 0; k < length; ++k) store(dst + 4 * k, c);
            } else {
                for (std::uint32_t k = 0; k < length; ++k) store(dst + 4 * k, load(src + 4 * k));
            }
            // Colours go in from first to last, because the later one must win when two share a
            // slot.
            if (cbits && dist > 1)
                for (std::uint32_t k = 0; k < length; ++k) insert(load(dst + 4 * k));
            j += length;
        }
    }
#undef TW_VP8L_PREFIX
#undef TW_VP8L_SYMBOL
#undef TW_VP8L_FAIL
    br_ = br;
    if (failed) return std::unexpected(failure);
    // The loop ends without reporting the rows finished last, so they are reported here.
    if (rows_done) rows_done(height);
    return {};
}

// Undoes the transforms over the whole image, last read first. This way serves images with a
// colour table, where rows change from the packed to the full width.
void LosslessDecoder::apply_transforms(std::span<std::uint8_t> buf, std::uint32_t coded_width) const {
    (void)coded_width;  // each transform keeps the width it was read at
    for (unsigned i = transform_count_; i-- > 0;) {
        const TransformType type = order_[i];
        const Transform& t = *transforms_[static_cast<std::size_t>(type)];
        switch (type) {
            case TransformType::Predictor: inverse_predictor(buf, t.width, height_, t); break;
            case TransformType::CrossColor: inverse_cross_color(buf, t.width, height_, t); break;
            case TransformType::SubtractGreen: add_green(buf, std::uint64_t{t.width} * height_); break;
            case TransformType::ColorIndexing:
                expand_color_index(buf, t.width, height_, t.table_size, color_table_);
                break;
        }
    }
}

// Undoes the transforms for rows from to to - 1, in place when rgb is empty. Predictions use the
// row above, which is kept in scratch, so rows must be handed over in ascending order from 0 with
// the same scratch. No colour table may be among the transforms, as widths are taken to be the
// full one.
void LosslessDecoder::transform_rows(std::span<std::uint8_t> buf, std::span<std::uint8_t> rgb, std::uint32_t from,
                                     std::uint32_t to, RowScratch& scratch) const {
    const std::size_t w = width_;
    scratch.top.resize(4 * (w + 1));
    if (!rgb.empty()) scratch.row.resize(4 * w);
    for (std::uint32_t y = from; y < to; ++y) {
        std::uint8_t* row = buf.data() + 4 * y * w;
        // For RGB output the work is done on a copy. The rows in buf must keep their decoded
        // values, since later copies in the bitstream still read from them.
        if (!rgb.empty()) row = static_cast<std::uint8_t*>(std::memcpy(scratch.row.data(), row, 4 * w));
        for (unsigned i = transform_count_; i-- > 0;) {
            const TransformType type = order_[i];
            const Transform& t = *transforms_[static_cast<std::size_t>(type)];
            switch (type) {
                case TransformType::Predictor:
                    inverse_predictor_row(row, scratch.top.data(), y, width_, t);
                    // The row is saved right after its prediction is undone, because the next row
                    // predicts from that state and not from the one left by the transforms that
                    // follow.
                    std::memcpy(scratch.top.data(), row, 4 * w);
                    break;
                case TransformType::CrossColor: inverse_cross_color_row(row, y, width_, t); break;
                case TransformType::SubtractGreen: add_green_run(row, w); break;
                case TransformType::ColorIndexing: break;  // not taken this way
            }
        }
        if (!rgb.empty()) drop_alpha(row, rgb.data() + 3 * y * w, w);
    }
}

// The header must come first, as it sets the width and height the transforms use. Without a colour
// table the rows already have full width and are finished one at a time in the output itself.
DecodeResult<void> LosslessDecoder::decode_frame(std::uint32_t width, std::uint32_t height, const Output& out) {
    TW_TRY(read_frame_header(width, height));
    const std::uint32_t coded_width = TW_TRY(read_transforms());
    std::span<std::uint8_t> buf;
    TW_TRY_VOID(decode_image_stream(coded_width, height_, true, [&] { return buf = out(); }));
    if (transforms_[static_cast<std::size_t>(TransformType::ColorIndexing)]) {
        apply_transforms(buf, coded_width);
    } else {
        RowScratch scratch;
        transform_rows(buf, {}, 0, height_, scratch);
    }
    return {};
}

DecodeResult<void> LosslessDecoder::decode_frame_rgb(std::uint32_t width, std::uint32_t height, const Output& out) {
    // Decoded through RGBA: copies and cache entries need the true alpha to hash alike.
    TW_TRY(read_frame_header(width, height));
    const std::uint32_t coded_width = TW_TRY(read_transforms());
    // Every pixel is stored (and every row grown to the full width) before the transforms read it.
    // Without a colour index each row is transformed into the output as soon as it is decoded.
    std::vector<std::uint8_t> rgba;
    std::span<std::uint8_t> rgb;
    const bool by_row = !transforms_[static_cast<std::size_t>(TransformType::ColorIndexing)];
    RowScratch scratch;
    std::uint32_t done = 0;
    const auto rows_done = [&](std::uint32_t rows) {
        // Limits the work to the rows the output has room for. rgb is already set here, because
        // the image decoder calls its output callback before it reports rows.
        rows = static_cast<std::uint32_t>(std::min<std::size_t>(rows, rgb.size() / (3 * std::size_t{width_})));
        // Nothing is left to do when a report brings no new rows, as happens once a short output
        // is full.
        if (rows <= done) return;
        transform_rows(rgba, rgb, done, rows, scratch);
        done = rows;
    };
    TW_TRY_VOID(decode_image_stream(
        coded_width, height_, true,
        [&] {
            rgba = memory::huge_uninitialized_bytes(std::size_t{width} * height * 4);
            // Row-by-row output needs its buffer before the first row is reported; with a colour
            // table it is requested only after the whole image has been decoded.
            if (by_row) rgb = out();
            return std::span(rgba);
        },
        by_row ? RowsDone(rows_done) : RowsDone()));
    if (by_row) return {};
    rgb = out();
    apply_transforms(rgba, coded_width);
    const std::size_t rows = std::min<std::size_t>(rgb.size() / (3 * std::size_t{width_}), height_);
    // Rows can be split among threads because drop_alpha writes exactly three bytes per pixel and
    // so never touches the start of the next row.
    parallel::for_ranges(rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y)
            drop_alpha(rgba.data() + 4 * y * width_, rgb.data() + 3 * y * width_, width_);
    });
    return {};
}

}  // namespace tarnwick::codecs::webp::native::lossless
