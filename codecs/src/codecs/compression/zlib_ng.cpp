// The deflate engine: a matcher turns the input into tokens, the block writer turns tokens into RFC
// 1951 blocks.

#include "codecs/compression/zlib_ng.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "codecs/cpu.hpp"
#include "codecs/compression/deflate.hpp"
#include "codecs/lazy.hpp"

namespace tarnwick::codecs::compression::zlib_ng {
namespace {

// Turns input into a zlib stream in two halves: matchers make tokens, each a literal or a length
// with a distance, and the block writer codes a run of tokens as a stored, fixed or dynamic block
// by comparing their costs. The level-6 stream joins the two row by row: bytes enter the matcher's
// buffer, rows are tokenised once enough later bytes are held, full blocks are queued and written,
// and finishing flushes the rest and adds the checksum. Matcher positions are offsets into the
// whole input, so buffer and hash window can move beneath them.
constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Shortest length of each code; the extra bits add to it. Code 8 has one extra bit and base 11, so
// it covers lengths 11 and 12.
constexpr std::array<std::uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                                       15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 30> DIST_EXTRA = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Nearest distance of each code. The last one, 24577 with 13 extra bits, reaches 24577 + 8191 =
// 32768, the farthest a match can point.
constexpr std::array<std::uint16_t, 30> DIST_BASE = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                     33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
// Only the three repeat symbols, 16 to 18, carry extra bits: 2, 3 and 7.
constexpr std::array<std::uint8_t, 19> BL_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which code-length code lengths are sent.
constexpr std::array<std::uint8_t, 19> BL_ORDER = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr unsigned MAX_BITS = 15;
constexpr std::size_t END_BLOCK = 256;
// Symbols for runs of code lengths: 16 repeats the previous length 3 to 6 times, 17 and 18 stand
// for 3 to 10 and 11 to 138 zeros.
constexpr std::size_t REP_3_6 = 16;
constexpr std::size_t REPZ_3_10 = 17;
constexpr std::size_t REPZ_11_138 = 18;
constexpr std::size_t MAX_STORED = 65535;

// Match length - 3 -> length code.
constexpr std::array<std::uint8_t, 256> make_length_codes() {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t code = 0; code < 28; ++code) {
        for (std::size_t i = 0; i < (std::size_t{1} << LENGTH_EXTRA[code]); ++i) {
            t[LENGTH_BASE[code] - 3 + i] = static_cast<std::uint8_t>(code);
        }
    }
    t[255] = 28;  // 258 has its own code; 227 + 31 would otherwise claim it
    return t;
}
constexpr auto LENGTH_CODE = make_length_codes();
static_assert(LENGTH_CODE[0] == 0 && LENGTH_CODE[254] == 27 && LENGTH_CODE[255] == 28);

// Distance - 1 -> code: the first 256 entries direct, then by (distance - 1) >> 7.
constexpr std::array<std::uint8_t, 512> make_dist_codes() {
    // Codes for distances past 256 span at least 128 each and start on a multiple of 128 (counted
    // from 0), so one entry per 128 distances is exact. Distance 300 gives d = 299 and 299 >> 7 =
    // 2, and entry 258 holds code 16, which covers 257 to 384.
    std::array<std::uint8_t, 512> t{};
    for (std::size_t code = 0; code < 30; ++code) {
        const std::size_t span = std::size_t{1} << DIST_EXTRA[code];
        for (std::size_t i = 0; i < span; ++i) {
            const std::size_t d = DIST_BASE[code] - 1 + i;
            if (d < 256) {
                t[d] = static_cast<std::uint8_t>(code);
            } else {
                t[256 + (d >> 7)] = static_cast<std::uint8_t>(code);
            }
        }
    }
    return t;
}
constexpr auto DIST_CODE = make_dist_codes();
static_assert(DIST_CODE[0] == 0 && DIST_CODE[4] == 4 && DIST_CODE[256 + (32767 >> 7)] == 29);

// The distance must be 1 to 32768: 0 would wrap to a huge index and 32769 would read past the
// table.
inline unsigned dist_code_of(std::size_t distance) noexcept {
    const std::size_t d = distance - 1;
    return d < 256 ? DIST_CODE[d] : DIST_CODE[256 + (d >> 7)];
}

// Deflate sends Huffman codes from their top bit while the writer fills bytes from the lowest, so
// codes are kept reversed: 110 in 3 bits becomes 011.
constexpr std::uint16_t bit_reverse(std::uint16_t code, unsigned len) {
    std::uint16_t r = 0;
    for (unsigned i = 0; i < len; ++i) {
        r = static_cast<std::uint16_t>((r << 1) | (code & 1));
        code = static_cast<std::uint16_t>(code >> 1);
    }
    return r;
}

// Fixed codes of RFC 1951, stored bit-reversed.
struct FixedCodes {
    // There are 288 entries because the fixed code is defined over that many, though symbols 286
    // and 287 never occur in data.
    std::array<std::uint16_t, 288> lit_code{};
    std::array<std::uint8_t, 288> lit_len{};
    std::array<std::uint16_t, 30> dist_code{};
};

constexpr FixedCodes make_fixed_codes() {
    FixedCodes f{};
    for (std::size_t s = 0; s < 288; ++s) {
        std::uint16_t code = 0;
        unsigned len = 0;
        // The four ranges of the fixed literal code have 8, 9, 7 and 8 bits. Symbol 0 is 00110000,
        // reversed 00001100 or 0x0C, and the end-of-block symbol 256 is seven zero bits.
        if (s < 144) {
            code = static_cast<std::uint16_t>(0x30 + s), len = 8;
        } else if (s < 256) {
            code = static_cast<std::uint16_t>(0x190 + (s - 144)), len = 9;
        } else if (s < 280) {
            code = static_cast<std::uint16_t>(s - 256), len = 7;
        } else {
            code = static_cast<std::uint16_t>(0xC0 + (s - 280)), len = 8;
        }
        f.lit_code[s] = bit_reverse(code, len);
        f.lit_len[s] = static_cast<std::uint8_t>(len);
    }
    for (std::size_t d = 0; d < 30; ++d) f.dist_code[d] = bit_reverse(static_cast<std::uint16_t>(d), 5);
    return f;
}
constexpr FixedCodes FIXED = make_fixed_codes();
static_assert(FIXED.lit_code[0] == 0x0C && FIXED.lit_len[256] == 7 && FIXED.lit_code[256] == 0);

constexpr std::array<std::uint8_t, L_CODES> make_static_lit_lengths() {
    std::array<std::uint8_t, L_CODES> t{};
    for (std::size_t s = 0; s < L_CODES; ++s) t[s] = FIXED.lit_len[s];
    return t;
}
constexpr auto STATIC_LIT_LEN = make_static_lit_lengths();
constexpr unsigned STATIC_DIST_LEN = 5;

// In order: symbol count, longest code, extra-bit table, first symbol with an entry in that table,
// and whether a fixed code exists to compare with. For literals the table starts at 257, the first
// length symbol.
const TreeDesc LITERAL_DESC{L_CODES, MAX_BITS, LENGTH_EXTRA, 257, true};
const TreeDesc DISTANCE_DESC{D_CODES, MAX_BITS, DIST_EXTRA, 0, true};
// Limited to 7 bits because these lengths are themselves sent in 3 bits each. No fixed counterpart
// exists, so no static cost is kept.
const TreeDesc CODELENGTH_DESC{BL_CODES, 7, BL_EXTRA, 0, false};

// Asked only for trees with has_static set, so whatever is not the literal tree is the distance
// tree, whose fixed codes all have 5 bits.
unsigned static_length(const TreeDesc& desc, std::size_t symbol) noexcept {
    return desc.elems == L_CODES ? STATIC_LIT_LEN[symbol] : STATIC_DIST_LEN;
}

// a sorts before b: lower frequency, then lower or equal depth.
bool smaller(const TreeNode& a, const TreeNode& b) noexcept {
    return a.freq < b.freq || (a.freq == b.freq && a.depth <= b.depth);
}

// Writes one Huffman code (already bit-reversed) or fixed-length value.
inline void send_symbol(BitWriter& w, const TreeNode& node) { w.write_bits(node.code, node.len); }

// Walks a tree's code lengths as run-length symbols; `emit(symbol, extra_value, extra_bits, repeat)`
// is called once per symbol group, with repeat > 1 only for plain repeated symbols; it returns
// false to stop the walk.
template <class Emit>
void walk_code_lengths(std::span<const TreeNode> nodes, int max_code, Emit&& emit) {
    // No length equals -1, so the first nonzero run sends its length in full before a repeat
    // symbol can refer to it.
    int prevlen = -1;
    unsigned nextlen = nodes[0].len;
    unsigned count = 0;
    unsigned max_count = 7;
    unsigned min_count = 4;
    if (nextlen == 0) max_count = 138, min_count = 3;
    for (int n = 0; n <= max_code; ++n) {
        const unsigned curlen = nextlen;
        // A length no node can have closes the last run and avoids looking past max_code.
        nextlen = n == max_code ? 0xFFFFu : nodes[static_cast<std::size_t>(n) + 1].len;
        ++count;
        if (count < max_count && curlen == nextlen) continue;
        if (count < min_count) {
            if (!emit(curlen, 0u, 0u, count)) return;
        } else if (curlen != 0) {
            // REP_3_6 copies the length before it, so a new length is sent once first. Five 5s go
            // out as a 5, then REP_3_6 with extra 4 - 3 = 1; ten go out as a 5, a repeat of 6 and
            // a repeat of 3.
            if (static_cast<int>(curlen) != prevlen) {
                if (!emit(curlen, 0u, 0u, 1u)) return;
                --count;
            }
            if (!emit(REP_3_6, count - 3, 2u, 1u)) return;
        } else if (count <= 10) {
            if (!emit(REPZ_3_10, count - 3, 3u, 1u)) return;
        } else {
            if (!emit(REPZ_11_138, count - 11, 7u, 1u)) return;
        }
        count = 0;
        prevlen = static_cast<int>(curlen);
        // Limits for the next run. Zeros may run to 138. If a run was cut at its maximum and the
        // same length goes on, it needs no plain copy, so 3 to 6 fit one repeat; a new length
        // needs that copy, so 4 to 7.
        if (nextlen == 0) {
            max_count = 138, min_count = 3;
        } else if (curlen == nextlen) {
            max_count = 6, min_count = 3;
        } else {
            max_count = 7, min_count = 4;
        }
    }
}

}  // namespace

