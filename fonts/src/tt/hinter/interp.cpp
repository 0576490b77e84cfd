// The instruction loop: fetch, argument check, budgets, and every instruction.

#include <algorithm>
#include <array>
#include <span>

#include "../../fixed.hpp"
#include "errors.hpp"
#include "exec.hpp"
#include "run.hpp"

namespace glyphmill::tt::hinter::exec {

namespace {

using fixed::mul_fix;
using gs::Vec2;
using namespace wrapping;

// How many values each opcode pops; the loop instructions count 0, DELTAs 1.
constexpr std::array<std::uint8_t, 256> POP_COUNTS = [] {
    // Opcodes not listed keep 0 and run without an argument check. execute reads s.back() and
    // s[s.size() - 2] trusting these counts, so one set too low would let it read outside the
    // stack.
    std::array<std::uint8_t, 256> t{};
    const auto set = [&](int from, int to, std::uint8_t k) {
        for (int i = from; i <= to; ++i) t[static_cast<std::size_t>(i)] = k;
    };
    set(0x06, 0x0B, 2);
    set(0x0F, 0x0F, 5);
    set(0x10, 0x17, 1);
    set(0x1A, 0x1A, 1);
    set(0x1C, 0x21, 1);
    set(0x23, 0x23, 2);
    set(0x25, 0x26, 1);
    set(0x27, 0x27, 2);
    set(0x29, 0x29, 1);
    set(0x2A, 0x2A, 2);
    set(0x2B, 0x2C, 1);
    set(0x2E, 0x2F, 1);
    set(0x34, 0x38, 1);
    set(0x3A, 0x3B, 2);
    set(0x3E, 0x3F, 2);
    set(0x42, 0x42, 2);
    set(0x43, 0x43, 1);
    set(0x44, 0x44, 2);
    set(0x45, 0x47, 1);
    set(0x48, 0x4A, 2);
    set(0x4F, 0x4F, 1);
    set(0x50, 0x55, 2);
    set(0x56, 0x58, 1);
    set(0x5A, 0x5B, 2);
    set(0x5C, 0x5F, 1);
    set(0x60, 0x63, 2);
    set(0x64, 0x6F, 1);
    set(0x70, 0x70, 2);
    set(0x71, 0x77, 1);
    set(0x78, 0x79, 2);
    set(0x7E, 0x7F, 1);
    set(0x81, 0x82, 2);
    set(0x85, 0x85, 1);
    set(0x86, 0x87, 2);
    set(0x88, 0x89, 1);
    set(0x8A, 0x8A, 3);
    set(0x8B, 0x8C, 2);
    set(0x8D, 0x8D, 1);
    set(0x8E, 0x8E, 2);
    set(0xC0, 0xDF, 1);
    set(0xE0, 0xFF, 2);
    return t;
}();

// The opcodes that measure or move points (points.cpp); the rest past the loop's own switch
// set the graphics state.
constexpr std::array<bool, 256> POINT_OPS = [] {
    std::array<bool, 256> t{};
    for (int op = 0; op < 256; ++op) {
        // 0x3D lies inside a range of point opcodes but sets the rounding state, so it is left out
        // and goes to graphics.
        t[static_cast<std::size_t>(op)] = op >= 0xC0 || op == 0x0F || op == 0x27 || op == 0x29 ||
                                          (op >= 0x2E && op <= 0x3F && op != 0x3D) || (op >= 0x46 && op <= 0x4A) ||
                                          (op >= 0x80 && op <= 0x82);
    }
    return t;
}();

}  // namespace

// Aligned, and its jump targets and loops too: where the dispatch's branches fell against
// 32-byte boundaries, which moved with unrelated code, changed Noto Sans's glyph time by up to
// a tenth from one build to the next.
[[gnu::aligned(64), gnu::optimize("align-jumps=32", "align-loops=32")]] Status ExecContext::run_program(
    zone::GlyphZone& zone) {
    Run run{*this, zone};
    const std::uint64_t n = zone.n_points;
    const std::uint64_t cvt_entries = cvt.size();
    // The limit grows with the work to be expected: 20 points and 200 control values allow 200 +
    // 50 = 250. A run without points, such as the CVT program's, is measured by its control values
    // instead.
    const std::uint64_t j = n != 0 ? std::max<std::uint64_t>(50, 10 * n) + std::max<std::uint64_t>(50, cvt_entries / 10)
                                   : 300 + 22 * cvt_entries;
    // Saturates instead of wrapping, as a wrapped product could make the limit tiny.
    const std::uint64_t by_glyphs = num_glyphs > UINT64_MAX / 100 ? UINT64_MAX : num_glyphs * 100;
    run.jump_limit = std::min(by_glyphs, j);
    std::uint64_t executed = 0;
    std::uint8_t range = code_range;
    // A local copy of the program's bounds stays in registers across the instructions' calls.
    std::span<const std::uint8_t> code = program(range);
    run.code = code;
    while (true) {
        // A call or return may have switched programs, and the old span would then be read at the
        // new program's offsets. Calls within one range keep the span.
        if (code_range != range) {
            range = code_range;
            run.code = code = program(range);
        }
        // Running off the end of the current program is its normal finish.
        if (ip >= code.size()) return {};
        // The count is kept per run and includes the bodies of called functions, since those go
        // through this same loop. It bounds programs that would otherwise loop forever.
        if (executed >= MAX_INSTRUCTIONS) return errors::too_long();
        ++executed;
        // `ip` moves past the opcode before it runs. Calls save it as the return address, pushes
        // find their inline data there, and skipping a block starts from it.
        const std::uint8_t op = code[ip++];
        const std::size_t k = POP_COUNTS[op];
        if (stack.size() < k) {
            if (pedantic) return errors::too_few_arguments();
            // Replaces the whole stack, not just the missing part: with 7 alone on the stack, an
            // instruction that needs two values sees 0 and 0.
            stack.assign(k, 0);
        }
        GM_TRY_VOID(run.execute(op));
        // Checked after the instruction, so one push may overshoot by up to 255 values. stack_room
        // reserves 256 past the limit for that.
        if (stack.size() > stack_limit) return errors::of(FontErrorKind::StackOverflow);
    }
}

// Here, beside the loop that calls it, so the compiler can inline it into CALL and LOOPCALL:
// a font's CVT program can be a few hundred calls of one small function.
Status ExecContext::enter_function_call(std::int32_t number, std::int32_t count) {
    const FunctionDef* f = number < 0 ? nullptr : Definitions::find(defs->fdefs, static_cast<std::uint64_t>(number));
    if (f == nullptr) return errors::outline("bytecode: invalid function reference");
    if (call_stack.size() >= MAX_CALL_DEPTH) return errors::outline("bytecode: call stack overflow");
    // A count of zero or less does nothing, but the function must exist and the call stack must
    // have room even then.
    if (count <= 0) return {};
    // The number goes into the frame so that ENDF can find the body again for the next pass.
    call_stack.push_back({ip, static_cast<std::uint64_t>(number), count, code_range});
    ip = f->start;
    code_range = f->range;
    return {};
}

// Pushes an instruction's inline data and moves `ip` past it. The count is a byte after the opcode
// for 0x40 and 0x41 and part of the opcode for the others: 0xB2 pushes 3 bytes, 0xB9 pushes 2
// words.
Status ExecContext::Run::push_data(std::uint8_t op) {
    const std::span<const std::uint8_t> code = this->code;
    std::uint64_t count = 0;
    bool words = false;
    if (op == 0x40 || op == 0x41) {
        if (c.ip >= code.size()) return errors::code_overflow();
        count = code[c.ip++];
        words = op == 0x41;
    } else if (op <= 0xB7) {
        count = op - 0xB0 + 1;
    } else {
        count = op - 0xB8 + 1;
        words = true;
    }
    const std::uint64_t bytes = count * (words ? 2 : 1);
    // `ip` is at most code.size() here, so the subtraction cannot wrap. Checking before the first
    // push means cut-off data leaves the stack as it was.
    if (code.size() - c.ip < bytes) return errors::code_overflow();
    const std::uint8_t* p = code.data() + c.ip;
    if (words) {
        // Words are big-endian and signed, so FF FE pushes -2, while a byte pushes 0 to 255.
        for (std::uint64_t i = 0; i < count; ++i)
            push(static_cast<std::int16_t>(static_cast<std::uint16_t>((p[2 * i] << 8) | p[2 * i + 1])));
    } else {
        for (std::uint64_t i = 0; i < count; ++i) push(p[i]);
    }
    c.ip += bytes;
    return {};
}

// Handles pushes, stack, logic, arithmetic, control flow and stored values itself and passes the
// rest to points or graphics. It counts on run_program having checked that the stack holds the
// values the opcode pops.
Status ExecContext::Run::execute(std::uint8_t op) {
    auto& s = c.stack;
    switch (op) {
        case 0x40: case 0x41:
        case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB4: case 0xB5: case 0xB6: case 0xB7:
        case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE: case 0xBF:
            return push_data(op);
        // Stack
        case 0x20: push(s.back()); return {};  // DUP
        case 0x21: s.pop_back(); return {};    // POP
        case 0x22: s.clear(); return {};       // CLEAR
        case 0x23: std::swap(s[s.size() - 1], s[s.size() - 2]); return {};  // SWAP
        // The depth is taken before the push, so an empty stack pushes 0.
        case 0x24: push(static_cast<std::int32_t>(s.size())); return {};  // DEPTH
        case 0x25: {  // CINDEX
            const std::int32_t k = take();
            // `k` counts from the top after it has itself been popped, so 1 copies the top value.
            // An index outside the stack yields 0.
            push(k > 0 && static_cast<std::size_t>(k) <= s.size() ? s[s.size() - static_cast<std::size_t>(k)] : 0);
            return {};
        }
        case 0x26: {  // MINDEX
            const std::int32_t k = take();
            if (k > 0 && static_cast<std::size_t>(k) <= s.size()) {
                const auto it = s.end() - k;
                // Takes the k-th value out and puts it on top, the ones above it sliding down: 1 2
                // 3 with k = 3 becomes 2 3 1.
                std::rotate(it, it + 1, s.end());
            }
            return {};
        }
        // The third value from the top moves to the top: 1 2 3 becomes 2 3 1.
        case 0x8A: std::rotate(s.end() - 3, s.end() - 2, s.end()); return {};  // ROLL
        // Comparisons and logic
        case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: {
            // The right operand is on top and is popped first. Initializers run from left to
            // right, so exchanging the two names would reverse the comparison: 3 then 5 under 0x50
            // asks 3 < 5.
            const std::int32_t b = take(), a = take();
            const bool r = op == 0x50 ? a < b : op == 0x51 ? a <= b : op == 0x52 ? a > b
                         : op == 0x53 ? a >= b : op == 0x54 ? a == b : a != b;
            push(r ? 1 : 0);
            return {};
        }
        // The value is rounded first, then bit 6, the lowest whole-pixel bit, is tested. On the
        // grid 70 rounds to 64 and is odd, 100 rounds to 128 and is even.
        case 0x56: push((g().round(take()) & 64) != 0 ? 1 : 0); return {};  // ODD
        case 0x57: push((g().round(take()) & 64) == 0 ? 1 : 0); return {};  // EVEN
        case 0x5A: { const std::int32_t b = take(), a = take(); push(a != 0 && b != 0 ? 1 : 0); return {}; }
        case 0x5B: { const std::int32_t b = take(), a = take(); push(a != 0 || b != 0 ? 1 : 0); return {}; }
        case 0x5C: push(take() == 0 ? 1 : 0); return {};
        // Arithmetic
        case 0x60: { const std::int32_t b = take(), a = take(); push(add(a, b)); return {}; }
        case 0x61: { const std::int32_t b = take(), a = take(); push(sub(a, b)); return {}; }
        case 0x62: {  // DIV
            const std::int32_t b = take(), a = take();
            if (b == 0) return errors::of(FontErrorKind::DivideByZero);
            // Scaling by 64 keeps the quotient in 26.6, and dividing magnitudes truncates toward
            // zero: -96 by 128 gives -48, that is -1.5 / 2 = -0.75.
            const std::uint64_t q = (mag(a) * 64) / mag(b);
            push(static_cast<std::int32_t>(static_cast<std::uint32_t>((a < 0) != (b < 0) ? 0 - q : q)));
            return {};
        }
        case 0x63: {  // MUL
            const std::int32_t b = take(), a = take();
            // The product of two 26.6 values has 12 fraction bits, so 6 are dropped. Adding 32 to
            // the magnitude rounds halves away from zero: 1 times 32 gives 1 and -1 times 32 gives
            // -1.
            const std::uint64_t p = (mag(a) * mag(b) + 32) >> 6;
            push(static_cast<std::int32_t>(static_cast<std::uint32_t>((a < 0) != (b < 0) ? 0 - p : p)));
            return {};
        }
        case 0x64: push(abs32(take())); return {};
        case 0x65: push(neg(take())); return {};
        // Masking rounds toward minus infinity, so -1 gives -64. The ceiling below gives 0 for the
        // same value.
        case 0x66: push(wrap(u(take()) & ~63U)); return {};
        case 0x67: push(wrap((u(take()) + 63U) & ~63U)); return {};
        case 0x68: case 0x69: case 0x6A: case 0x6B: push(g().round(take())); return {};
        case 0x6C: case 0x6D: case 0x6E: case 0x6F: return {};  // NROUND leaves the value
        case 0x8B: { const std::int32_t b = take(), a = take(); push(std::max(a, b)); return {}; }
        case 0x8C: { const std::int32_t b = take(), a = take(); push(std::min(a, b)); return {}; }
        // Control flow
        case 0x58:  // IF
            // A nonzero value simply runs on into the block; zero jumps past the matching ELSE, or
            // past the EIF if there is none.
            if (take() == 0) return c.skip_to_else_or_eif();
            return {};
        // A false IF lands beyond the ELSE, so meeting one in the normal flow means the true
        // branch has just finished and the other must be skipped.
        case 0x1B: return c.skip_to_eif();  // ELSE
        case 0x59: return {};                // EIF
        case 0x1C: return jump(take());      // JMPR
        case 0x78: case 0x79: {             // JROT, JROF
            const std::int32_t e = take(), offset = take();
            // 0x78 jumps on a nonzero condition and 0x79 on zero. Both values are popped either
            // way, the condition first.
            if ((e != 0) == (op == 0x78)) return jump(offset);
            return {};
        }
        case 0x2B: return c.enter_function_call(take(), 1);  // CALL
        case 0x2A: {                                         // LOOPCALL
            // The function number is on top, with the repeat count below it.
            const std::int32_t number = take(), count = take();
            return c.enter_function_call(number, count);
        }
        case 0x2C: return c.define_function();
        case 0x89: return c.define_instruction();
        case 0x2D: {  // ENDF
            // A definition steps over its body along with the ENDF, so one met without a call
            // frame is an error.
            if (c.call_stack.empty()) return errors::of(FontErrorKind::EndfInExecStream);
            CallFrame frame = c.call_stack.back();
            c.call_stack.pop_back();
            // The count includes the pass that just ended. A count of 3 goes back to the start at
            // 3 and at 2 and returns at 1, which makes three passes.
            if (frame.count < 2) {
                c.ip = frame.return_ip;
                c.code_range = frame.return_range;
                return {};
            }
            // Looked up by number again on each pass, because the frame holds no pointer into the
            // table. Frames of instruction definitions have a count of 1 and have returned above.
            const FunctionDef* f = Definitions::find(c.defs->fdefs, frame.index);
            if (f == nullptr) return errors::outline("bytecode: missing function definition");
            frame.count -= 1;
            c.call_stack.push_back(frame);
            c.ip = f->start;
            c.code_range = f->range;
            return {};
        }
        case 0x4F: return errors::of(FontErrorKind::DebugOpcode);
        // Storage and control values
        case 0x42: {  // WS
            const std::int32_t b = take(), a = take();
            // The value is on top and the index below it. An index outside the storage leaves it
            // untouched.
            if (a < 0 || static_cast<std::size_t>(a) >= c.storage.size()) return pedantic_reference();
            c.storage[static_cast<std::size_t>(a)] = b;
            return {};
        }
        case 0x43: {  // RS
            const std::int32_t a = take();
            if (a < 0 || static_cast<std::size_t>(a) >= c.storage.size()) {
                GM_TRY_VOID(pedantic_reference());
                // A result is still owed to the stack when the index is bad, or the instructions
                // after this one would pop the wrong values.
                push(0);
                return {};
            }
            push(c.storage[static_cast<std::size_t>(a)]);
            return {};
        }
        case 0x44: {  // WCVTP
            const std::int32_t b = take(), a = take();
            // The value is already in pixel units, so set_cvt just takes out the ratio of the
            // current projection.
            return c.set_cvt(a, b);
        }
        case 0x70: {  // WCVTF
            const std::int32_t b = take(), a = take();
            if (a < 0 || static_cast<std::size_t>(a) >= c.cvt.size()) return pedantic_reference();
            // The value is in font units and gets the size's scale but no projection ratio, like
            // the entries run_prep scales.
            c.cvt[static_cast<std::size_t>(a)] = mul_fix(b, c.hint_scale);
            return {};
        }
        case 0x45: push(GM_TRY(c.get_cvt(take()))); return {};  // RCVT
        case 0x73: case 0x74: case 0x75: return delta_c(op);
        case 0x5D: case 0x71: case 0x72: return delta_p(op);
        case 0x4B: push(c.current_ppem()); return {};  // MPPEM
        case 0x4C: push(c.point_size); return {};      // MPS
        case 0x88: push(get_info(c.version, c.mode, static_cast<std::uint16_t>(take()))); return {};
        case 0x8E: return instctrl();
        default: break;
    }
    // The opcodes left over either measure or move points or set the graphics state; those without
    // a meaning of their own end up in graphics too.
    return POINT_OPS[op] ? points(op) : graphics(op);
}

Status ExecContext::Run::graphics(std::uint8_t op) {
    gs::GraphicsState& st = g();
    switch (op) {
        case 0x00: case 0x01: {  // SVTCA
            const Vec2 axis = op == 0x01 ? Vec2{0x4000, 0} : Vec2{0, 0x4000};
            // With freedom and projection on the same axis the move vector is exactly 1.0 along
            // it, so it is set directly instead of computed.
            st.proj_vector = st.dual_vector = st.free_vector = axis;
            st.move_vector = op == 0x01 ? Vec2{0x10000, 0} : Vec2{0, 0x10000};
            return {};
        }
        // The setter leaves the dual vector alone, so it has to be brought into line here.
        case 0x02: st.set_proj_to_y(); st.dual_vector = st.proj_vector; return {};
        case 0x03: st.set_proj_to_x(); st.dual_vector = st.proj_vector; return {};
        case 0x04: st.set_free_to_y(); return {};
        case 0x05: st.set_free_to_x(); return {};
        case 0x06: case 0x07: case 0x08: case 0x09: case 0x86: case 0x87: {  // SPVTL, SFVTL, SDPVTL
            // One case serves three pairs of opcodes that derive a vector from the line through
            // two points. The low opcode bit asks for the perpendicular.
            const std::int32_t b = take(), a = take();
            const bool perpendicular = (op & 1) != 0;
            const auto line = [&](Point pb, Point pa) {
                const auto [x, y] = c.line_vector(sub(pb.first, pa.first), sub(pb.second, pa.second), perpendicular);
                return Vec2{x, y};
            };
            const Vec2 current = line(cur(st.zp1, b), cur(st.zp2, a));
            if (op == 0x08 || op == 0x09) {
                st.free_vector = current;
            } else {
                // 0x86 and 0x87 measure the dual vector on the original outline and the projection
                // vector on the current one. For 0x06 and 0x07 the two vectors are equal.
                st.dual_vector = op >= 0x86 ? line(org(st.zp1, b), org(st.zp2, a)) : current;
                st.proj_vector = current;
            }
            // Either the freedom or the projection vector has changed, and the move vector depends
            // on both.
            st.compute_move_vector();
            return {};
        }
        case 0x0A: case 0x0B: {  // SPVFS, SFVFS
            // y is on top. Only the low 16 bits of each value count, read as signed.
            const auto y = static_cast<std::int16_t>(take());
            const auto x = static_cast<std::int16_t>(take());
            // A zero vector has no direction to normalize, so the previous one is kept.
            if (x != 0 || y != 0) {
                const fixed::NormLen n = fixed::ft_vector_norm_len(x, y);
                const Vec2 v{fixed::unit16_to_2_14(n.ux), fixed::unit16_to_2_14(n.uy)};
                if (op == 0x0A) st.proj_vector = v; else st.free_vector = v;
            }
            if (op == 0x0A) st.dual_vector = st.proj_vector;
            st.compute_move_vector();
            return {};
        }
        case 0x0C: push(st.proj_vector.x); push(st.proj_vector.y); return {};
        case 0x0D: push(st.free_vector.x); push(st.free_vector.y); return {};
        case 0x0E: st.free_vector = st.proj_vector; st.compute_move_vector(); return {};
        case 0x10: st.rp0 = take(); return {};
        case 0x11: st.rp1 = take(); return {};
        case 0x12: st.rp2 = take(); return {};
        // Masking keeps the zone pointers at 0 or 1, the two zones there are.
        case 0x13: st.zp0 = static_cast<std::uint8_t>(take() & 1); return {};
        case 0x14: st.zp1 = static_cast<std::uint8_t>(take() & 1); return {};
        case 0x15: st.zp2 = static_cast<std::uint8_t>(take() & 1); return {};
        case 0x16: st.zp0 = st.zp1 = st.zp2 = static_cast<std::uint8_t>(take() & 1); return {};
        case 0x17: st.loop_count = take(); return {};
        case 0x18: st.round_state = gs::ROUND_GRID; return {};
        case 0x19: st.round_state = gs::ROUND_HALF_GRID; return {};
        case 0x3D: st.round_state = gs::ROUND_DOUBLE_GRID; return {};
        case 0x7A: st.round_state = gs::ROUND_OFF; return {};
        case 0x7C: st.round_state = gs::ROUND_UP_TO_GRID; return {};
        case 0x7D: st.round_state = gs::ROUND_DOWN_TO_GRID; return {};
        // The selector's parameters and the rounding state belong together, so both are set here.
        // A grid of 0x4000 stands for 64 units, one pixel.
        case 0x76: st.set_super_round(0x4000, static_cast<std::uint8_t>(take())); st.round_state = gs::ROUND_SUPER; return {};
        // 11585 is 0x4000 divided by the square root of 2, the grid spacing along a diagonal.
        case 0x77: st.set_super_round(11585, static_cast<std::uint8_t>(take())); st.round_state = gs::ROUND_SUPER_45; return {};
        case 0x1A: st.minimum_distance = take(); return {};
        case 0x1D: st.control_value_cutin = take(); return {};
        case 0x1E: st.single_width_cutin = take(); return {};
        // Comes in font units and is scaled once here, so it is stored in pixel units.
        case 0x1F: st.single_width_value = mul_fix(take(), c.hint_scale); return {};
        case 0x5E: st.delta_base = take(); return {};
        case 0x5F: st.delta_shift = take(); return {};
        case 0x4D: st.auto_flip = 1; return {};
        case 0x4E: st.auto_flip = 0; return {};
        // The operand still has to be popped, though nothing uses it.
        case 0x7E: case 0x7F: take(); return {};  // SANGW, AA
        case 0x85: {  // SCANCTRL
            const std::int32_t v = take();
            // The low byte is a size threshold, with 0xFF meaning on and 0 meaning off at any
            // size. In between the flags decide: 0x10C turns scan control on at 12 ppem or less
            // and leaves it as it was above that.
            const std::int32_t t = v & 0xFF;
            if (t == 0xFF) st.scan_control = 1;
            else if (t == 0) st.scan_control = 0;
            else if ((v & 0x100) != 0 && c.hint_ppem <= t) st.scan_control = 1;
            else if ((v & 0x800) != 0 && c.hint_ppem > t) st.scan_control = 0;
            return {};
        }
        case 0x8D: {  // SCANTYPE
            const std::int32_t v = take();
            // A negative type keeps the previous setting.
            if (v >= 0) st.scan_type = static_cast<std::uint8_t>(v & 0xFF);
            return {};
        }
        default: break;
    }
    // The remaining opcodes of these ranges have no built-in meaning.
    if (!c.call_instruction_def(op)) return errors::of(FontErrorKind::InvalidOpcode);
    return {};
}

// Changes one control bit chosen by a selector of 1 to 3. In the CVT program the bit is kept in
// instruct_control; in a glyph program selector 3 alone is accepted and switches backward
// compatibility.
Status ExecContext::Run::instctrl() {
    const std::int32_t sel = take(), value = take();
    if (sel < 1 || sel > 3) return pedantic_reference();
    const std::int32_t m = 1 << (sel - 1);
    // The value must be zero or the selector's own bit, so selector 3 goes with 0 or 4.
    if (value != 0 && value != m) return pedantic_reference();
    if (c.program_kind == RANGE_CVT) {
        c.gs.instruct_control = static_cast<std::uint8_t>((c.gs.instruct_control & ~m) | value);
        return {};
    }
    if (c.program_kind == RANGE_GLYPH && sel == 3) {
        // Switching compatibility back on also clears the bits that record finished IUPs.
        c.compat = value == 4 ? 0 : COMPAT_ON;
        return {};
    }
    return pedantic_reference();
}

// Pops a count and then pairs of a control-value index and an argument. Pairs whose argument names
// the current size shift their entry by a few steps.
Status ExecContext::Run::delta_c(std::uint8_t op) {
    const std::int32_t n = take();
    const std::size_t half = c.stack.size() / 2;
    // The count is limited to the pairs the stack holds: 5 with six values left gives 3. A
    // negative count takes all pairs.
    const std::size_t pairs = n >= 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), half) : half;
    // Each opcode covers 16 sizes starting from delta_base. At 12 ppem and a base of 9, 0x73 gives
    // 3, while 0x74 gives -13 and nothing applies.
    const std::int64_t j = std::int64_t{c.current_ppem()} - c.gs.delta_base - (op - 0x73) * 16;
    if (j < 0 || j > 15) {  // no pair applies at this size: each is only popped
        c.stack.resize(c.stack.size() - 2 * pairs);
        return {};
    }
    const std::int32_t shift = c.gs.delta_shift;
    // A shift of 3 gives steps of 8, an eighth of a pixel. Outside 0 to 6 the shift would be
    // undefined or below one unit, so the step is 0.
    const std::int32_t step = shift >= 0 && shift <= 6 ? 1 << (6 - shift) : 0;
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::int32_t index = take(), arg = take();
        if (index < 0 || static_cast<std::size_t>(index) >= c.cvt.size()) {
            GM_TRY_VOID(pedantic_reference());
            continue;
        }
        // The high nibble is the size offset and the low one the number of steps. 0x3A applies at
        // offset 3.
        if (((arg >> 4) & 15) != j) continue;
        const std::int32_t low = (arg & 15) - 8;
        // There is no encoding for zero steps: nibbles 0 to 7 mean -8 to -1 and 8 to 15 mean 1 to
        // 8. 0x3A gives 3 steps, or 24 units at a step of 8.
        const std::int32_t d = low < 0 ? low : low + 1;
        GM_TRY_VOID(c.move_cvt(index, step * d));
    }
    return {};
}

