// The execution context outside the instruction loop: construction, the CVT program,
// definitions, calls, skipping conditional blocks and the graphics-state arithmetic.

#include "exec.hpp"

#include <algorithm>

#include "../../fixed.hpp"
#include "errors.hpp"

namespace glyphmill::tt::hinter::exec {

Result<ExecContext> ExecContext::new_with_context_allocation(std::span<const std::int32_t> cvt,
                                                             std::span<const std::uint8_t> font_program,
                                                             const HinterParams& params) {
    // Copies the bytes into a vector the context owns a share of, so the caller's buffer need not
    // outlive this call.
    return new_sharing_program(
        cvt, std::make_shared<const std::vector<std::uint8_t>>(font_program.begin(), font_program.end()), params);
}

Result<ExecContext> ExecContext::new_sharing_program(std::span<const std::int32_t> cvt, Program font_program,
                                                     const HinterParams& params) {
    ExecContext c;
    c.call_stack.reserve(MAX_CALL_DEPTH);
    c.font_program = std::move(font_program);
    c.defs = std::make_shared<Definitions>();
    // Fonts number their functions from 0, so maxp's count is about the room they take.
    c.defs->fdefs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(params.max_function_defs, 256)));
    const std::uint64_t m = params.max_stack_elements;
    // The two formulas meet at the switch: 256 gives 384 and 257 gives 385 by either one. A
    // declared 100 becomes 228, a declared 400 becomes 600.
    c.stack_limit = m <= 257 ? m + 128 : m + m / 2;
    c.stack.reserve(c.stack_room());
    // One cell exists even when the font declares none, so a write to index 0 succeeds.
    c.storage.assign(std::max<std::uint64_t>(1, params.max_storage), 0);
    // The values go in unscaled. run_prep scales them in place, so it must find them raw.
    c.cvt.assign(cvt.begin(), cvt.end());
    c.twilight_ = std::make_shared<zone::GlyphZone>(new_twilight_zone(params.max_twilight_points));
    c.num_glyphs = params.num_glyphs;
    c.max_fdefs = params.max_function_defs;
    c.max_idefs = params.max_instruction_defs;
    c.x_scale = params.scale.x_scale;
    c.y_scale = params.scale.y_scale;
    c.hint_scale = params.scale.hint_scale;
    c.hint_ppem = params.scale.hint_ppem;
    c.x_ratio = params.scale.x_ratio;
    c.y_ratio = params.scale.y_ratio;
    c.point_size = params.scale.point_size;
    c.version = params.version;
    c.pedantic = params.pedantic;
    c.mode = params.mode;
    return c;
}

// Runs `prep` from a default graphics state with every zone pointer on the twilight zone.
// Afterwards it resets what must not carry over to glyphs and keeps the rest.
Status ExecContext::run_prep(Program prep) {
    gs = gs::GraphicsState{};
    // The division truncates before scaling, so an entry of 6400 is multiplied as 100.
    for (std::int32_t& v : cvt) v = fixed::mul_fix(v / 64, hint_scale);
    // A sole owner clears its zone in place. Otherwise other contexts still read these points, so
    // this one takes a fresh zone of the same size.
    if (twilight_.use_count() == 1) {
        twilight_->clear_points();
    } else {
        twilight_ = std::make_shared<zone::GlyphZone>(new_twilight_zone(twilight().cur_x.size()));
    }
    stack.clear();
    cvt_program = std::move(prep);
    glyph_program.reset();
    ip = 0;
    // code_range follows calls into other programs, while program_kind stays on the program that
    // started the run. define and instctrl test the latter.
    code_range = program_kind = RANGE_CVT;
    // The glyph zone of this run is empty, so points have to come from zone 0.
    gs.zp0 = gs.zp1 = gs.zp2 = 0;
    zone::GlyphZone empty;
    GM_TRY_VOID(run_program(empty));
    // Vectors, rounding, reference points, zone pointers and the loop count return to defaults.
    // Cut-ins, minimum distance, single width, delta settings, auto flip, scan settings and
    // instruct_control stay as the program left them.
    gs.proj_vector = gs.dual_vector = gs.free_vector = {0x4000, 0};
    gs.move_vector = {0x10000, 0};
    gs.period = 64;
    gs.phase = 0;
    gs.threshold = 0;
    gs.loop_count = 1;
    gs.rp0 = gs.rp1 = gs.rp2 = 0;
    gs.zp0 = gs.zp1 = gs.zp2 = 1;
    gs.round_state = gs::ROUND_GRID;
    return {};
}

Status ExecContext::define_function() { return define(true); }
Status ExecContext::define_instruction() { return define(false); }