const TreeDesc& literal_desc() noexcept { return LITERAL_DESC; }
const TreeDesc& distance_desc() noexcept { return DISTANCE_DESC; }
const TreeDesc& codelength_desc() noexcept { return CODELENGTH_DESC; }

// The length must lie between 3 and 258; a smaller one would wrap to an index far outside the
// table.
unsigned length_code(std::size_t length) noexcept { return LENGTH_CODE[length - 3]; }

unsigned distance_code(std::size_t distance) noexcept { return dist_code_of(distance); }

// ---- Huffman trees -------------------------------------------------------

void pq_down(std::span<std::size_t> heap, std::size_t heap_len, std::span<const TreeNode> nodes, std::size_t k) {
    const std::size_t v = heap[k];
    std::size_t j = k << 1;
    while (j <= heap_len) {
        if (j < heap_len && smaller(nodes[heap[j + 1]], nodes[heap[j]])) ++j;
        if (smaller(nodes[v], nodes[heap[j]])) break;
        heap[k] = heap[j];
        k = j;
        j <<= 1;
    }
    heap[k] = v;
}

// Builds a length-limited Huffman code from one count per symbol. The result holds code and length
// of each node, the highest symbol in use, and the cost in bits under this code (opt_len) and
// under the fixed one (static_len), extra bits included, for the block writer to compare.
BuiltTree build_tree(const TreeDesc& desc, std::span<const std::uint32_t> freqs) {
    const std::size_t elems = desc.elems;
    const std::size_t heap_size = 2 * elems + 1;
    BuiltTree t;
    t.nodes.assign(heap_size, TreeNode{});
    auto& nodes = t.nodes;
    for (std::size_t n = 0; n < elems; ++n) nodes[n].freq = freqs[n];

    // Serves two uses at once: the heap shrinks at the front while the nodes taken from it are
    // stacked from the back, so in the end the back lists the tree from the root on.
    std::vector<std::size_t> heap(heap_size + 1, 0);
    std::size_t heap_len = 0;
    int max_code = -1;
    for (std::size_t n = 0; n < elems; ++n) {
        if (nodes[n].freq != 0) {
            heap[++heap_len] = n;
            max_code = static_cast<int>(n);
        }
    }
    // A valid code needs two symbols: force some in with frequency 1.
    while (heap_len < 2) {
        // With no symbol at all, 0 and 1 are added; with only symbol 5, symbol 0 is. The costs are
        // lowered here because the tally further down counts each forced symbol once, at length 1,
        // which leaves the totals as if it were absent.
        std::size_t node = 0;
        if (max_code < 2) {
            ++max_code;
            node = static_cast<std::size_t>(max_code);
        }
        heap[++heap_len] = node;
        nodes[node].freq = 1;
        nodes[node].depth = 0;
        t.opt_len -= 1;
        if (desc.has_static) t.static_len -= static_length(desc, node);
    }
    t.max_code = max_code;

    // Orders the heap from its last parent up to the root. k is unsigned, so the loop has to stop
    // at 1.
    for (std::size_t k = heap_len / 2; k >= 1; --k) pq_down(heap, heap_len, nodes, k);

    std::size_t next = elems;
    std::size_t heap_max = heap_size;
    do {
        // Joins the two least frequent nodes under a new one until only the root is left.
        // Frequencies 1, 1 and 2 first join the ones into a node of 2, then that with the other 2,
        // giving lengths 2, 2 and 1.
        const std::size_t n = heap[1];
        heap[1] = heap[heap_len--];
        pq_down(heap, heap_len, nodes, 1);
        const std::size_t m = heap[1];
        heap[--heap_max] = n;
        heap[--heap_max] = m;
        nodes[next].freq = nodes[n].freq + nodes[m].freq;
        // Depth settles ties between equal frequencies in favour of the shallower node, which
        // keeps the tree from growing needlessly deep.
        nodes[next].depth = static_cast<std::uint8_t>(std::max(nodes[n].depth, nodes[m].depth) + 1);
        nodes[n].dad = nodes[m].dad = next;
        heap[1] = next++;
        pq_down(heap, heap_len, nodes, 1);
    } while (heap_len >= 2);
    heap[--heap_max] = heap[1];

    // Code lengths from the tree, clamped to max_length; clamps are counted and repaired.
    std::array<std::uint32_t, MAX_BITS + 1> bl_count{};
    const unsigned max_length = desc.max_length;
    int overflow = 0;
    // The root comes first in this list and each parent before its children, so a parent's length
    // is known by the time a child adds 1 to it.
    nodes[heap[heap_max]].len = 0;
    for (std::size_t h = heap_max + 1; h < heap_size; ++h) {
        const std::size_t n = heap[h];
        unsigned bits = nodes[nodes[n].dad].len + 1u;
        if (bits > max_length) {
            bits = max_length;
            ++overflow;
        }
        nodes[n].len = static_cast<std::uint16_t>(bits);
        // Internal nodes are numbered from elems up. They need a length for their children's sake
        // but have no code, so they stay out of bl_count and the costs.
        if (static_cast<int>(n) > max_code) continue;  // internal node
        bl_count[bits] += 1;
        unsigned xbits = 0;
        if (n >= desc.extra_base) xbits = desc.extra_bits[n - desc.extra_base];
        const std::int64_t f = nodes[n].freq;
        t.opt_len += f * static_cast<std::int64_t>(bits + xbits);
        if (desc.has_static) t.static_len += f * static_cast<std::int64_t>(static_length(desc, n) + xbits);
    }
    if (overflow > 0) {
        // Move leaves down from the deepest non-full level until the overflow is absorbed.
        do {
            unsigned bits = max_length - 1;
            while (bl_count[bits] == 0) --bits;
            // Each pass lowers one leaf by a level and hangs an overlong leaf beside it, which
            // takes one code off max_length. That settles two clamped nodes, hence the step of 2.
            bl_count[bits] -= 1;
            bl_count[bits + 1] += 2;
            bl_count[max_length] -= 1;
            overflow -= 2;
        } while (overflow > 0);
        // Reassign lengths in heap order (by frequency), longest first.
        std::size_t h = heap_size;
        for (unsigned bits = max_length; bits != 0; --bits) {
            std::uint32_t n = bl_count[bits];
            // The back of the heap holds the rarest symbols, so walking it from the end gives them
            // the longest codes. opt_len is corrected by the change in bits times the frequency.
            while (n != 0) {
                const std::size_t m = heap[--h];
                if (static_cast<int>(m) > max_code) continue;
                if (nodes[m].len != bits) {
                    t.opt_len += (static_cast<std::int64_t>(bits) - nodes[m].len) *
                                 static_cast<std::int64_t>(nodes[m].freq);
                    nodes[m].len = static_cast<std::uint16_t>(bits);
                }
                --n;
            }
        }
    }

    // Canonical codes, bit-reversed for LSB-first writing.
    std::array<std::uint16_t, MAX_BITS + 1> next_code{};
    std::uint32_t code = 0;
    // First code of each length. Symbols with lengths 2, 1, 3 and 3 give first codes 0, 2 and 6
    // for lengths 1, 2 and 3, and so the codes 10, 0, 110 and 111. Within a length, codes rise
    // with the symbol number, which lets a decoder rebuild them from the lengths alone.
    for (unsigned bits = 1; bits <= MAX_BITS; ++bits) {
        code = (code + bl_count[bits - 1]) << 1;
        next_code[bits] = static_cast<std::uint16_t>(code);
    }
    for (int n = 0; n <= max_code; ++n) {
        const unsigned len = nodes[static_cast<std::size_t>(n)].len;
        if (len == 0) continue;
        nodes[static_cast<std::size_t>(n)].code = bit_reverse(next_code[len]++, len);
    }
    return t;
}

