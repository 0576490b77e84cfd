// The specialised baseline coders of 4:2:0, 4:2:2 and 4:4:4 frames with the standard tables, no
// restarts and no token: MCUs of a fixed layout without dummy blocks, coded through the ready AC
// entries into the raw scan writer. Each writes the general coder's bytes for the frames its test
// accepts. See also: entropy.cpp (the general coder), entropy.hpp (the block coder).

#include "codecs/jpeg/encode/entropy.hpp"
#include "codecs/jpeg/encode/mod.hpp"

namespace tarnwick::codecs::jpeg::encode {

namespace {

// Three records with luma h x v, chroma 1 x 1 and the MCU size h x v; luma blocks per row and
// block rows are (h, v) times chroma's, even where h or v is 2; Cr's grid equals Cb's.
bool independent_compatible(std::span<const CompData> c, std::uint8_t h_max, std::uint8_t v_max, std::uint8_t h,
                            std::uint8_t v) {
    if (c.size() != 3 || h_max != h || v_max != v) return false;
    if (c[0].h_factor != h || c[0].v_factor != v) return false;
    for (std::size_t i = 1; i < 3; ++i)
        if (c[i].h_factor != 1 || c[i].v_factor != 1) return false;
    if (c[0].blocks.empty()) return false;
    if (c[2].blocks_per_row != c[1].blocks_per_row || c[2].block_rows != c[1].block_rows) return false;
    if (h == 2 && c[0].blocks_per_row % 2 != 0) return false;
    if (v == 2 && c[0].block_rows % 2 != 0) return false;
    return c[0].blocks_per_row == h * c[1].blocks_per_row && c[0].block_rows == v * c[1].block_rows;
}

// MCUs of `luma_w` x `luma_h` Y blocks (block (x, y) of each MCU at row y, column x) and one Cb
// and one Cr block, over Cb's grid.
void code_independent(Bytes& out, std::span<const CompData> c, std::size_t luma_w, std::size_t luma_h,
                      const huffman::DerivedHuffmanTable& dc_luma, const huffman::DerivedHuffmanTable& dc_chroma,
                      const huffman::DerivedHuffmanTable& ac_luma, const huffman::DerivedHuffmanTable& ac_chroma) {
    if (c.size() != 3) return;
    const detail::BlockCoder luma{dc_luma, ac_luma, huffman::STANDARD_AC_LUMA_COEFFICIENT_READY};
    const detail::BlockCoder chroma{dc_chroma, ac_chroma, huffman::STANDARD_AC_CHROMA_COEFFICIENT_READY};
    const std::size_t wy = c[0].blocks_per_row, wc = c[1].blocks_per_row;
    const std::size_t rows = c[0].block_rows / luma_h, cols = wy / luma_w;
    RawScanWriter w(out);
    std::int32_t py = 0, pcb = 0, pcr = 0;
    for (std::size_t m = 0; m < rows; ++m)
        for (std::size_t n = 0; n < cols; ++n) {
            for (std::size_t y = 0; y < luma_h; ++y)
                for (std::size_t x = 0; x < luma_w; ++x)
                    luma.code(w, c[0].blocks[(luma_h * m + y) * wy + luma_w * n + x].data(), 1, py);
            chroma.code(w, c[1].blocks[m * wc + n].data(), 1, pcb);
            chroma.code(w, c[2].blocks[m * wc + n].data(), 1, pcr);
        }
    w.finish();
}

}  // namespace

bool baseline_420_independent_entropy_is_compatible(std::span<const CompData> components, std::uint8_t h_max,
                                                    std::uint8_t v_max) {
    return independent_compatible(components, h_max, v_max, 2, 2);
}
bool baseline_422_independent_entropy_is_compatible(std::span<const CompData> components, std::uint8_t h_max,
                                                    std::uint8_t v_max) {
    return independent_compatible(components, h_max, v_max, 2, 1);
}
bool baseline_444_independent_entropy_is_compatible(std::span<const CompData> components, std::uint8_t h_max,
                                                    std::uint8_t v_max) {
    return independent_compatible(components, h_max, v_max, 1, 1);
}

void encode_baseline_420_independent_entropy(Bytes& out, std::span<const CompData> components,
                                             const huffman::DerivedHuffmanTable& dc_luma,
                                             const huffman::DerivedHuffmanTable& dc_chroma,
                                             const huffman::DerivedHuffmanTable& ac_luma,
                                             const huffman::DerivedHuffmanTable& ac_chroma) {
    code_independent(out, components, 2, 2, dc_luma, dc_chroma, ac_luma, ac_chroma);
}
void encode_baseline_422_independent_entropy(Bytes& out, std::span<const CompData> components,
                                             const huffman::DerivedHuffmanTable& dc_luma,
                                             const huffman::DerivedHuffmanTable& dc_chroma,
                                             const huffman::DerivedHuffmanTable& ac_luma,
                                             const huffman::DerivedHuffmanTable& ac_chroma) {
    code_independent(out, components, 2, 1, dc_luma, dc_chroma, ac_luma, ac_chroma);
}
void encode_baseline_444_independent_entropy(Bytes& out, std::span<const CompData> components,
                                             const huffman::DerivedHuffmanTable& dc_luma,
                                             const huffman::DerivedHuffmanTable& dc_chroma,
                                             const huffman::DerivedHuffmanTable& ac_luma,
                                             const huffman::DerivedHuffmanTable& ac_chroma) {
    code_independent(out, components, 1, 1, dc_luma, dc_chroma, ac_luma, ac_chroma);
}

}  // namespace tarnwick::codecs::jpeg::encode
