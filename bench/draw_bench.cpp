// Drawing on a 4000 x 3000 RGB image (not a test). Built with -DZARVEL_BENCH=ON.
// Reads the image bytes and a shape list written by bench/draw_compare.py, which times
// OpenCV on the same shapes. Shape lines: "<case> poly|ellipse|line|rect|bitmap <width> <k> v1 .. vk"
// (a rect is filled).
// Prints "case batch_ms canvas_ms" per case: the drawing batch as evaluation runs it
// (canvas copy included), and the shapes alone on an existing canvas, as OpenCV draws.
// A bitmap case (x, y, mask width, mask height) stamps an "L" mask of value
// (7 col + 13 row) mod 256 with Draw::bitmap, whose copy of the image is part of the
// call, so both columns hold the whole call. Last, "vekfont_getmask_1000" renders a
// 1,000-character line with the built-in bitmap font (no peer).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "timing.hpp"

#include "compute/pool_cpu/ops/draw.hpp"
#include "draw/mod.hpp"
#include "font/vekfont.hpp"

using namespace zarvel;
using raster::dynamic::DynamicImage;
using P = pipeline::PipelineOp;
namespace d = compute::pool_cpu::ops::draw;

namespace {

constexpr std::uint32_t INK = 0xFF2080E0u;

struct BitmapCase {
    std::int32_t x, y;
    std::uint32_t mw, mh;
};

double time_bitmap(const DynamicImage& im, const BitmapCase& c) {
    std::vector<std::uint8_t> m(std::size_t{c.mw} * c.mh);
    for (std::uint32_t row = 0; row < c.mh; ++row) {
        for (std::uint32_t col = 0; col < c.mw; ++col) m[std::size_t{row} * c.mw + col] = static_cast<std::uint8_t>(7 * col + 13 * row);
    }
    const image::Image mask = *image::Image::from_luma_mask(c.mw, c.mh, std::move(m));
    const image::Image target = image::Image::from_dynamic(im);
    return millis([&] {
        auto d = *draw::Draw::new_(target, std::nullopt);
        (void)d.bitmap(c.x, c.y, mask, INK);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t w = 4000, h = 3000;
    if (argc < 3) {
        std::fprintf(stderr, "usage: draw_bench image.rgb shapes.txt\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<std::uint8_t> s(std::istreambuf_iterator<char>(in), {});
    if (s.size() != std::size_t{w} * h * 3) return 2;
    const DynamicImage im(*raster::buffer::Rgb8Buffer::from_raw(w, h, std::move(s)));

    std::vector<std::string> order;
    std::map<std::string, std::vector<P>> cases;
    std::map<std::string, BitmapCase> bitmaps;
    std::ifstream shapes(argv[2]);
    for (std::string line; std::getline(shapes, line);) {
        std::istringstream ls(line);
        std::string name, kind;
        std::uint32_t width = 0;
        std::size_t k = 0;
        ls >> name >> kind >> width >> k;
        std::vector<std::int32_t> v(k);
        for (auto& x : v) ls >> x;
        if (!cases.contains(name)) order.push_back(name);
        auto& ops = cases[name];
        if (kind == "poly") {
            std::vector<pipeline::Point> p;
            for (std::size_t i = 0; i + 1 < k; i += 2) p.push_back({v[i], v[i + 1]});
            ops.push_back(P::DrawPolygon{.fill = INK, .width = width,
                                         .points = std::make_shared<const std::vector<pipeline::Point>>(p)});
        } else if (kind == "ellipse") {
            ops.push_back(P::DrawEllipse{.fill = INK, .x0 = v[0], .y0 = v[1], .x1 = v[2], .y1 = v[3], .width = width});
        } else if (kind == "rect") {
            ops.push_back(P::DrawRectangle{.fill = INK, .x0 = v[0], .y0 = v[1], .x1 = v[2], .y1 = v[3], .width = width});
        } else if (kind == "line") {
            ops.push_back(P::DrawLine{.x0 = v[0], .y0 = v[1], .x1 = v[2], .y1 = v[3], .ink = INK, .width = width});
        } else if (kind == "bitmap") {
            bitmaps[name] = {v[0], v[1], static_cast<std::uint32_t>(v[2]), static_cast<std::uint32_t>(v[3])};
        }
    }
    for (const auto& name : order) {
        if (bitmaps.contains(name)) {
            const double t = time_bitmap(im, bitmaps[name]);
            std::printf("%s %.3f %.3f\n", name.c_str(), t, t);
            continue;
        }
        const auto& ops = cases[name];
        const double batch = millis([&] { (void)d::execute_draw_batch(im, ops, std::nullopt); });
        d::NativeDrawCanvas canvas = d::NativeDrawCanvas::from_image(im, false);
        const double alone = millis([&] {
            for (const auto& op : ops) {
                if (const auto* p = op.get_if<P::DrawPolygon>()) {
                    d::draw_polygon_on_canvas(canvas, *p->points, p->fill, p->outline, p->width);
                } else if (const auto* e = op.get_if<P::DrawEllipse>()) {
                    d::draw_ellipse_on_canvas(canvas, e->x0, e->y0, e->x1, e->y1, e->fill, e->outline, e->width);
                } else if (const auto* r = op.get_if<P::DrawRectangle>()) {
                    d::draw_rect_on_canvas(canvas, r->x0, r->y0, r->x1, r->y1, r->fill, r->outline, r->width);
                } else if (const auto* l = op.get_if<P::DrawLine>()) {
                    d::draw_line_on_canvas(canvas, l->x0, l->y0, l->x1, l->y1, l->ink, l->width);
                }
            }
        });
        std::printf("%s %.3f %.3f\n", name.c_str(), batch, alone);
    }
    const auto font = *font::vekfont::VekFont::load_default();
    std::vector<std::uint8_t> text(1000);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(32 + i % 95);
    const double mask = millis([&] { (void)font.getmask(text); });
    std::printf("vekfont_getmask_1000 %.3f %.3f\n", mask, mask);
    return 0;
}