// Adds to bl_freq without clearing it, so the literal and distance trees can be counted into one
// table by two calls.
void scan_tree_with(std::span<const TreeNode> nodes, int max_code, std::span<std::uint32_t, BL_CODES> bl_freq) {
    walk_code_lengths(nodes, max_code, [&](std::size_t sym, unsigned, unsigned, unsigned repeat) {
        bl_freq[sym] += repeat;
        return true;
    });
}

Status scan_tree_with(std::span<const TreeNode> nodes, int max_code, std::span<std::uint32_t, BL_CODES> bl_freq,
                      const error::WorkToken* token) {
    TW_TRY_VOID(checkpoint(token));
    scan_tree_with(nodes, max_code, bl_freq);
    return checkpoint(token);
}

// Takes the same walk as scan_tree_with, so each symbol sent here was counted there and has a code
// in bl_tree. A failed checkpoint stops the walk and comes back through the captured status, with
// part of the tree already in w.
Status send_tree_with(std::span<const TreeNode> nodes, int max_code, const BuiltTree& bl_tree, BitWriter& w,
                      const error::WorkToken* token) {
    Status status;
    walk_code_lengths(nodes, max_code, [&](std::size_t sym, unsigned extra, unsigned extra_bits, unsigned repeat) {
        for (unsigned i = 0; i < repeat; ++i) {
            status = checkpoint(token);
            if (!status) return false;
            send_symbol(w, bl_tree.nodes[sym]);
        }
        if (extra_bits != 0) w.write_bits(extra, extra_bits);
        return true;
    });
    return status;
}

void send_tree_with(std::span<const TreeNode> nodes, int max_code, const BuiltTree& bl_tree, BitWriter& w) {
    (void)send_tree_with(nodes, max_code, bl_tree, w, nullptr);
}

// Writes what a dynamic block needs before its tokens: three counts, the lengths of the
// code-length code in BL_ORDER, then both trees. lit.max_code must be at least 256, which
// emit_one_block ensures by counting the end-of-block symbol.
Status send_trees_with(const BuiltTree& lit, const BuiltTree& dist, const BuiltTree& bl, std::size_t max_blindex,
                       BitWriter& w, const error::WorkToken* token) {
    // The format stores counts less their minimum: literals less 257, distances less 1, code
    // lengths less 4. max_code and max_blindex are last indexes, already one below the count, so
    // 256, 0 and 3 are taken off.
    w.write_bits(static_cast<std::uint32_t>(lit.max_code - 256), 5);
    w.write_bits(static_cast<std::uint32_t>(dist.max_code), 5);
    w.write_bits(static_cast<std::uint32_t>(max_blindex - 3), 4);
    for (std::size_t rank = 0; rank <= max_blindex; ++rank) {
        TW_TRY_VOID(checkpoint(token));
        w.write_bits(bl.nodes[BL_ORDER[rank]].len, 3);
    }
    TW_TRY_VOID(send_tree_with(lit.nodes, lit.max_code, bl, w, token));
    return send_tree_with(dist.nodes, dist.max_code, bl, w, token);
}

// At most 15 + 5 + 15 + 13 bits a token.
constexpr std::size_t MAX_TOKEN_BITS = 48;

namespace {

// Flattens two codes into direct tables, so writing a token needs no look at a tree. The callables
// return code and length for a symbol, which lets fixed and dynamic codes share this routine.
template <class LitCode, class DistCode>
void fill_codes(BlockCodes& c, LitCode&& lit, DistCode&& dist) {
    for (std::size_t s = 0; s < L_CODES; ++s) {
        const auto [code, len] = lit(s);
        c.lit_code[s] = code;
        c.lit_len[s] = static_cast<std::uint8_t>(len);
    }
    for (std::size_t s = 0; s < D_CODES; ++s) {
        const auto [code, len] = dist(s);
        c.dist_code[s] = code;
        c.dist_len[s] = static_cast<std::uint8_t>(len);
    }
    for (std::size_t i = 0; i < 256; ++i) {
        const unsigned lc = LENGTH_CODE[i];
        const unsigned sym = 257 + lc;
        // Length code and extra bits merged into one value, found by length - 3. For length 12, i
        // is 9, the code is 8, and the extra value 12 - 11 = 1 sits just above the Huffman bits.
        c.len_bits[i] = c.lit_code[sym] | (static_cast<std::uint32_t>(i + 3 - LENGTH_BASE[lc]) << c.lit_len[sym]);
        c.len_n[i] = static_cast<std::uint8_t>(c.lit_len[sym] + LENGTH_EXTRA[lc]);
    }
}

BlockCodes make_fixed_block_codes() {
    BlockCodes c;
    fill_codes(
        c, [](std::size_t s) { return std::pair<std::uint16_t, unsigned>{FIXED.lit_code[s], FIXED.lit_len[s]}; },
        [](std::size_t s) { return std::pair<std::uint16_t, unsigned>{FIXED.dist_code[s], 5u}; });
    return c;
}

}  // namespace

// Constant-initialised, so it is ready even for code that runs before main.
constinit Lazy<BlockCodes> g_fixed_block_codes;

const BlockCodes& fixed_block_codes() noexcept { return g_fixed_block_codes.get(make_fixed_block_codes); }

// Builds the whole match as one number, lowest bits first: length code, its extra bits, distance
// code, its extra bits. Distance 300 has code 16 and the extra value 300 - 257 = 43 in 7 bits.
void put_match(WideBitWriter::Cursor& out, const BlockCodes& c, std::size_t length, std::size_t distance) noexcept {
    const std::size_t li = length - 3;
    const unsigned dc = dist_code_of(distance);
    const std::uint64_t dbits =
        c.dist_code[dc] | (static_cast<std::uint64_t>(distance - DIST_BASE[dc]) << c.dist_len[dc]);
    out.put(c.len_bits[li] | (dbits << c.len_n[li]), c.len_n[li] + c.dist_len[dc] + DIST_EXTRA[dc]);
}

namespace {

// The tokens as puts: two literals in a row go out together, a match as one
// put of at most 48 bits. The writer's state stays in a local throughout; built
// once with checkpoints and once without, so the plain loop keeps it in registers.
template <bool Checked>
Status put_tokens_as(std::span<const DeflateToken> tokens, const BlockCodes& c, WideBitWriter& wide,
                     const error::WorkToken* token) {
    const std::size_t count = tokens.size();
    const DeflateToken* const t = tokens.data();
    WideBitWriter::Cursor out = wide.cursor();
    Status status;
    std::size_t i = 0;
    while (i < count) {
        // Leaves by break, not return, so that resume below still hands the local cursor's state
        // back to the writer.
        if (Checked && !(status = checkpoint(token))) break;
        if (t[i].is_literal()) {
            const std::uint8_t a = t[i].byte();
            std::uint64_t bits = c.lit_code[a];
            unsigned n = c.lit_len[a];
            // Two literals take at most 30 bits together, well within one put.
            if (i + 1 < count && t[i + 1].is_literal()) {
                if (Checked && !(status = checkpoint(token))) break;
                const std::uint8_t b = t[i + 1].byte();
                bits |= std::uint64_t{c.lit_code[b]} << n;
                n += c.lit_len[b];
                ++i;
            }
            ++i;
            out.put(bits, n);
        } else {
            put_match(out, c, t[i].length, t[i].distance());
            ++i;
        }
    }
    wide.resume(out);
    return status;
}

Status put_tokens(std::span<const DeflateToken> tokens, const BlockCodes& c, WideBitWriter& wide,
                  const error::WorkToken* token) {
    return token == nullptr ? put_tokens_as<false>(tokens, c, wide, nullptr)
                            : put_tokens_as<true>(tokens, c, wide, token);
}

}  // namespace

// Writes the tokens alone: the caller sends the block header and trees first and the end code
// afterwards.
Status emit_tokens_with(std::span<const DeflateToken> tokens, const BuiltTree& lit, const BuiltTree& dist,
                        BitWriter& w, const error::WorkToken* token) {
    BlockCodes codes;
    fill_codes(
        codes,
        [&](std::size_t s) { return std::pair<std::uint16_t, unsigned>{lit.nodes[s].code, lit.nodes[s].len}; },
        [&](std::size_t s) { return std::pair<std::uint16_t, unsigned>{dist.nodes[s].code, dist.nodes[s].len}; });
    WideBitWriter wide(w, tokens.size() * MAX_TOKEN_BITS);
    return put_tokens(tokens, codes, wide, token);
}

void send_code(BitWriter& w, const BuiltTree& lit) { send_symbol(w, lit.nodes[END_BLOCK]); }

// ---- Blocks ----------------------------------------------------------------

Status emit_fixed_block_with(std::span<const DeflateToken> tokens, bool last, BitWriter& w,
                             const error::WorkToken* token) {
    const BlockCodes& codes = fixed_block_codes();
    // Room for the worst case: 3 header bits, and the end code counted as one more token.
    WideBitWriter wide(w, 3 + (tokens.size() + 1) * MAX_TOKEN_BITS);
    // 2 is type 1, fixed codes, above a clear final bit; last makes it 3.
    wide.write_bits(2u + (last ? 1u : 0u), 3);
    TW_TRY_VOID(put_tokens(tokens, codes, wide, token));
    wide.write_bits(FIXED.lit_code[END_BLOCK], FIXED.lit_len[END_BLOCK]);
    return {};
}

