// The Type 2 charstring interpreter: the path-building subset (numbers, the moveto,
// lineto and curveto families, global subroutines, endchar and four arithmetic escapes).
// Hints, local subroutines, flex and the CFF2 blend operators are refused or skipped.

#include <algorithm>
#include <string>

#include "cff.hpp"

namespace glyphmill::tt::cff {

namespace {

// Executes a glyph's stack program and collects its path as points and contour ends. The run loop
// pushes numbers on the operand stack and hands operator bytes to operator_, which draws through
// the line and curve helpers, switches program for a subroutine call, or passes arithmetic to
// escape. Helpers move one shared pen in 16.16 units and append to two parallel point lists, which
// must grow and shrink together. A moveto or endchar closes the open contour, and take_result then
// moves the lists into the outline, so a decoder serves one decode.
constexpr std::size_t MAX_POINT_INDEX = 65535;
// Contour ends and the contour count are stored in 16 bits, which sets both limits.
constexpr std::size_t MAX_CONTOURS = 65535;
// Bounds the work of one glyph: subroutines calling each other ten deep could otherwise run
// for ages on a hostile program, and an open contour could grow without end.
constexpr std::size_t MAX_STEPS = std::size_t{1} << 24;
// Index 65535 allows 65536 points, and one more may exist for a moment: the closing point that
// close_contour removes when it repeats the start.
constexpr std::size_t MAX_POINTS = MAX_POINT_INDEX + 2;

FontError outline_error(const std::string& message) { return FontError::invalid_outline(message); }
FontError format_error(const char* message) { return {FontErrorKind::InvalidFileFormat, message}; }

// The 16.16 form of an operand; integers are shifted, wrapping at 32 bits.
std::int32_t fixed_of(Type2Operand o) noexcept {
    return o.is_fixed ? o.value : static_cast<std::int32_t>(static_cast<std::uint32_t>(o.value) << 16);
}

// Overflow of signed addition is undefined in C++, and a font can provoke it with large deltas.
// Adding as unsigned makes the pen wrap instead.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Subroutine operands are stored minus this bias, so that short encodings reach more entries. With
// 100 subroutines the bias is 107: operand -107 calls entry 0 and operand -8 calls entry 99. The
// bias depends on the size of the INDEX being called, so global and local calls may use different
// ones.
std::int32_t bias_for(std::size_t count) noexcept {
    if (count < 1240) return 107;
    if (count < 33900) return 1131;
    return 32768;
}

}  // namespace

// Returns the state from before the step. When another thread changes the state first, the
// exchange fails and reloads current, and the step is computed again from the new value, so two
// draws do not consume the same step. A state of 0 steps to 0, so it repeats. Relaxed order is
// enough because no other data depends on the state.
std::uint32_t RandomState::draw() noexcept {
    std::uint32_t current = state_.load(std::memory_order_relaxed);
    for (;;) {
        std::uint32_t next = current;
        next ^= next << 13;
        next ^= next >> 17;
        next ^= next << 5;
        if (state_.compare_exchange_weak(current, next, std::memory_order_relaxed)) return current;
    }
}

Result<glyf::GlyphOutline> Type2Decoder::decode() {
    // Room for a typical glyph's operands and points, so the vectors do not grow step by step.
    stack_.reserve(MAX_OPERANDS);
    points_.reserve(64);
    cff_points_.reserve(64);
    GM_TRY_VOID(run());
    return take_result();
}

Status Type2Decoder::run() {
    for (std::size_t steps = 0;; ++steps) {
        // Each pass costs one step, be it a number, an operator or the end of a subroutine.
        if (steps >= MAX_STEPS) return std::unexpected(format_error("CFF: charstring too long to run"));
        // Tested between operators, so a single operator can overshoot the limit, but only by what
        // its 48 operands can draw.
        if (points_.size() > MAX_POINTS) return std::unexpected(outline_error("CFF: too many points"));
        // Running off the end of a subroutine acts like a return; running off the outermost
        // program ends the glyph. The loop continues rather than reads on, since the caller may be
        // at its own end too.
        if (pos_ >= program_.size()) {
            if (frames_.empty()) return {};
            program_ = frames_.back().program;
            pos_ = frames_.back().pos;
            frames_.pop_back();
            continue;
        }
        const std::uint8_t b = program_[pos_];
        // Byte 28 lies among the operators but starts a 16-bit number.
        if (b <= 31 && b != 28) {
            ++pos_;
            bool finished = false;
            GM_TRY_VOID(operator_(b, finished));
            if (finished) return {};
            continue;
        }
        // A number; a missing trailing byte reads as 0.
        const auto byte_at = [&](std::size_t i) -> std::uint32_t { return i < program_.size() ? program_[i] : 0; };
        Type2Operand o;
        std::size_t length = 1;
        if (b == 28) {
            // The cast to 16 bits extends the sign: bytes FF FE give -2.
            o.value = static_cast<std::int16_t>((byte_at(pos_ + 1) << 8) | byte_at(pos_ + 2));
            length = 3;
        } else if (b == 255) {
            o.value = static_cast<std::int32_t>((byte_at(pos_ + 1) << 24) | (byte_at(pos_ + 2) << 16) |
                                                (byte_at(pos_ + 3) << 8) | byte_at(pos_ + 4));
            o.is_fixed = true;
            length = 5;
        } else if (b <= 246) {
            // One byte covers -107 to 107: byte 32 gives -107, 139 gives 0 and 246 gives 107.
            o.value = b - 139;
        } else if (b <= 250) {
            // Two bytes continue where one byte stops: 247 0 gives 108 and 250 255 gives 1131. The
            // next branch mirrors this, from -108 down to -1131.
            o.value = (b - 247) * 256 + static_cast<std::int32_t>(byte_at(pos_ + 1)) + 108;
            length = 2;
        } else {
            o.value = -(b - 251) * 256 - static_cast<std::int32_t>(byte_at(pos_ + 1)) - 108;
            length = 2;
        }
        // Clamped because a number cut off at the end would otherwise leave the position past the
        // program.
        pos_ = std::min(pos_ + length, program_.size());
        if (stack_.size() >= MAX_OPERANDS) return std::unexpected(FontError(FontErrorKind::CffStackOverflow));
        stack_.push_back(o);
    }
}

Status Type2Decoder::moveto(std::size_t drop_at, std::size_t need, const char* message, bool horizontal,
                            bool vertical) {
    // The first stack-clearing operator may carry the glyph's width below its own operands.
    // drop_at is one more than need, so a first rmoveto with 500 10 20 drops 500 and moves by (10,
    // 20); a later one with three operands fails the count check.
    if (!width_seen_ && stack_.size() >= drop_at) stack_.erase(stack_.begin());
    width_seen_ = true;
    if (stack_.size() != need) return std::unexpected(outline_error(message));
    // The old contour must be closed before open_contour_at_pen overwrites contour_start_.
    GM_TRY_VOID(close_contour());
    const Type2Operand zero{};
    const Type2Operand dx = horizontal ? stack_[0] : zero;
    const Type2Operand dy = vertical ? stack_[horizontal ? 1 : 0] : zero;
    x_ = wrapping_add(x_, fixed_of(dx));
    y_ = wrapping_add(y_, fixed_of(dy));
    open_contour_at_pen();
    stack_.clear();
    return {};
}

Status Type2Decoder::operator_(std::uint8_t op, bool& finished) {
    switch (op) {
        case 4: return moveto(2, 1, "CFF: vmoveto argument count", false, true);
        case 21: return moveto(3, 2, "CFF: rmoveto argument count", true, true);
        case 22: return moveto(2, 1, "CFF: hmoveto argument count", true, false);
        case 5:
            if (stack_.size() % 2 != 0) return std::unexpected(outline_error("CFF: rlineto argument count"));
            for (std::size_t i = 0; i + 1 < stack_.size(); i += 2) line_to(stack_[i], stack_[i + 1]);
            stack_.clear();
            return {};
        case 6:
        case 7:
            hv_line(op == 6);
            width_seen_ = true;
            stack_.clear();
            return {};
        case 1:
        case 3:
        case 18:
        case 23:
            stems();
            return {};
        case 19:
        case 20:
            stems();
            // The mask has one bit per declared stem, in whole bytes: 9 stems take 2. Operands
            // left before a mask count as stems too, hence the call to stems() first. A wrong
            // count would make run read mask bytes as operators.
            pos_ = std::min(program_.size(), pos_ + (stems_ + 7) / 8);
            return {};
        case 24: {  // rcurveline
            // The minimum of 8 also keeps the unsigned subtraction from wrapping. With 14 operands
            // the loop draws curves at 0 and 6 and leaves i at 12 for the line.
            if (stack_.size() < 8 || (stack_.size() - 2) % 6 != 0)
                return std::unexpected(outline_error("CFF: rcurveline argument count"));
            std::size_t i = 0;
            for (; i + 8 <= stack_.size(); i += 6)
                curve_to(stack_[i], stack_[i + 1], stack_[i + 2], stack_[i + 3], stack_[i + 4], stack_[i + 5]);
            line_to(stack_[i], stack_[i + 1]);
            stack_.clear();
            return {};
        }
        case 25: {  // rlinecurve
            if (stack_.size() < 8 || (stack_.size() - 6) % 2 != 0)
                return std::unexpected(outline_error("CFF: rlinecurve argument count"));
            std::size_t i = 0;
            // Stops with exactly six operands left for the curve: 10 operands give lines at 0 and
            // 2 and a curve from 4.
            for (; i + 6 < stack_.size(); i += 2) line_to(stack_[i], stack_[i + 1]);
            curve_to(stack_[i], stack_[i + 1], stack_[i + 2], stack_[i + 3], stack_[i + 4], stack_[i + 5]);
            stack_.clear();
            return {};
        }
        case 26:  // vvcurveto
        case 27: {  // hhcurveto
            const std::size_t extra = stack_.size() % 4;
            if (extra > 1) return std::unexpected(outline_error(op == 26 ? "CFF: vvcurveto argument count" : "CFF: hhcurveto argument count"));
            const Type2Operand zero{};
            // An odd operand shifts the start tangent of the first curve sideways; later curves
            // start straight. For vvcurveto with five operands, the first is dx1 and the second
            // dy1.
            Type2Operand lead = extra == 1 ? stack_[0] : zero;
            for (std::size_t i = extra; i + 4 <= stack_.size(); i += 4) {
                if (op == 26) curve_to(lead, stack_[i], stack_[i + 1], stack_[i + 2], zero, stack_[i + 3]);
                else curve_to(stack_[i], lead, stack_[i + 1], stack_[i + 2], stack_[i + 3], zero);
                lead = zero;
            }
            stack_.clear();
            return {};
        }
        case 8:
            for (std::size_t i = 0; i + 6 <= stack_.size(); i += 6)
                curve_to(stack_[i], stack_[i + 1], stack_[i + 2], stack_[i + 3], stack_[i + 4], stack_[i + 5]);
            stack_.clear();
            return {};
        case 31:
        case 30:
            GM_TRY_VOID(alternating_curve(op == 31));
            stack_.clear();
            return {};
        case 10:
        case 29: {
            const bool global = op == 29;
            const ByteObjects& subrs = global ? *subrs_ : *local_subrs_;
            if (stack_.empty()) return std::unexpected(FontError(FontErrorKind::CffTooFewArguments));
            const Type2Operand o = stack_.back();
            stack_.pop_back();
            if (o.is_fixed) return std::unexpected(format_error(global ? "CFF: global subroutine operand is not an integer"
                                                                  : "CFF: local subroutine operand is not an integer"));
            // Widened to 64 bits so that a large operand plus the bias cannot overflow before the
            // range check.
            const std::int64_t index = std::int64_t{o.value} + bias_for(subrs.size());
            if (index < 0 || static_cast<std::uint64_t>(index) >= subrs.size())
                return std::unexpected(format_error(global ? "CFF: global subroutine index out of range"
                                                                  : "CFF: local subroutine index out of range"));
            if (frames_.size() >= MAX_FRAMES) return std::unexpected(format_error(global ? "CFF: global subroutine recursion limit"
                                                                  : "CFF: local subroutine recursion limit"));
            // pos_ already points past the call operator, so the return resumes at the next byte.
            frames_.push_back({program_, pos_});
            program_ = GM_TRY(subrs.object(static_cast<std::size_t>(index)));
            pos_ = 0;
            return {};
        }
        case 11:
            if (frames_.empty()) return std::unexpected(format_error("CFF: return outside global subroutine"));
            program_ = frames_.back().program;
            pos_ = frames_.back().pos;
            frames_.pop_back();
            return {};
        case 14:
            if (!width_seen_ && stack_.size() == 1) stack_.clear();
            width_seen_ = true;
            GM_TRY_VOID(close_contour());
            // endchar may sit inside a subroutine, so run has to stop at once instead of returning
            // to the callers still in frames_.
            finished = true;
            return {};
        case 12: {
            if (pos_ >= program_.size()) {
                stack_.clear();
                return {};
            }
            return escape(program_[pos_++]);
        }
        default:
            return std::unexpected(outline_error("CFF: Type2 op " + std::to_string(op) + " unsupported"));
    }
}

void Type2Decoder::stems() {
    // Stem operands come in pairs, so an odd count on the first stack-clearing operator means the
    // lowest one is the width.
    if (!width_seen_ && stack_.size() % 2 != 0) stack_.erase(stack_.begin());
    width_seen_ = true;
    stems_ += stack_.size() / 2;
    stack_.clear();
}

Status Type2Decoder::escape(std::uint8_t op) {
    if (op == 23) {  // random: a number in (0, 1]
        const std::uint32_t state = random_.draw();
        // The low 16 bits plus one, read as 16.16, run from 1/65536 to exactly 1.0, so the result
        // is never zero.
        stack_.push_back({static_cast<std::int32_t>((state & 0xFFFF) + 1), true});
        return {};
    }
    // Other escapes draw nothing, but their operands must go, or the next operator would take them
    // as its own.
    if (op != 10 && op != 15 && op != 24) {
        stack_.clear();
        return {};
    }
    if (stack_.size() < 2) return std::unexpected(FontError(FontErrorKind::CffTooFewArguments));
    const Type2Operand b = stack_.back();
    stack_.pop_back();
    const Type2Operand a = stack_.back();
    stack_.pop_back();
    Type2Operand r;
    if (op == 10) {
        // A sum stays an integer only when both operands are, which keeps it usable as a
        // subroutine number.
        r = !a.is_fixed && !b.is_fixed ? Type2Operand{wrapping_add(a.value, b.value), false}
                                       : Type2Operand{wrapping_add(fixed_of(a), fixed_of(b)), true};
    } else if (op == 15) {
        r = {fixed_of(a) == fixed_of(b) ? 1 : 0, false};
    } else {
        const std::int64_t p = std::int64_t{fixed_of(a)} * fixed_of(b);
        // Rounds to nearest with halves away from zero. The extra -1 is needed because the shift
        // rounds down: a product of -32768 gives -1, matching +1 for 32768, while -32767 gives 0.
        const std::int64_t rounded = p < 0 ? (p - 1 + 32768) >> 16 : (p + 32768) >> 16;
        r = {static_cast<std::int32_t>(static_cast<std::uint32_t>(rounded)), true};
    }
    stack_.push_back(r);
    return {};
}

void Type2Decoder::push_point(std::int32_t x, std::int32_t y, bool on_curve) {
    // The whole-unit point is the pen rounded down, so -0.5 becomes -1; the exact 16.16 position
    // is kept in cff_points_ at the same index.
    points_.push_back({x >> 16, y >> 16, on_curve ? glyf::TAG_ON_CURVE : glyf::TAG_CUBIC,
                       static_cast<std::uint8_t>(on_curve ? 1 : 0)});
    cff_points_.emplace_back(x, y);
}

void Type2Decoder::open_contour_at_pen() {
    contour_open_ = true;
    contour_start_ = points_.size();
    push_point(x_, y_, true);
}

void Type2Decoder::line_to(Type2Operand dx, Type2Operand dy) {
    // A program may draw before its first moveto. The start point has to be recorded before the
    // pen moves.
    if (!contour_open_) open_contour_at_pen();
    x_ = wrapping_add(x_, fixed_of(dx));
    y_ = wrapping_add(y_, fixed_of(dy));
    push_point(x_, y_, true);
}

void Type2Decoder::curve_to(Type2Operand dx1, Type2Operand dy1, Type2Operand dx2, Type2Operand dy2, Type2Operand dx3,
                            Type2Operand dy3) {
    if (!contour_open_) open_contour_at_pen();
    // Each delta counts from the point before it, not from the curve's start, so the second
    // control point builds on the first and the end on the second.
    const std::int32_t x1 = wrapping_add(x_, fixed_of(dx1));
    const std::int32_t y1 = wrapping_add(y_, fixed_of(dy1));
    const std::int32_t x2 = wrapping_add(x1, fixed_of(dx2));
    const std::int32_t y2 = wrapping_add(y1, fixed_of(dy2));
    x_ = wrapping_add(x2, fixed_of(dx3));
    y_ = wrapping_add(y2, fixed_of(dy3));
    push_point(x1, y1, false);
    push_point(x2, y2, false);
    push_point(x_, y_, true);
}

void Type2Decoder::hv_line(bool horizontal_first) {
    const Type2Operand zero{};
    bool horizontal = horizontal_first;
    for (const Type2Operand& d : stack_) {
        if (horizontal)
            line_to(d, zero);
        else
            line_to(zero, d);
        horizontal = !horizontal;
    }
}

// Each curve starts along one axis and ends along the other, so four operands suffice, and the
// axes swap for the next. Only a last curve with five left can end at a slant: 9 operands give one
// curve from the first four and one from the last five.
Status Type2Decoder::alternating_curve(bool horizontal_first) {
    const std::vector<Type2Operand>& a = stack_;
    const std::size_t n = a.size();
    // Operand counts of 4n + 2 or 4n + 3 skip the lowest two operands, so with 6 the curve uses
    // entries 2 to 5.
    std::size_t i = n & 2;
    const std::size_t end = n & ~std::size_t{2};
    const Type2Operand zero{};
    bool horizontal = horizontal_first;
    while (i < end) {
        if (i + 4 > n) return std::unexpected(format_error("CFF: hvcurveto/vhcurveto argument count"));
        const bool take_extra = end - i == 5;
        const Type2Operand extra = take_extra ? a[i + 4] : zero;
        if (horizontal)
            curve_to(a[i], zero, a[i + 1], a[i + 2], extra, a[i + 3]);
        else
            curve_to(zero, a[i], a[i + 1], a[i + 2], a[i + 3], extra);
        i += take_extra ? 5 : 4;
        horizontal = !horizontal;
    }
    return {};
}

Status Type2Decoder::close_contour() {
    if (!contour_open_) return {};
    contour_open_ = false;
    const std::size_t count = points_.size() - contour_start_;
    // Contours close implicitly, so an end point equal to the start would be a duplicate. The
    // comparison uses whole units, so ends that differ only in the fraction also match. The count
    // test keeps a lone start point from being compared with itself.
    if (count > 1 && points_.back().x == points_[contour_start_].x && points_.back().y == points_[contour_start_].y) {
        points_.pop_back();
        cff_points_.pop_back();
    }
    // A moveto with nothing drawn after it leaves a single point, which is removed without
    // recording a contour.
    if (points_.size() - contour_start_ == 1) {
        points_.pop_back();
        cff_points_.pop_back();
        return {};
    }
    const std::size_t last = points_.size() - 1;
    if (last > MAX_POINT_INDEX) return std::unexpected(outline_error("CFF: too many points"));
    contour_ends_.push_back(static_cast<std::uint16_t>(last));
    return {};
}

Result<glyf::GlyphOutline> Type2Decoder::take_result() {
    glyf::GlyphOutline out;
    // A glyph without points, such as a space, is a valid empty outline; returning here also
    // protects the reads of points[0] below.
    if (points_.empty()) return out;
    if (contour_ends_.size() > MAX_CONTOURS) return std::unexpected(outline_error("CFF: too many contours"));
    out.contour_ends = std::move(contour_ends_);
    out.points = std::move(points_);
    out.cff_points = std::move(cff_points_);
    out.x_min = out.x_max = out.points[0].x;
    out.y_min = out.y_max = out.points[0].y;
    // The box spans the control points too, so it can be larger than the curves themselves.
    for (const auto& p : out.points) {
        out.x_min = std::min(out.x_min, p.x);
        out.x_max = std::max(out.x_max, p.x);
        out.y_min = std::min(out.y_min, p.y);
        out.y_max = std::max(out.y_max, p.y);
    }
    out.header_x_min = out.x_min;
    out.header_y_max = out.y_max;
    out.n_contours = static_cast<std::uint16_t>(out.contour_ends.size());
    out.is_composite = 0;
    out.is_cubic = 1;
    return out;
}

}  // namespace glyphmill::tt::cff
