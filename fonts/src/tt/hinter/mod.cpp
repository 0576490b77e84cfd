// Preparing a context for a size and hinting one glyph.

#include "mod.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "../../fixed.hpp"
#include "../../glyphmill_per_thread.hpp"

namespace glyphmill::tt::hinter {

using fixed::mul_fix;

// Runs the font and CVT programs once to prepare a context, then hints glyphs on copies of it.
// hint_glyph loads the scaled points and four phantom points into a zone, runs the glyph program
// there, and writes positions, touch bits, metrics and dropout settings back. The zone, a working
// context and a program buffer belong to the thread and are reused between glyphs, so a run must
// finish before the next starts on that thread. This overload copies the two byte spans into
// shared buffers and delegates to prepare_context_sharing.
Result<exec::ExecContext> prepare_context(std::span<const std::int32_t> cvt, std::span<const std::uint8_t> font_program,
                                          std::span<const std::uint8_t> cvt_program, const HinterParams& params) {
    using Bytes = std::vector<std::uint8_t>;
    return prepare_context_sharing(cvt, std::make_shared<const Bytes>(font_program.begin(), font_program.end()),
                                   std::make_shared<const Bytes>(cvt_program.begin(), cvt_program.end()), params);
}

Result<exec::ExecContext> prepare_context_sharing(std::span<const std::int32_t> cvt, exec::Program font_program,
                                                  exec::Program cvt_program, const HinterParams& params) {
    // Tested before the pointer is moved into the context below; afterwards it could no longer
    // tell whether there was a program.
    const bool has_font_program = font_program && !font_program->empty();
    exec::ExecContext c = GM_TRY(exec::ExecContext::new_sharing_program(cvt, std::move(font_program), params));
    if (has_font_program) {
        c.stack.clear();
        c.ip = 0;
        c.code_range = c.program_kind = exec::RANGE_FONT;
        // The font program's changes to the graphics state are dropped, so the CVT program starts
        // from the state the context was built with. The restore comes before the error check.
        const gs::GraphicsState saved = c.gs;
        zone::GlyphZone empty;
        const Status ran = c.run_program(empty);
        c.gs = saved;
        GM_TRY_VOID(ran);
    }
    GM_TRY_VOID(c.run_prep(std::move(cvt_program)));
    // Computed after the CVT program has run, because that program can set the instruct_control
    // bit tested here.
    c.compat = c.mode == 1 || (c.gs.instruct_control & 4) != 0 ? 0 : exec::COMPAT_ON;
    return c;
}

namespace {

// Dropout mode and outline flags of a scan type.
std::pair<std::uint8_t, std::uint32_t> dropouts(const gs::GraphicsState& st) {
    // A zero scan_control gives the same pair as an unlisted scan type, whatever scan_type holds.
    if (st.scan_control == 0) return {3, 0x08};
    switch (st.scan_type) {
        case 0: return {0, 0x20};
        case 1: return {1, 0};
        case 4: return {4, 0x30};
        case 5: return {5, 0x10};
        default: return {3, 0x08};
    }
}

std::int32_t round_pixel(std::int32_t v) { return fixed::pix_round(v); }

// What a thread's glyph runs reuse, so that they keep their storage from glyph to glyph (a
// run never nests in another).
struct RunScratch {
    zone::GlyphZone zone;
    exec::ExecContext context;  // lets go of the face's shared parts when its glyph is done
    // Starts out non-null, since hint_glyph assigns into the buffer without a null check.
    std::shared_ptr<std::vector<std::uint8_t>> program = std::make_shared<std::vector<std::uint8_t>>();
};

constinit per_thread::PerThread<RunScratch> g_run_scratch;

RunScratch& run_scratch() { return g_run_scratch.get(); }

}  // namespace

std::uint32_t dropout_flags(const exec::ExecContext& context) noexcept { return dropouts(context.gs).second; }

Result<HintedGlyph> hint_glyph(std::span<font::LoadedPoint> points, std::span<const glyf::GlyphPoint> unscaled,
                               std::vector<std::uint8_t>& tags, std::span<const std::uint16_t> contours,
                               std::int32_t advance_fu, std::pair<std::int32_t, std::int32_t> pp1_x,
                               std::pair<std::int32_t, std::int32_t> pp34_y_fu, const HinterParams& params,
                               std::span<const std::uint8_t> instructions, const exec::ExecContext& context,
                               exec::ExecContext* run_on) {
    // Points beyond the shorter of the two spans are neither read nor moved.
    const std::size_t n = std::min(points.size(), unscaled.size());
    const bool composite = params.is_composite != 0;
    const bool has_instructions = !instructions.empty();
    const bool no_hdmx = params.no_hdmx != 0;
    const std::int32_t x_scale = params.scale.x_scale, y_scale = params.scale.y_scale;

    HintedGlyph out;
    // Taken before the resize, which hides how many tags the caller supplied; later points use
    // their on-curve bit instead.
    const std::size_t given_tags = tags.size();
    tags.resize(n);

    // A glyph of more than 4,096 points gets a zone of its own, so a hostile glyph does not
    // leave the thread holding megabytes.
    RunScratch& scratch = run_scratch();
    std::optional<zone::GlyphZone> own;
    // The phantom points count toward the limit, so 4,092 outline points are the most that still
    // use the thread's zone.
    zone::GlyphZone& z = n + 4 <= 4096 ? scratch.zone : own.emplace();
    z.resize_for_overwrite(n + 4);
    // Clamped rather than cast alone, as a count of 65,536 would otherwise become 0.
    z.n_points = static_cast<std::uint16_t>(std::min<std::size_t>(n + 4, 0xFFFF));
    z.contours.assign(contours.begin(), contours.end());
    z.n_contours = static_cast<std::uint16_t>(std::min<std::size_t>(contours.size(), 0xFFFF));
    // An instructed composite starts with bits 3 and 4 cleared, so touches recorded by its
    // components do not count as touches of its own run: 0x19 becomes 0x01.
    const auto tag_mask = static_cast<std::uint8_t>(composite && has_instructions ? ~0x18 : 0xFF);
    {
        // Plain pointers: a store through a byte pointer would otherwise make the compiler
        // reload every vector's data pointer after it.
        std::uint8_t* const out_tags = tags.data();
        std::uint8_t* const flags = z.flags.data();
        std::int32_t* const cur_x = z.cur_x.data();
        std::int32_t* const cur_y = z.cur_y.data();
        std::int32_t* const org_x = z.org_x.data();
        std::int32_t* const org_y = z.org_y.data();
        std::int32_t* const orus_x = z.orus_x.data();
        std::int32_t* const orus_y = z.orus_y.data();
        for (std::size_t i = 0; i < n; ++i) {
            const auto t = static_cast<std::uint8_t>((i < given_tags ? out_tags[i] : (unscaled[i].on_curve & 1)) & tag_mask);
            out_tags[i] = t;
            // Tag bits 3 and 4 become zone flag bits 0 and 1, so a tag of 0x11 gives flag 2. The
            // write-back loop reverses this.
            flags[i] = static_cast<std::uint8_t>((t >> 3) & 3);
            org_x[i] = cur_x[i] = points[i].x;
            org_y[i] = cur_y[i] = points[i].y;
            orus_x[i] = unscaled[i].x;
            orus_y[i] = unscaled[i].y;
        }
    }
    const auto [pp1_scaled, pp1_fu] = pp1_x;
    std::int32_t p1 = pp1_scaled;
    // The sum is scaled once, so pp2 is rounded from the total rather than from two separately
    // rounded parts.
    std::int32_t p2 = mul_fix(x_scale, std::int64_t{pp1_fu} + advance_fu);
    std::int32_t cur_pp1 = p1, cur_pp2 = p2;
    // Here the zone's phantom points are shifted so that pp1 sits at 0, while p1 and p2 keep the
    // unshifted values for the unhinted result below.
    if (no_hdmx) {
        cur_pp1 = 0;
        cur_pp2 = static_cast<std::int32_t>(static_cast<std::uint32_t>(p2) - static_cast<std::uint32_t>(p1));
    } else if (composite && (params.composite_phantoms & 1) != 0) {
        cur_pp1 = p1 = params.composite_pp1_x;
        cur_pp2 = p2 = params.composite_pp2_x;
    }
    const std::int32_t pp3 = mul_fix(y_scale, pp34_y_fu.first), pp4 = mul_fix(y_scale, pp34_y_fu.second);
    // The phantom points: pp1 and pp2 on the x axis, pp3 and pp4 on the y axis.
    const std::int32_t phantom_x[4] = {cur_pp1, cur_pp2, 0, 0};
    const std::int32_t phantom_y[4] = {0, 0, pp3, pp4};
    const std::int32_t phantom_ux[4] = {
        no_hdmx ? 0 : pp1_fu, static_cast<std::int32_t>(no_hdmx ? advance_fu : std::int64_t{pp1_fu} + advance_fu), 0, 0};
    const std::int32_t phantom_uy[4] = {0, 0, pp34_y_fu.first, pp34_y_fu.second};
    for (std::size_t k = 0; k < 4; ++k) {
        z.org_x[n + k] = z.cur_x[n + k] = phantom_x[k];
        z.org_y[n + k] = z.cur_y[n + k] = phantom_y[k];
        z.orus_x[n + k] = phantom_ux[k];
        z.orus_y[n + k] = phantom_uy[k];
        z.flags[n + k] = 0;
    }

    exec::ExecContext& c = run_on ? *run_on : scratch.context;
    // Works on a copy, so the prepared context is unchanged and each glyph starts from the same
    // state.
    c = context;
    struct Release {
        exec::ExecContext* c;
        ~Release() {
            if (c) c->release_shared();
        }
    } release{run_on ? nullptr : &c};
    if (composite) {
        // A composite's reference outline is its already scaled one, hence the unit scales. The
        // copy must precede the rounding below, or the references would hold rounded phantom
        // points.
        z.orus_x = z.cur_x;
        z.orus_y = z.cur_y;
        c.x_scale = c.y_scale = 0x10000;
    }
    c.is_composite = params.is_composite;
    c.pedantic = params.pedantic;

    // Just the current positions are rounded; the org arrays keep the unrounded ones.
    z.cur_x[n] = round_pixel(z.cur_x[n]);
    z.cur_x[n + 1] = round_pixel(z.cur_x[n + 1]);
    z.cur_y[n + 2] = round_pixel(z.cur_y[n + 2]);
    z.cur_y[n + 3] = round_pixel(z.cur_y[n + 3]);

    if (has_instructions) {
        // Drops any other compat bit carried over from the copied context.
        c.compat &= exec::COMPAT_ON;
        c.stack.clear();
        c.stack.reserve(c.stack_room());
        c.call_stack.clear();
        c.call_stack.reserve(exec::MAX_CALL_DEPTH);
        // The program buffer is free again once the last glyph's copy let go of it.
        auto& program = scratch.program;
        // A context that still holds the buffer, such as a run_on kept by the caller, would see
        // its program overwritten, so it keeps the old buffer and a new one is made.
        if (program.use_count() > 1) program = std::make_shared<std::vector<std::uint8_t>>();
        program->assign(instructions.begin(), instructions.end());
        c.glyph_program = program;
        c.ip = 0;
        c.code_range = c.program_kind = exec::RANGE_GLYPH;
        const Status ran = c.run_program(z);
        // Returns before the write-back, so points keep their scaled input, though tags has
        // already been resized and masked. Without pedantic, the failure is ignored and whatever
        // the program had moved by then is used.
        if (!ran && c.pedantic) return std::unexpected(ran.error());
    }

    // With compat on, phantom movement is discarded and the unrounded values are reported. A
    // composite without instructions is the exception and takes the rounded zone values.
    const bool unhinted_phantoms = c.compat != 0 && !(composite && !has_instructions);
    if (unhinted_phantoms) {
        out.pp1_x = p1;
        out.pp2_x = p2;
        out.pp3_y = pp3;
        out.pp4_y = pp4;
    } else {
        out.pp1_x = z.cur_x[n];
        out.pp2_x = z.cur_x[n + 1];
        out.pp3_y = z.cur_y[n + 2];
        out.pp4_y = z.cur_y[n + 3];
    }
    // r is the x offset subtracted from the outline to bring pp1 to the origin: with r at 10, a
    // point at 74 is written as 64. A no_hdmx composite is not shifted.
    std::int32_t r = 0;
    if (!no_hdmx) {
        r = unhinted_phantoms ? pp1_scaled : z.cur_x[n];
    } else if (composite) {
        r = 0;
    } else {
        r = c.compat == 0 ? z.cur_x[n] : pp1_scaled;
    }
    {
        const std::int32_t* const cur_x = z.cur_x.data();
        const std::int32_t* const cur_y = z.cur_y.data();
        const std::uint8_t* const flags = z.flags.data();
        std::uint8_t* const out_tags = tags.data();
        for (std::size_t i = 0; i < n; ++i) {
            points[i].x = static_cast<std::int32_t>(static_cast<std::uint32_t>(cur_x[i]) - static_cast<std::uint32_t>(r));
            points[i].y = cur_y[i];
            out_tags[i] = static_cast<std::uint8_t>((out_tags[i] & ~0x18) | ((flags[i] & 3) << 3));
        }
    }

    // Read after the run, since the glyph program may have changed the scan state in c.gs.
    const auto [mode, flags] = dropouts(c.gs);
    out.dropout_mode = mode;
    // With instructions the raw scan type is used even if scan_control is 0: a scan type of 5 then
    // gives 5 here but 3 in dropout_mode.
    out.first_dropout = has_instructions ? static_cast<std::uint8_t>(c.gs.scan_type & 7) : mode;
    out.outline_flags = flags;
    // The first tag also carries the scan type in its top three bits, with bit 2 set beside it: a
    // scan type of 5 adds 0xA4. Higher scan type bits are lost in the cast, matching the mask
    // above.
    if (has_instructions && n > 0) tags[0] |= static_cast<std::uint8_t>((c.gs.scan_type << 5) | 4);
    out.advance = static_cast<std::int32_t>(static_cast<std::uint32_t>(out.pp2_x) - static_cast<std::uint32_t>(out.pp1_x));
    return out;
}

}  // namespace glyphmill::tt::hinter