void emit_fixed_block_with(std::span<const DeflateToken> tokens, bool last, BitWriter& w) {
    (void)emit_fixed_block_with(tokens, last, w, nullptr);
}

// w must stand on a byte boundary, since the bytes are appended to w.bytes directly, past the bit
// writer.
Status write_aligned_bytes_with(BitWriter& w, std::span<const std::uint8_t> bytes, const error::WorkToken* token) {
    if (token == nullptr) {
        w.bytes.insert(w.bytes.end(), bytes.begin(), bytes.end());
        return {};
    }
    constexpr std::size_t PIECE = 1024;
    for (std::size_t at = 0; at < bytes.size(); at += PIECE) {
        TW_TRY_VOID(checkpoint(token));
        const auto piece = bytes.subspan(at, std::min(PIECE, bytes.size() - at));
        w.bytes.insert(w.bytes.end(), piece.begin(), piece.end());
    }
    return checkpoint(token);
}

// bytes may hold at most 65535, the largest LEN, which emit_one_block checks before calling. The
// header is 3 bits here, not a byte, because the previous block may end in mid-byte; align then
// pads to the boundary LEN must start on.
Status write_stored_block_with(BitWriter& w, std::span<const std::uint8_t> bytes, bool last,
                               const error::WorkToken* token) {
    w.write_bits(last ? 1u : 0u, 3);
    w.align();
    const auto len = static_cast<std::uint16_t>(bytes.size());
    const auto nlen = static_cast<std::uint16_t>(~len);
    w.bytes.push_back(static_cast<std::uint8_t>(len));
    w.bytes.push_back(static_cast<std::uint8_t>(len >> 8));
    w.bytes.push_back(static_cast<std::uint8_t>(nlen));
    w.bytes.push_back(static_cast<std::uint8_t>(nlen >> 8));
    return write_aligned_bytes_with(w, bytes, token);
}

void write_stored_block_with(BitWriter& w, std::span<const std::uint8_t> bytes, bool last) {
    (void)write_stored_block_with(w, bytes, last, nullptr);
}

Result<std::uint32_t> adler32_with(std::span<const std::uint8_t> bytes, const error::WorkToken* token) {
    return deflate::adler32_with_optional_token(bytes, token);
}

namespace {

// Input bytes a run of tokens covers: the lengths, plus one for each literal.
std::size_t covered_bytes(std::span<const DeflateToken> tokens) noexcept {
    std::size_t i = 0;
    std::size_t total = 0;
#if defined(__SSE2__)
    static_assert(sizeof(DeflateToken) == 4);
    // Four tokens a step; each 32-bit lane adds its length, or 1 for a literal (< 2^16 steps at a time).
    const __m128i low = _mm_set1_epi32(0xFFFF);
    const __m128i one = _mm_set1_epi32(1);
    while (i + 4 <= tokens.size()) {
        // At most 0x8000 steps run between sums: even 65535 a step would keep a lane under 2^31.
        // The mask holds the loop to whole groups of four, and the scalar loop takes the rest.
        const std::size_t stop = std::min(tokens.size() & ~std::size_t{3}, i + 4 * 0x8000);
        __m128i sum = _mm_setzero_si128();
        for (; i < stop; i += 4) {
            const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tokens.data() + i));
            // A token's length is its low 16 bits, and 0 there marks a literal, which the
            // comparison turns into 1. A match of 10 and three literals thus add 13.
            const __m128i len = _mm_and_si128(t, low);
            const __m128i lit = _mm_and_si128(_mm_cmpeq_epi32(len, _mm_setzero_si128()), one);
            sum = _mm_add_epi32(sum, _mm_or_si128(len, lit));
        }
        alignas(16) std::array<std::uint32_t, 4> lanes{};
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes.data()), sum);
        total += std::size_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    }
#endif
    for (; i < tokens.size(); ++i) total += tokens[i].covered();
    return total;
}

// A tree built between two checkpoints.
Result<BuiltTree> build_tree_checked(const TreeDesc& desc, std::span<const std::uint32_t> freqs,
                                     const error::WorkToken* token) {
    TW_TRY_VOID(checkpoint(token));
    BuiltTree t = build_tree(desc, freqs);
    TW_TRY_VOID(checkpoint(token));
    return t;
}

// `covered` is the number of input bytes the tokens cover; `bytes` holds them
// when a stored block may take them (covered <= MAX_STORED) and may be empty otherwise.
Status emit_one_block(std::span<const DeflateToken> tokens, std::size_t covered, std::span<const std::uint8_t> bytes,
                      bool last, BitWriter& w, const error::WorkToken* token) {
    TW_TRY_VOID(checkpoint(token));
    std::array<std::uint32_t, L_CODES> lfreq{};
    std::array<std::uint32_t, D_CODES> dfreq{};
    for (const DeflateToken t : tokens) {
        if (t.is_literal()) {
            lfreq[t.byte()] += 1;
        } else {
            lfreq[257 + LENGTH_CODE[t.length - 3]] += 1;
            dfreq[dist_code_of(t.distance())] += 1;
        }
    }
    // The block ends with this symbol once, so it needs a code of its own, and lit.max_code cannot
    // fall below 256.
    lfreq[END_BLOCK] = 1;

    const BuiltTree lit = TW_TRY(build_tree_checked(LITERAL_DESC, lfreq, token));
    const BuiltTree dist = TW_TRY(build_tree_checked(DISTANCE_DESC, dfreq, token));
    std::array<std::uint32_t, BL_CODES> blfreq{};
    // Two separate walks, because send_trees_with also sends the trees as two; a run never crosses
    // from one into the other.
    TW_TRY_VOID(scan_tree_with(lit.nodes, lit.max_code, blfreq, token));
    TW_TRY_VOID(scan_tree_with(dist.nodes, dist.max_code, blfreq, token));
    const BuiltTree bl = TW_TRY(build_tree_checked(CODELENGTH_DESC, blfreq, token));

    // Zero lengths at the end of BL_ORDER need not be sent, but the format wants at least four
    // entries, so the index stops at 3.
    std::size_t max_blindex = BL_CODES - 1;
    while (max_blindex > 3 && bl.nodes[BL_ORDER[max_blindex]].len == 0) --max_blindex;

    // Costs in whole bytes; both include the 3 block-header bits.
    const std::int64_t opt_lenb =
        (lit.opt_len + dist.opt_len + bl.opt_len + 3 * static_cast<std::int64_t>(max_blindex) + 27) >> 3;
    // 10 is the 3 header bits plus 7 to round up to bytes. The 27 above is that same 10, plus 14
    // bits for the three counts and 3 for the entry at index max_blindex itself.
    const std::int64_t static_lenb = (lit.static_len + dist.static_len + 10) >> 3;
    const auto stored_len = static_cast<std::int64_t>(covered);

    // A stored block costs its bytes plus 4 for LEN and NLEN, and it wins ties: 100 bytes are
    // stored once the cheaper coded form needs 104 or more.
    if (covered <= MAX_STORED && std::min(opt_lenb, static_lenb) >= stored_len + 4) {
        TW_TRY_VOID(write_stored_block_with(w, bytes, last, token));
    } else if (opt_lenb < static_lenb) {
        // 4 is type 2, dynamic codes. It must be strictly smaller, so equal costs go to the fixed
        // form, which has no trees to send.
        w.write_bits(4u + (last ? 1u : 0u), 3);
        TW_TRY_VOID(send_trees_with(lit, dist, bl, max_blindex, w, token));
        TW_TRY_VOID(emit_tokens_with(tokens, lit, dist, w, token));
        send_code(w, lit);
    } else {
        TW_TRY_VOID(emit_fixed_block_with(tokens, last, w, token));
    }
    return checkpoint(token);
}

}  // namespace

namespace {
// Declared ahead of its definition because emit_blocks_with calls it.
Status emit_blocks_over(std::span<const DeflateToken> tokens, std::span<const std::uint8_t> data,
                        std::size_t max_block_tokens, BitWriter& w, const error::WorkToken* token);
}  // namespace

Status emit_blocks_with(std::span<const DeflateToken> tokens, std::size_t max_block_tokens, BitWriter& w,
                        const error::WorkToken* token) {
    // A stream needs a final block even without tokens; this one takes 10 bits, 3 of header and a
    // 7-bit end code.
    if (tokens.empty()) {
        TW_TRY_VOID(checkpoint(token));
        TW_TRY_VOID(emit_fixed_block_with(tokens, true, w, token));
        return checkpoint(token);
    }
    // With 0, emit_blocks_over would take no tokens in a round and never finish.
    max_block_tokens = std::max<std::size_t>(max_block_tokens, 1);

    // Stored blocks need the bytes back; rebuild them once from the tokens.
    std::vector<std::uint8_t> data;
    const std::size_t total = covered_bytes(tokens);
    data.reserve(total);
    for (const DeflateToken t : tokens) {
        TW_TRY_VOID(checkpoint(token));
        if (t.is_literal()) {
            data.push_back(t.byte());
        } else {
            // Byte by byte, so an overlapping copy repeats its pattern.
            const std::size_t from = data.size() - t.distance();
            // Distance 2 and length 5 after the bytes ab append ababa, reading bytes this same
            // loop has just pushed. A distance may not exceed what data already holds.
            for (std::size_t i = 0; i < t.length; ++i) data.push_back(data[from + i]);
        }
    }

    return emit_blocks_over(tokens, data, max_block_tokens, w, token);
}