// Takes the number from the stack, scans ahead to the matching ENDF and records where the body
// lies. The body is not run here; a later call jumps to its start.
Status ExecContext::define(bool function) {
    std::int32_t top = 0;
    if (stack.empty()) {
        if (pedantic) return errors::too_few_arguments();
    } else {
        top = stack.back();
        stack.pop_back();
    }
    if (program_kind == RANGE_GLYPH) return std::unexpected(FontError(FontErrorKind::DefinitionInGlyphBytecode));
    // Must come before `slot` is taken, which would otherwise point into the table other contexts
    // share.
    if (defs.use_count() > 1) defs = std::make_shared<Definitions>(*defs);  // copy on write
    FunctionDef* slot = nullptr;
    std::uint16_t number = 0;
    if (function) {
        // The cast keeps the low 16 bits, so -1 becomes 65535 and fails the range check below.
        number = static_cast<std::uint16_t>(top);
        if (number >= 256) return errors::code_overflow();
        // New entries start out undefined, so numbers skipped by this growth still cannot be
        // called. Growing may move the table, hence the slot is taken afterwards.
        if (defs->fdefs.size() <= number) defs->fdefs.resize(number + 1U);
        slot = &defs->fdefs[number];
        // Redefining a number overwrites its slot and does not count against the limit again.
        if (!slot->defined()) {
            if (fdef_count >= max_fdefs) return errors::outline("bytecode: too many function definitions");
            ++fdef_count;
        }
    } else {
        if (top < 0) {
            return errors::outline(idef_count >= max_idefs ? "bytecode: too many instruction definitions"
                                                           : "bytecode: IDEF opcode out of range");
        }
        if (top > 255) return errors::outline("bytecode: too many instruction definitions");
        number = static_cast<std::uint16_t>(top);
        if (defs->idefs.size() <= number) defs->idefs.resize(number + 1U);
        slot = &defs->idefs[number];
        if (!slot->defined()) {
            if (idef_count >= max_idefs) return errors::outline("bytecode: too many instruction definitions");
            ++idef_count;
        }
    }
    // Glyph programs were refused above, which leaves two ranges that can hold the body.
    const std::vector<std::uint8_t>& code = program(code_range == RANGE_CVT ? RANGE_CVT : RANGE_FONT);
    std::uint64_t pos = ip;
    while (true) {
        if (pos >= code.size())
            return errors::outline(function ? "bytecode: unterminated FDEF" : "bytecode: unterminated IDEF");
        const std::uint8_t op = code[pos];
        if (op == 0x2C || op == 0x89) return errors::outline("bytecode: nested FDEF/IDEF");
        if (op == 0x2D) break;
        // Stepping over inline data keeps a pushed byte from passing for an ENDF: in B0 2D 2D the
        // first 2D is data and the second ends the body.
        pos = GM_TRY(errors::skip_instruction(code, pos));
    }
    *slot = FunctionDef{ip, pos, number, code_range, 1};
    ip = pos + 1;
    return {};
}

// Enters the body defined for `opcode` like a call made once. A false result means no definition
// or a full call stack, and the context is then unchanged.
bool ExecContext::call_instruction_def(std::uint8_t opcode) {
    const FunctionDef* f = Definitions::find(defs->idefs, opcode);
    if (f == nullptr || call_stack.size() >= MAX_CALL_DEPTH) return false;
    // With a count of 1, ENDF returns without looking `index` up among the functions, where an
    // opcode would name the wrong entry.
    call_stack.push_back({ip, opcode, 1, code_range});
    ip = f->start;
    code_range = f->range;
    return true;
}

namespace {

// Starts just inside a block, at depth 1, and returns the offset after the EIF that closes it, or
// after its own ELSE if asked. In 58 1B 59 1B the first ELSE is at depth 2 and is passed over; the
// second one stops the scan.
Result<std::uint64_t> skip_block(const std::vector<std::uint8_t>& code, std::uint64_t pos, bool stop_at_else) {
    std::uint32_t depth = 1;
    while (true) {
        if (pos >= code.size()) return errors::code_overflow();
        const std::uint8_t op = code[pos];
        if (op == 0x58) {
            ++depth;
        } else if (op == 0x59) {
            if (--depth == 0) return pos + 1;
        } else if (op == 0x1B && stop_at_else && depth == 1) {
            return pos + 1;
        }
        pos = GM_TRY(errors::skip_instruction(code, pos));
    }
}

}  // namespace

Status ExecContext::skip_to_eif() {
    // `ip` is assigned after a successful scan, so a block without its EIF leaves it in place.
    ip = GM_TRY(skip_block(program(code_range), ip, false));
    return {};
}