// Selects and decodes pairs as delta_c does, but each names a point, which is moved along the move
// vector.
Status ExecContext::Run::delta_p(std::uint8_t op) {
    const std::int32_t n = take();
    const std::size_t half = c.stack.size() / 2;
    const std::size_t pairs = n >= 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), half) : half;
    // The three opcodes are not consecutive, so the base cannot be computed from the opcode as in
    // delta_c.
    const std::int32_t base = op == 0x5D ? 0 : op == 0x71 ? 16 : 32;
    const std::int64_t j = std::int64_t{c.current_ppem()} - c.gs.delta_base - base;
    if (j < 0 || j > 15) {  // no pair applies at this size: each is only popped
        c.stack.resize(c.stack.size() - 2 * pairs);
        return {};
    }
    const std::int32_t shift = c.gs.delta_shift;
    const std::int32_t step = shift >= 0 && shift <= 6 ? 1 << (6 - shift) : 0;
    // The pairs read in their pop order straight from the stack, then popped at once: the
    // moves below never touch the stack.
    const std::int32_t* pair = c.stack.data() + c.stack.size();
    for (std::size_t i = 0; i < pairs; ++i, pair -= 2) {
        // The point number lies above its argument. The pointer then steps down by one pair.
        const std::int32_t p = pair[-1], arg = pair[-2];
        if (!glyph.valid(p) || ((arg >> 4) & 15) != j) continue;
        const std::int32_t low = (arg & 15) - 8;
        const std::int32_t distance = step * (low < 0 ? low : low + 1);
        // The move vector is 16.16, so the product stays in the distance's units. Along the x axis
        // it is 0x10000 and dx equals the distance.
        const std::int32_t dx = mul_fix(c.gs.move_vector.x, distance);
        const std::int32_t dy = mul_fix(c.gs.move_vector.y, distance);
        const auto [x, y] = glyph.cur(p);
        if (c.compat == 0) {
            glyph.set_cur(p, add(x, dx), add(y, dy));
        } else {
            // Once both IUPs have run, the outline is final and later deltas are ignored.
            if (c.compat == COMPAT_BOTH_IUP) continue;
            const bool touched_y = (glyph.flags[static_cast<std::size_t>(p)] & zone::TOUCH_Y) != 0;
            // In compatibility mode a simple glyph's point moves only if it was already touched in
            // y. In a composite a freedom vector with a y part is enough.
            if (!((c.is_composite != 0 && c.gs.free_vector.y != 0) || touched_y)) continue;
            // x is written back unchanged, so compatibility mode drops the horizontal part of the
            // move.
            glyph.set_cur(p, x, add(y, dy));
        }
        // Reached just for points whose position was set, as skipped pairs continue above and must
        // not count as touched.
        glyph.add_flags(p, c.gs.touch_bits());
    }
    // Removes the skipped pairs as well, which leaves the stack the same whatever the size.
    c.stack.resize(c.stack.size() - 2 * pairs);
    return {};
}

}  // namespace glyphmill::tt::hinter::exec