namespace {

// Writes the blocks of a token list whose covered bytes are already at hand.
Status emit_blocks_over(std::span<const DeflateToken> tokens, std::span<const std::uint8_t> data,
                        std::size_t max_block_tokens, BitWriter& w, const error::WorkToken* token) {
    std::size_t first = 0;
    std::size_t offset = 0;
    while (first < tokens.size()) {
        const std::size_t n = std::min(max_block_tokens, tokens.size() - first);
        const auto block = tokens.subspan(first, n);
        // Tokens and bytes advance in step: this count says how far offset moves for n tokens, so
        // data has to start at the first token's byte and reach the last one's.
        const std::size_t covered = covered_bytes(block);
        const bool last = first + n == tokens.size();
        TW_TRY_VOID(emit_one_block(block, covered, data.subspan(offset, covered), last, w, token));
        first += n;
        offset += covered;
    }
    return {};
}

}  // namespace

void emit_blocks(std::span<const DeflateToken> tokens, std::size_t max_block_tokens, BitWriter& w) {
    (void)emit_blocks_with(tokens, max_block_tokens, w, nullptr);
}

// Writes the blocks that are complete and returns how many input bytes they cover, so the caller
// can move data forward by that much; data must begin at the first token's byte. With last set,
// everything goes out and the list is cleared. A failure leaves the tokens in place though blocks
// may already be in w.
Result<std::size_t> emit_ready_blocks(std::vector<DeflateToken>& tokens, std::span<const std::uint8_t> data,
                                      std::size_t max_block_tokens, bool last, BitWriter& w,
                                      const error::WorkToken* token) {
    max_block_tokens = std::max<std::size_t>(max_block_tokens, 1);
    if (last) {
        if (tokens.empty()) {
            TW_TRY_VOID(emit_fixed_block_with(tokens, true, w, token));
            return 0;
        }
        const std::size_t covered = covered_bytes(tokens);
        TW_TRY_VOID(emit_blocks_over(tokens, data, max_block_tokens, w, token));
        tokens.clear();
        return covered;
    }
    // A block is complete once a later token shows it is not the last.
    if (tokens.size() <= max_block_tokens) return 0;
    // Rounded down from size - 1, so at least one token stays back: 100 tokens at 40 a block write
    // 80 and keep 20, while exactly 80 write 40 and keep 40.
    const std::size_t n = (tokens.size() - 1) / max_block_tokens * max_block_tokens;
    std::size_t offset = 0;
    for (std::size_t first = 0; first < n; first += max_block_tokens) {
        const auto block = std::span<const DeflateToken>(tokens).subspan(first, max_block_tokens);
        const std::size_t covered = covered_bytes(block);
        TW_TRY_VOID(emit_one_block(block, covered, data.subspan(offset, covered), false, w, token));
        offset += covered;
    }
    tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(n));
    return offset;
}

// ---- Level-6 medium matcher --------------------------------------------------

Level6Matcher Level6Matcher::empty(std::size_t chain, std::size_t nice) {
    Level6Matcher m;
    // Starts with just the zero padding that append keeps after the input, so reads a little past
    // the last byte stay inside the buffer. Zeros in the tables mean no position has been entered.
    m.buf_.assign(MAX_MATCH, 0);
    m.head_.assign(HASH_SIZE, 0);
    m.prev_.assign(WSIZE, 0);
    m.chain_ = chain;
    m.nice_ = nice;
    return m;
}

Level6Matcher Level6Matcher::new_(std::span<const std::uint8_t> input, std::size_t chain, std::size_t nice) {
    Level6Matcher m = empty(chain, nice);
    m.append(input);
    return m;
}

// Called once a row: flattened, so the zeros' insert stays a fixed-size copy in place however many
// other callers its instantiation has in the translation unit.
[[gnu::flatten]] void Level6Matcher::append(std::span<const std::uint8_t> bytes) {
    // The zeros after the held bytes give way to the new ones; the bytes are copied once, never zeroed first.
    buf_.resize(fed_ - buf_off_);
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    static constexpr std::array<std::uint8_t, MAX_MATCH> ZEROS{};
    buf_.insert(buf_.end(), ZEROS.begin(), ZEROS.end());
    // fed_ counts all input ever appended, including what was discarded since. The first held byte
    // is position buf_off_, so position p sits at index p - buf_off_.
    fed_ += bytes.size();
}

// Reserves for the whole remaining input instead of growing step by step. rest counts the bytes
// still to come with this row's n included: n of 3 MiB and rest of 10 MiB into an empty buffer
// reserve 10 MiB plus the padding. Below 2 MiB the vector's own growth is left to do it.
void Level6Matcher::make_room(std::size_t n, std::size_t rest) {
    static constexpr std::size_t LARGE = std::size_t{2} << 20;
    const std::size_t need = fed_ - buf_off_ + n + MAX_MATCH;
    if (need <= buf_.capacity() || need < LARGE) return;
    buf_.reserve(need + (rest > n ? rest - n : 0));
}

// Drops the bytes before keep, but stops at oldest_needed() and at the end of the input, whatever
// the caller asks. The rest slides to the front, and moving buf_off_ along keeps positions valid;
// pointers into the buffer do not survive.
void Level6Matcher::discard_below(std::size_t keep) {
    keep = std::min({keep, oldest_needed(), fed_});
    if (keep <= buf_off_) return;
    const std::size_t drop = keep - buf_off_;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
    buf_off_ = keep;
}

inline std::size_t Level6Matcher::hash(std::size_t p) const noexcept { return hash4(at(p)); }

// An entry holds position - window_base_ + 1 in 16 bits; 0 is empty or below
// the window and reads as window_base_ - 1 (all ones at base 0). That is never
// a candidate: at base 0 it lies at or past every position; later every search
// starts at least MAX_DIST past the base, so it is refused as a first
// candidate (too far) and ends a chain (at or below the limit). Every position
// inserted lies under window_base_ + SLIDE_AT + MAX_MATCH, so it fits.
static_assert(Level6Matcher::SLIDE_AT + Level6Matcher::MAX_MATCH < 0xFFFF);
// The slide relies on this: a part of the head table left unwritten since the last move holds only
// positions under the old base + WSIZE, which is the new base, so it can be emptied without a look
// at its entries.
static_assert(Level6Matcher::SLIDE_AT + Level6Matcher::MAX_MATCH < 2 * Level6Matcher::WSIZE);
inline std::size_t Level6Matcher::quick_insert(std::size_t p) noexcept {
    const std::size_t h = hash(p);
    head_part_[h / HEAD_PART] = PART_WRITTEN;
    const std::size_t old = head_[h] + (window_base_ - 1);
    // A position inserted twice must not be linked to itself, or its chain would loop. The return
    // value is then p, which start_walk refuses because it is not before p.
    if (old != p) {
        // prev_ is a ring over the low bits of the position. The older entry of the same hash has
        // to be saved here before head_ is overwritten, or the chain would be lost.
        prev_[p & (WSIZE - 1)] = head_[h];
        head_[h] = static_cast<std::uint16_t>(p - window_base_ + 1);
    }
    return old;
}

std::vector<std::size_t> Level6Matcher::positions(const std::vector<std::uint16_t>& table) const {
    std::vector<std::size_t> out(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) out[i] = table[i] == 0 ? 0 : table[i] + (window_base_ - 1);
    return out;
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
// The slide below, 32 or 64 entries a step; the tables hold multiples of 64.
[[gnu::target("avx512bw")]] void slide_entries_avx512(std::uint16_t* t, std::size_t n) noexcept {
    const __m512i w = _mm512_set1_epi16(static_cast<short>(Level6Matcher::WSIZE));
    for (std::size_t i = 0; i + 32 <= n; i += 32) {
        // The subtraction saturates: an entry of WSIZE + 5 becomes 5, and one of WSIZE or less
        // becomes 0, which means empty.
        _mm512_storeu_si512(t + i, _mm512_subs_epu16(_mm512_loadu_si512(t + i), w));
    }
}
[[gnu::target("avx2")]] void slide_entries_avx2(std::uint16_t* t, std::size_t n) noexcept {
    const __m256i w = _mm256_set1_epi16(static_cast<short>(Level6Matcher::WSIZE));
    for (std::size_t i = 0; i + 16 <= n; i += 16) {
        auto* at = reinterpret_cast<__m256i*>(t + i);
        _mm256_storeu_si256(at, _mm256_subs_epu16(_mm256_loadu_si256(at), w));
    }
}
#endif

SlideKernel best_slide_kernel() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // Widest first. The AVX routines are built for instructions the rest of the program need not
    // have, so the CPU is asked at run time before one is chosen.
    if (cpu::has_avx512bw()) return SlideKernel::Avx512;
    if (cpu::has_avx2()) return SlideKernel::Avx2;
#endif
#if defined(__SSE2__)
    return SlideKernel::Sse2;
#else
    return SlideKernel::Plain;
#endif
}

}  // namespace