Status ExecContext::skip_to_else_or_eif() {
    ip = GM_TRY(skip_block(program(code_range), ip, true));
    return {};
}

std::pair<std::int32_t, std::int32_t> ExecContext::line_vector(std::int32_t dx, std::int32_t dy,
                                                               bool perpendicular) const noexcept {
    std::int32_t x = dx, y = dy;
    if (perpendicular) {
        // A quarter turn maps (dx, dy) to (-dy, dx), so (64, 0) becomes (0, 64). The unsigned
        // subtraction lets the lowest int32 wrap instead of overflowing.
        x = static_cast<std::int32_t>(0U - static_cast<std::uint32_t>(dy));
        y = dx;
    }
    // Two coinciding points have no direction, so the x axis stands in.
    if (x == 0 && y == 0) return {0x4000, 0};
    const fixed::NormLen n = fixed::ft_vector_norm_len(x, y);
    return {fixed::unit16_to_2_14(n.ux), fixed::unit16_to_2_14(n.uy)};
}

std::int32_t ExecContext::projected_ratio() const noexcept {
    // On an axis the ratio is that axis's own. In between it is the length of the projection
    // vector after each component is stretched by its ratio.
    if (gs.proj_vector.y == 0) return x_ratio;
    if (gs.proj_vector.x == 0) return y_ratio;
    return static_cast<std::int32_t>(fixed::ft_vector_length_long(fixed::mul_fix14(gs.proj_vector.x, x_ratio),
                                                                  fixed::mul_fix14(gs.proj_vector.y, y_ratio)));
}

std::int32_t ExecContext::current_ppem() const noexcept {
    const std::int64_t p = std::int64_t{hint_ppem} * current_ratio();
    // Rounds 16.16 to the nearest integer, halves away from zero: 13 at a ratio of 0x8000 is 6.5
    // and gives 7, and the extra -1 makes -6.5 give -7.
    return static_cast<std::int32_t>((p + 0x8000 - (p < 0 ? 1 : 0)) >> 16);
}

Result<std::int32_t> ExecContext::missing_cvt() const {
    if (pedantic) return errors::invalid_reference();
    return 0;
}

Status ExecContext::set_cvt(std::int64_t index, std::int32_t value) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= cvt.size()) {
        if (pedantic) return errors::invalid_reference();
        return {};
    }
    const std::int32_t ratio = current_ratio();
    // Divides by the ratio that get_cvt multiplies by, so a value reads back as written: at
    // 0x8000, 64 is stored as 128 and read as 64.
    cvt[static_cast<std::size_t>(index)] = ratio == 0x10000 ? value : fixed::div_fix(value, ratio);
    return {};
}

Status ExecContext::move_cvt(std::int64_t index, std::int32_t value) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= cvt.size()) {
        if (pedantic) return errors::invalid_reference();
        return {};
    }
    std::int32_t& v = cvt[static_cast<std::size_t>(index)];
    // The amount is in projected units and is divided by the ratio before it is added. The
    // unsigned sum wraps instead of overflowing.
    v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) +
                                  static_cast<std::uint32_t>(fixed::div_fix(value, current_ratio())));
    return {};
}

std::int32_t ExecContext::get_info(std::uint32_t version, std::uint8_t mode, std::uint16_t selector) noexcept {
    // Each flag in the answer is its selector bit shifted left by 7, while bit 0 asks for the
    // version. Selector 0x41 with version 40 in mode 0 gives 0x2028.
    std::uint32_t r = (selector & 1) != 0 ? version : 0;
    if (mode == 1) return static_cast<std::int32_t>(r);
    if ((selector & 0x40) != 0) r |= 0x2000;
    if ((selector & 0x100) != 0 && mode == 3) r |= 0x8000;
    if ((selector & 0x400) != 0) r |= 0x20000;
    if ((selector & 0x800) != 0) r |= 0x40000;
    if ((selector & 0x1000) != 0 && mode == 0) r |= 0x80000;
    return static_cast<std::int32_t>(r);
}

// The context cannot run after this, as `defs` and the twilight zone are dereferenced without a
// null check. An absent program merely reads as empty.
void ExecContext::release_shared() noexcept {
    font_program.reset();
    defs.reset();
    glyph_program.reset();
    cvt_program.reset();
    twilight_.reset();
}

zone::GlyphZone& ExecContext::twilight_mut() {
    // The copy replaces the pointer, so a reference taken earlier from twilight() may still show
    // the old zone.
    if (twilight_.use_count() > 1) twilight_ = std::make_shared<zone::GlyphZone>(*twilight_);  // copy on write
    return *twilight_;
}

}  // namespace glyphmill::tt::hinter::exec