constinit Lazy<SlideKernel> g_slide_kernel;

// Both tables are swept at every window move, so the sweep is as wide as the CPU allows.
void slide_entries(std::span<std::uint16_t> table) noexcept {
    slide_entries_with(table, g_slide_kernel.get(best_slide_kernel));
}

bool slide_kernel_available(SlideKernel kernel) noexcept {
    switch (kernel) {
        case SlideKernel::Plain: return true;
#if defined(__SSE2__)
        case SlideKernel::Sse2: return true;
#endif
#if defined(__x86_64__) || defined(__i386__)
        case SlideKernel::Avx2: return cpu::has_avx2();
        case SlideKernel::Avx512: return cpu::has_avx512bw();
#endif
        default: return false;
    }
}

void slide_entries_with(std::span<std::uint16_t> table, SlideKernel kernel) noexcept {
    // A kernel that this build or CPU lacks is replaced by the plain one, with the same result.
    if (!slide_kernel_available(kernel)) kernel = SlideKernel::Plain;
    std::size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (kernel == SlideKernel::Avx512) {
        slide_entries_avx512(table.data(), table.size());
        // Entries the wide loop has done; the narrower loops below pick up from here.
        i = table.size() / 32 * 32;
    } else if (kernel == SlideKernel::Avx2) {
        slide_entries_avx2(table.data(), table.size());
        i = table.size() / 16 * 16;
    }
#endif
#if defined(__SSE2__)
    if (kernel != SlideKernel::Plain) {
        const __m128i w = _mm_set1_epi16(static_cast<short>(Level6Matcher::WSIZE));
        for (; i + 8 <= table.size(); i += 8) {
            auto* at = reinterpret_cast<__m128i*>(table.subspan(i, 8).data());
            _mm_storeu_si128(at, _mm_subs_epu16(_mm_loadu_si128(at), w));
        }
    }
#endif
    for (; i < table.size(); ++i) {
        // Clamps at 0 just as the vector forms do, so the table comes out the same whichever
        // kernel ran.
        table[i] = static_cast<std::uint16_t>(table[i] > Level6Matcher::WSIZE ? table[i] - Level6Matcher::WSIZE : 0);
    }
}

// The chains stay exactly as they were: an entry at or above the new base
// keeps its position, and one below it (empty after the move) was never going
// to be compared, as quick_insert explains.
//
// Only a part of the head table written since the last move can hold a
// position the move keeps: one written earlier holds positions under the old
// base - WSIZE + SLIDE_AT + MAX_MATCH, below the new base. Such a part is
// emptied once and then left alone, so flat input, which writes few parts,
// sweeps little of the table.
Status Level6Matcher::slide_window_if_needed_with(const error::WorkToken* token) {
    if (strstart_ - window_base_ < SLIDE_AT) return {};
    TW_TRY_VOID(checkpoint(token));
    // Entries are relative to the base, so base and tables must move together. At base 0 an entry
    // of WSIZE + 5 means position WSIZE + 4; after the move, 5 + WSIZE - 1 gives that same
    // position.
    window_base_ += WSIZE;
    for (std::size_t part = 0; part < head_part_.size(); ++part) {
        const std::span<std::uint16_t> entries = std::span<std::uint16_t>(head_).subspan(part * HEAD_PART, HEAD_PART);
        if (head_part_[part] == PART_WRITTEN) {
            slide_entries(entries);
            head_part_[part] = PART_MOVED;
        } else if (head_part_[part] == PART_MOVED) {
            std::fill(entries.begin(), entries.end(), std::uint16_t{0});
            head_part_[part] = PART_EMPTY;
        }
    }
    slide_entries(prev_);
    return checkpoint(token);
}

void Level6Matcher::slide_window_if_needed_with() { (void)slide_window_if_needed_with(nullptr); }

Status Level6Matcher::refill_boundary_with(const error::WorkToken* token) {
    TW_TRY_VOID(checkpoint(token));
    TW_TRY_VOID(slide_window_if_needed_with(token));
    // Done after the slide, so the entry is made against the new base. The position may be in the
    // table already, which quick_insert allows for; at 0 there is no earlier one.
    if (strstart_ != 0) quick_insert(strstart_ - 1);
    return {};
}

void Level6Matcher::refill_boundary() { (void)refill_boundary_with(nullptr); }

// Sets up the walk of the chain from cand for position p; a first candidate
// that is empty, too far or not before p leaves it finished.
[[gnu::always_inline]] inline Level6Matcher::Walk Level6Matcher::start_walk(std::size_t p, std::size_t cand,
                                                                             std::size_t lookahead) const noexcept {
    Walk w;
    w.p = p;
    w.cand = cand;
    w.scan = at(p);
    std::memcpy(&w.scan8, w.scan, 8);
    // max_len keeps a match inside the lookahead, since the zeros after the input could match as
    // well. stop_len is the length that ends the search early.
    w.max_len = std::min(lookahead, MAX_MATCH);
    w.stop_len = std::min(lookahead, nice_);
    w.chain_left = chain_;
    w.limit = p >= MAX_DIST ? p - MAX_DIST : 0;
    // Position 0 is never taken as a candidate. The test cand < p also refuses p itself and the
    // all-ones value of an empty entry.
    w.live = lookahead >= 4 && cand != 0 && cand < p && p - cand <= MAX_DIST;
    return w;
}

// One candidate of a walk; false once the walk is over.
//
// While the best is under 8, one 8-byte load a side gives the match length
// itself whenever the two differ within those bytes: a candidate passing the
// quick test then gets that length from the full comparison too, and one
// failing it has a length at most best. So the best moves without a branch on
// the data, and only eight equal bytes go to the full comparison (the held
// bytes run MAX_MATCH past any position, so the loads stay inside).
[[gnu::always_inline]] inline bool Level6Matcher::step(Walk& w) const noexcept {
    const std::uint8_t* const c = at(w.cand);
    if (std::endian::native == std::endian::little && w.best < 8) {
        std::uint64_t c8 = 0;
        std::memcpy(&c8, c, 8);
        const std::uint64_t diff = c8 ^ w.scan8;
        if (diff != 0) {
            // The lowest set bit of the difference lies in the first unequal byte. Two equal bytes
            // and then a different one give 16 to 23 trailing zeros, and >> 3 makes that 2.
            const auto equal = static_cast<std::size_t>(std::countr_zero(diff)) >> 3;
            const std::size_t n = std::min(equal, w.max_len);
            const bool longer = n > w.best;
            w.best_start = longer ? w.cand : w.best_start;
            w.best = longer ? n : w.best;
            if (w.best >= w.stop_len) return false;
        } else {
            const std::size_t n = detail::common_prefix(c, w.scan, w.max_len);
            if (n > w.best) {
                w.best = n;
                w.best_start = w.cand;
                if (n >= w.stop_len) return false;
            }
        }
    } else if (medium_candidate_can_improve(buf_, w.cand - buf_off_, w.p - buf_off_, w.best)) {
        const std::size_t n = detail::common_prefix(c, w.scan, w.max_len);
        if (n > w.best) {
            w.best = n;
            w.best_start = w.cand;
            if (n >= w.stop_len) return false;
        }
    }
    // chain_left counts the candidates still allowed, this one included, so a chain of 1 looks at
    // the head entry alone.
    if (w.chain_left == 1) return false;
    w.cand = prev_[w.cand & (WSIZE - 1)] + (window_base_ - 1);
    --w.chain_left;
    return w.cand > w.limit && w.cand < w.p;
}

[[gnu::always_inline]] inline MediumMatch Level6Matcher::Walk::result() const noexcept {
    // A match under 4 bytes is reported as length 1, which run turns into a single literal.
    if (best < 4) return MediumMatch{0, 1, p, p};
    return MediumMatch{best_start, best, p, p};
}

// Inlined into the loop, so the records stay in registers instead of going through memory.
[[gnu::always_inline]] inline MediumMatch Level6Matcher::search(std::size_t p, std::size_t lookahead) noexcept {
    // The hash takes 4 bytes, so this close to the end p is neither looked up nor inserted.
    if (lookahead < 4) return MediumMatch{0, 1, p, p};
    const std::size_t cand = quick_insert(p);
    // The next search most often starts one byte on; its head entry is loaded meanwhile.
    __builtin_prefetch(&head_[hash(p + 1)]);
    Walk w = start_walk(p, cand, lookahead);
    if (w.live) {
        while (step(w)) {
        }
    }
    return w.result();
}

MediumMatch Level6Matcher::find_match_with(std::size_t p, std::size_t lookahead) { return search(p, lookahead); }

Result<MediumMatch> Level6Matcher::find_match_with(std::size_t p, std::size_t lookahead,
                                                   const error::WorkToken* token) {
    TW_TRY_VOID(checkpoint(token));
    return search(p, lookahead);
}

// Tries to grow the next match n backwards over the current match c. The change is kept only if c
// shrinks to one byte or none: c of 5 at 100 and n of 20 at 105, with exactly four equal bytes
// before both ends of n, become a literal at 100 and a match of 24 at 101.
[[gnu::always_inline]] inline void Level6Matcher::hand_over(MediumMatch& c, MediumMatch& n) const noexcept {
    // These bounds keep the subtractions in the next test from wrapping. That test looks at one
    // byte c.length - 1 back from each end of n, a cheap refusal before the loop.
    if (c.length < 2 || c.length > n.match_start + 1 || c.length > n.strstart + 1) return;
    if (*at(n.match_start - c.length + 1) != *at(n.strstart - c.length + 1)) return;
    MediumMatch c2 = c;
    MediumMatch n2 = n;
    bool stepped = false;
    // Start and source of n move back together, so its distance stays the same and remains within
    // the window.
    while (n2.match_start > 1 && c2.length >= 1 && n2.length < 256 && *at(n2.match_start - 1) == *at(n2.strstart - 1)) {
        n2.strstart -= 1;
        n2.match_start -= 1;
        n2.length += 1;
        c2.length -= 1;
        stepped = true;
    }
    if (!stepped || c2.length > 1 || n2.length == 2) return;
    // orgstart is where run resumes inserting for n. The positions n gained belonged to c, and n's
    // old start was entered by its own search, so the first one left is the byte after that.
    n2.orgstart += 1;
    c = c2;
    n = n2;
}

// Tokenises up to end. Without flush it stops once fewer than MIN_LOOKAHEAD bytes remain, and a
// later call with a larger end carries on from strstart_; with flush it takes them all.
Status Level6Matcher::process_with(std::size_t end, bool flush, const error::WorkToken* token) {
    // Never past the input, whatever the caller passes.
    end = std::min(end, fed_);
    return token == nullptr ? run<false>(end, flush, nullptr) : run<true>(end, flush, token);
}

// Each round settles one match: find it, enter its positions in the table, search right behind it,
// let that neighbour take over where it can, then write the tokens. The neighbour is kept in ahead
// and becomes the next round's match, which saves searching its position again.
template <bool Checked>
Status Level6Matcher::run(std::size_t end, bool flush, const error::WorkToken* token) {
    MediumMatch ahead;
    bool has_ahead = false;
    for (;;) {
        if (Checked) TW_TRY_VOID(checkpoint(token));
        if (strstart_ - window_base_ >= SLIDE_AT) TW_TRY_VOID(slide_window_if_needed_with(token));
        if (strstart_ == end) return {};
        const std::size_t lookahead = end - strstart_;
        if (lookahead < MIN_LOOKAHEAD) {
            if (!flush) return {};
            // This near the end each match is searched for afresh, and the test further down makes
            // no search ahead with so little left.
            has_ahead = false;
        }
        if (!has_ahead && Checked) TW_TRY_VOID(checkpoint(token));
        MediumMatch cur = has_ahead ? ahead : search(strstart_, lookahead);
        has_ahead = false;
        // The bytes of the next search's first candidate are loaded while the
        // insertions run (a hint only: the address is never read).
        const std::size_t next_head = head_[hash(cur.strstart + cur.length)] + (window_base_ - 1);
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(buf_.data()) +
                                                         (next_head - buf_off_)));

        // Holds only while the four bytes hashed at the match's last position all lie before end.
        if (cur.length >= 4 && lookahead > cur.length + 4) {
            const std::size_t last = cur.strstart + cur.length - 1;
            // A long match enters just its last position, so later searches cannot find the ones
            // in between. A short one enters them all, starting at orgstart if a hand-over moved
            // its start back.
            if (cur.length > insert_limit_) {
                quick_insert(last);
            } else {
                for (std::size_t q = std::max(cur.strstart + 1, cur.orgstart); q <= last; ++q) quick_insert(q);
            }
        }

        // The search ahead inserts its own position, which must therefore lie under the slide
        // mark; otherwise it is left to the next round, which slides first.
        if (lookahead > MIN_LOOKAHEAD && cur.strstart + cur.length - window_base_ < SLIDE_AT) {
            // The look-ahead of the current position is passed on unchanged.
            if (Checked) TW_TRY_VOID(checkpoint(token));
            MediumMatch next = search(cur.strstart + cur.length, lookahead);
            // The head entry of the search after it, which a hand-over does not move.
            __builtin_prefetch(&head_[hash(next.strstart + next.length)]);
            if (next.length >= 4) hand_over(cur, next);
            ahead = next;
            has_ahead = true;
        }

        // After a hand-over the length may be 0. Then no token is written and strstart_ stays, and
        // the next round starts with ahead at that same position.
        if (cur.length < 4) {
            for (std::size_t i = 0; i < cur.length; ++i) tokens_.push_back(DeflateToken::literal(*at(cur.strstart + i)));
        } else {
            tokens_.push_back(DeflateToken::match(cur.length, cur.strstart - cur.match_start));
        }
        strstart_ += cur.length;
    }
}

void Level6Matcher::process(std::size_t end, bool flush) { (void)process_with(end, flush, nullptr); }

// ---- Level-6 stream ------------------------------------------------------------

Level6Stream::Level6Stream(std::vector<std::uint8_t> out, std::size_t max_block_tokens, std::size_t chain,
                           std::size_t nice)
    : m_(Level6Matcher::empty(chain, nice)), w_(std::move(out)),
      max_block_tokens_(std::max<std::size_t>(max_block_tokens, 1)) {
    // The header follows whatever bytes out already held. 0x789C is 30876 = 31 * 996; the format
    // requires a multiple of 31.
    w_.bytes.push_back(0x78);
    w_.bytes.push_back(0x9C);
}

// Moves whole blocks from the matcher to made_ and notes the bytes each covers, so write_ready
// need not count them again. If the matcher had tokens, at least one stays with it.
void Level6Stream::queue_full_blocks() {
    std::vector<DeflateToken>& tokens = m_.tokens_mut();
    // A block is complete once a later token shows it is not the last.
    if (tokens.size() <= max_block_tokens_) return;
    const std::size_t n = (tokens.size() - 1) / max_block_tokens_ * max_block_tokens_;
    for (std::size_t first = 0; first < n; first += max_block_tokens_) {
        made_covered_.push_back(covered_bytes(std::span<const DeflateToken>(tokens).subspan(first, max_block_tokens_)));
    }
    made_.insert(made_.end(), tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(n));
    tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(n));
}

// Matches and queues only, leaving the blocks in made_; hand_made_blocks and then write_ready
// carry them to the output.
Status Level6Stream::tokenize_rows(const error::WorkToken* token) { return run_rows(false, token); }

Status Level6Stream::run_rows(bool all, const error::WorkToken* token) {
    // A row waits until READ_AHEAD bytes after it are fed, because the search ahead in run may
    // compare past the row's end and would otherwise meet the zero padding. all drops the wait,
    // for when no more input will come.
    while (row_head_ < row_ends_.size() && (all || row_ends_[row_head_] + Level6Matcher::READ_AHEAD <= m_.fed())) {
        if (token != nullptr) TW_TRY_VOID(checkpoint(token));
        // Tested on rows_run_, not row_head_, because hold_row sets row_head_ back to 0 whenever
        // the queue has emptied, while this must be skipped for the very first row alone.
        if (rows_run_ != 0) TW_TRY_VOID(m_.refill_boundary_with(token));
        TW_TRY_VOID(m_.process_with(row_ends_[row_head_], false, token));
        if (token != nullptr) TW_TRY_VOID(checkpoint(token));
        ++row_head_;
        ++rows_run_;
        queue_full_blocks();
    }
    return {};
}

void Level6Stream::hand_made_blocks() {
    if (ready_.empty()) {
        // The swap hands the emptied vectors back to made_, so their memory is used again. Tokens
        // and counts move together, as ready_covered_ holds one entry per block of ready_.
        std::swap(ready_, made_);
        std::swap(ready_covered_, made_covered_);
    } else {
        ready_.insert(ready_.end(), made_.begin(), made_.end());
        made_.clear();
        ready_covered_.insert(ready_covered_.end(), made_covered_.begin(), made_covered_.end());
        made_covered_.clear();
    }
}

// Past MAX_STORED the bytes may already be gone, since first_storable_block does not protect such
// blocks, so they must not be asked for.
std::span<const std::uint8_t> Level6Stream::block_bytes(std::size_t covered) const noexcept {
    return covered <= MAX_STORED ? m_.held(block_start_, covered) : std::span<const std::uint8_t>{};
}

// Finds the oldest position whose bytes a stored block may still need; hold_row keeps what lies
// from there on. With block_start_ at 0 and queued blocks of 100000 and 40000 bytes it returns
// 100000, because the first is too long to be stored.
std::size_t Level6Stream::first_storable_block() const noexcept {
    std::size_t at = block_start_;
    for (const auto* list : {&ready_covered_, &made_covered_}) {
        for (const std::size_t covered : *list) {
            if (covered <= MAX_STORED) return at;
            at += covered;
        }
    }
    // The open block only grows, so once past MAX_STORED it is never stored.
    return m_.strstart() - at <= MAX_STORED ? at : m_.fed();
}

Status Level6Stream::write_ready(const error::WorkToken* token) {
    // ready_ holds whole blocks only, so each subspan has full size and k finds its byte count.
    // None of them is marked last: finish writes the final block itself.
    for (std::size_t first = 0, k = 0; first < ready_.size(); first += max_block_tokens_, ++k) {
        const auto block = std::span<const DeflateToken>(ready_).subspan(first, max_block_tokens_);
        const std::size_t covered = ready_covered_[k];
        TW_TRY_VOID(emit_one_block(block, covered, block_bytes(covered), false, w_, token));
        // Moved only after the block is out, because block_bytes reads from block_start_.
        block_start_ += covered;
    }
    ready_.clear();
    ready_covered_.clear();
    return {};
}

void Level6Stream::hold_row(std::span<const std::uint8_t> row) {
    // All queued rows have run, so the list starts over instead of growing with the input.
    if (row_head_ == row_ends_.size()) {
        row_ends_.clear();
        row_head_ = 0;
    }
    // Only when at least 1 MiB and at least as much as stays can go, so the held bytes move rarely.
    const std::size_t keep = std::min({first_storable_block(), m_.oldest_needed(), m_.fed()});
    // keep may lie before the first held byte; the inner min then makes drop 0 instead of letting
    // it wrap.
    const std::size_t drop = keep - std::min(keep, m_.held_start());
    // Moves when at least 262144 bytes can go and no more than that many stay as go, so the bytes
    // copied never exceed the bytes dropped. With 1000000 fed, all held, and keep at 600000,
    // 600000 go and 400000 are moved.
    if (drop >= (std::size_t{1} << 18) && drop >= m_.fed() - keep) m_.discard_below(keep);
    // Called before append, so the remaining input it is told of still includes this row.
    m_.make_room(row.size(), expected_end_ > m_.fed() ? expected_end_ - m_.fed() : 0);
    m_.append(row);
    row_ends_.push_back(m_.fed());
}

// Takes in a row without matching it; tokenize_rows and the steps after it are left to the caller.
// Rows must come in input order, because the checksum runs along.
void Level6Stream::append_row(std::span<const std::uint8_t> row) {
    // Without a token the checksum cannot fail.
    adler_ = *deflate::adler32_continue_with_optional_token(adler_, row, nullptr);
    hold_row(row);
}

Status Level6Stream::add_row(std::span<const std::uint8_t> row, const error::WorkToken* token) {
    adler_ = TW_TRY(deflate::adler32_continue_with_optional_token(adler_, row, token));
    hold_row(row);
    // Matches whatever rows are ready by now, which may be earlier ones and not this one, and then
    // writes the blocks that became complete.
    TW_TRY_VOID(run_rows(false, token));
    hand_made_blocks();
    return write_ready(token);
}

// Records no row end, so these bytes are matched only by the flush in finish. They must follow the
// rows in input order.
Status Level6Stream::add_tail(std::span<const std::uint8_t> bytes, const error::WorkToken* token) {
    m_.append(bytes);
    adler_ = TW_TRY(deflate::adler32_continue_with_optional_token(adler_, bytes, token));
    return {};
}

// Runs the rows still held back, flushes the matcher to the end of the input, writes the full
// blocks and the last one, and closes with the checksum. The output vector is moved out, so the
// stream is spent afterwards.
Result<std::vector<std::uint8_t>> Level6Stream::finish(const error::WorkToken* token) {
    TW_TRY_VOID(run_rows(true, token));
    TW_TRY_VOID(m_.process_with(m_.fed(), true, token));
    TW_TRY_VOID(checkpoint(token));
    queue_full_blocks();
    hand_made_blocks();
    TW_TRY_VOID(write_ready(token));
    std::vector<DeflateToken>& tokens = m_.tokens_mut();
    if (tokens.empty()) {
        // No tokens here means there was no input, as queue_full_blocks otherwise leaves at least
        // one. The empty final block is still required.
        TW_TRY_VOID(emit_fixed_block_with(tokens, true, w_, token));
    } else {
        // Between one and max_block_tokens_ are left.
        const std::size_t covered = covered_bytes(tokens);
        TW_TRY_VOID(emit_one_block(tokens, covered, block_bytes(covered), true, w_, token));
    }
    TW_TRY_VOID(checkpoint(token));
    // The checksum starts on a byte boundary and is appended to the byte vector directly, so
    // pending bits have to go out first.
    w_.align();
    for (int shift = 24; shift >= 0; shift -= 8) w_.bytes.push_back(static_cast<std::uint8_t>(adler_ >> shift));
    TW_TRY_VOID(checkpoint(token));
    return std::move(w_.bytes);
}

Result<std::vector<DeflateToken>> tokenize_medium_rows_with(std::span<const std::uint8_t> input, std::size_t row_len,
                                                            std::size_t row_count, std::size_t chain,
                                                            std::size_t nice, const error::WorkToken* token) {
    // All input is loaded up front, so rows only set how far each process_with call may go; unlike
    // in the stream, no row waits for later bytes.
    Level6Matcher m = Level6Matcher::new_(input, chain, nice);
    // Callers pass input.size() == row_len * row_count; should they not, rows
    // stop at the end of the input and the flush still covers all of it.
    std::size_t end = 0;
    for (std::size_t k = 0; k < row_count && end < input.size(); ++k) {
        TW_TRY_VOID(checkpoint(token));
        if (k != 0) TW_TRY_VOID(m.refill_boundary_with(token));
        end = row_len >= input.size() - end ? input.size() : end + row_len;
        TW_TRY_VOID(m.process_with(end, false, token));
        TW_TRY_VOID(checkpoint(token));
    }
    // Takes the bytes the last row left for want of lookahead, along with those no row covered.
    TW_TRY_VOID(m.process_with(input.size(), true, token));
    TW_TRY_VOID(checkpoint(token));
    return m.take_tokens();
}

Result<std::vector<DeflateToken>> tokenize_level6_rows_with(std::span<const std::uint8_t> input,
                                                            std::size_t row_len, std::size_t row_count,
                                                            const error::WorkToken* token) {
    // 128 candidates are tried at most, and a match of 128 bytes ends a search early.
    return tokenize_medium_rows_with(input, row_len, row_count, 128, 128, token);
}

std::vector<DeflateToken> tokenize_level6_rows(std::span<const std::uint8_t> input, std::size_t row_len,
                                               std::size_t row_count) {
    // Without a token no checkpoint can fail, so the Result is read unchecked.
    return *tokenize_level6_rows_with(input, row_len, row_count, nullptr);
}

// Wraps a token list as a complete zlib stream; flg is the second header byte. The tokens must
// come from this same input, because the checksum, and stored blocks when there is no token, are
// taken from it.
Result<std::vector<std::uint8_t>> finish_zlib_stream(std::uint8_t flg, std::span<const DeflateToken> tokens,
                                                     std::span<const std::uint8_t> input,
                                                     std::size_t max_block_tokens, const error::WorkToken* token) {
    BitWriter w(std::vector<std::uint8_t>{0x78, flg});
    TW_TRY_VOID(checkpoint(token));
    // An empty list goes the other way, because emit_blocks_over would write nothing and leave the
    // stream without a final block. With a token the bytes are rebuilt from the tokens, with a
    // checkpoint at each.
    if (token == nullptr && !tokens.empty()) {
        // The tokens cover exactly the input, so stored blocks can take it as it is.
        TW_TRY_VOID(emit_blocks_over(tokens, input, std::max<std::size_t>(max_block_tokens, 1), w, nullptr));
    } else {
        TW_TRY_VOID(emit_blocks_with(tokens, max_block_tokens, w, token));
    }
    TW_TRY_VOID(checkpoint(token));
    w.align();
    const std::uint32_t adler = TW_TRY(adler32_with(input, token));
    for (int shift = 24; shift >= 0; shift -= 8) w.bytes.push_back(static_cast<std::uint8_t>(adler >> shift));
    TW_TRY_VOID(checkpoint(token));
    return std::move(w.bytes);
}

Result<std::vector<std::uint8_t>> compress_level6_repeated_with(std::span<const std::uint8_t> input,
                                                                std::size_t row_len, std::size_t row_count,
                                                                std::size_t max_block_tokens,
                                                                const error::WorkToken* token) {
    Level6Stream stream({}, max_block_tokens);
    // Given before the first row, because hold_row sizes the buffer from the expected total.
    stream.expect_input(input.size());
    // Rows stop at the end of the input, as the whole-input matcher's do.
    std::size_t end = 0;
    for (std::size_t k = 0; k < row_count && end < input.size(); ++k) {
        const std::size_t next = row_len >= input.size() - end ? input.size() : end + row_len;
        TW_TRY_VOID(stream.add_row(input.subspan(end, next - end), token));
        end = next;
    }
    // Bytes no row covers are still compressed, by the finishing call.
    TW_TRY_VOID(stream.add_tail(input.subspan(end), token));
    return stream.finish(token);
}

std::vector<std::uint8_t> compress_level6_repeated(std::span<const std::uint8_t> input, std::size_t row_len,
                                                   std::size_t row_count, std::size_t max_block_tokens) {
    return *compress_level6_repeated_with(input, row_len, row_count, max_block_tokens, nullptr);
}

}  // namespace tarnwick::codecs::compression::zlib_ng
