// The Type 1 charstring interpreter: numbers, path operators, subroutines, flex and
// accented (seac) glyphs, into an unscaled cubic outline in font units. Hints are skipped.

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "font.hpp"

namespace glyphmill::font {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Nested subroutine calls can multiply a few bytes into a huge amount of work even within the
// depth limit, so the total of steps is bounded too. Operators and numbers each count as one step.
constexpr std::size_t MAX_STEPS = std::size_t{1} << 24;
constexpr std::size_t MAX_POINTS = 65537;
// The glyph program runs at depth 0, so ten nested subroutine levels are allowed and the eleventh
// is an error.
constexpr int MAX_CALL_DEPTH = 10;

FontError format_error(std::string msg) { return FontError(FontErrorKind::InvalidFileFormat, std::move(msg)); }

// Adds in 64 bits and clamps to the 32-bit range, so extreme operands pin a coordinate at the
// limit instead of overflowing: 2147483647 plus 1 stays 2147483647.
std::int32_t sat_add(std::int32_t a, std::int64_t b) noexcept {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{a} + b, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Indexed by code minus 32, so the order of the entries is the encoding itself: code 65 reads
// entry 33, "A". Moving an entry would rename every code after it.
constexpr std::array<std::string_view, 95> STANDARD_ASCII{
    "space",       "exclam",   "quotedbl",  "numbersign", "dollar",    "percent",      "ampersand", "quoteright",
    "parenleft",   "parenright", "asterisk", "plus",      "comma",     "hyphen",       "period",    "slash",
    "zero",        "one",      "two",       "three",      "four",      "five",         "six",       "seven",
    "eight",       "nine",     "colon",     "semicolon",  "less",      "equal",        "greater",   "question",
    "at",          "A",        "B",         "C",          "D",         "E",            "F",         "G",
    "H",           "I",        "J",         "K",          "L",         "M",            "N",         "O",
    "P",           "Q",        "R",         "S",          "T",         "U",            "V",         "W",
    "X",           "Y",        "Z",         "bracketleft", "backslash", "bracketright", "asciicircum", "underscore",
    "quoteleft",   "a",        "b",         "c",          "d",         "e",            "f",         "g",
    "h",           "i",        "j",         "k",          "l",         "m",            "n",         "o",
    "p",           "q",        "r",         "s",          "t",         "u",            "v",         "w",
    "x",           "y",        "z",         "braceleft",  "bar",       "braceright",   "asciitilde"};

// One assigned code above the ASCII range. The codes there have gaps, hence pairs instead of a
// directly indexed table.
struct HighName {
    std::uint8_t code;
    std::string_view name;
};
constexpr std::array<HighName, 54> STANDARD_HIGH{{
    {161, "exclamdown"},     {162, "cent"},          {163, "sterling"},      {164, "fraction"},
    {165, "yen"},            {166, "florin"},        {167, "section"},       {168, "currency"},
    {169, "quotesingle"},    {170, "quotedblleft"},  {171, "guillemotleft"}, {172, "guilsinglleft"},
    {173, "guilsinglright"}, {174, "fi"},            {175, "fl"},            {177, "endash"},
    {178, "dagger"},         {179, "daggerdbl"},     {180, "periodcentered"}, {182, "paragraph"},
    {183, "bullet"},         {184, "quotesinglbase"}, {185, "quotedblbase"}, {186, "quotedblright"},
    {187, "guillemotright"}, {188, "ellipsis"},      {189, "perthousand"},   {191, "questiondown"},
    {193, "grave"},          {194, "acute"},         {195, "circumflex"},    {196, "tilde"},
    {197, "macron"},         {198, "breve"},         {199, "dotaccent"},     {200, "dieresis"},
    {202, "ring"},           {203, "cedilla"},       {205, "hungarumlaut"},  {206, "ogonek"},
    {207, "caron"},          {208, "emdash"},        {225, "AE"},            {227, "ordfeminine"},
    {232, "Lslash"},         {233, "Oslash"},        {234, "OE"},            {235, "ordmasculine"},
    {241, "ae"},             {245, "dotlessi"},      {248, "lslash"},        {249, "oslash"},
    {250, "oe"},             {251, "germandbls"},
}};

// Holds the state of one glyph run. Operators read their operands from stack_, move the current
// point and append to out_. Subroutines and seac components work on this same state, so whatever
// one of them leaves behind is seen by the next.
class Interpreter {
public:
    // Keeps a reference, so the programs must outlive the interpreter.
    explicit Interpreter(const Type1Programs& programs) : programs_(programs) {}

    // Call once per interpreter, with an index already checked against the glyph list: the outline
    // is moved out at the end and the step count is not reset.
    Result<Type1GlyphOutline> run_glyph(std::uint16_t glyph) {
        // Room for a typical glyph, so the vectors do not grow step by step.
        stack_.reserve(32);
        out_.points.reserve(64);
        GM_TRY_VOID(run_component((*programs_.glyphs)[glyph].program, true));
        return std::move(out_);
    }

private:
    // One glyph program (the glyph itself, or a component of an accented glyph) from the
    // start: its own contour state, drawn at the component offset.
    Status run_component(Bytes program, bool top_level) {
        // Points already in out_, the component offset and the step count are left alone, so a
        // second component adds to the same outline and draws on the same step budget.
        x_ = y_ = 0;
        moveto_pending_ = contour_open_ = flex_ = false;
        stack_.clear();
        top_level_ = top_level;
        // Whether the program ended with endchar or just ran out of bytes makes no difference
        // here. The close that follows ends a contour the program left open.
        GM_TRY(run(program, 0));
        return close();
    }

    // Runs a program; true when it ended the glyph (endchar, seac), false on return.
    Result<bool> run(Bytes p, int depth) {
        std::size_t pos = 0;
        while (pos < p.size()) {
            if (++steps_ > MAX_STEPS) return std::unexpected(format_error("Type 1 charstring too long to run"));
            const std::uint8_t b = p[pos++];
            if (b >= 32) {
                GM_TRY_VOID(push_number(p, pos, b));
                continue;
            }
            // The index comes off the stack, but the operands below it stay, because this path
            // skips the clearing at the bottom of the loop. That is how a caller hands arguments
            // to a subroutine, and how a subroutine leaves numbers for its caller.
            if (b == 10) {  // callsubr
                if (stack_.empty()) return std::unexpected(format_error("Type 1 subroutine index out of range"));
                const std::int32_t index = stack_.back();
                stack_.pop_back();
                if (index < 0 || static_cast<std::size_t>(index) >= programs_.subrs->size())
                    return std::unexpected(format_error("Type 1 subroutine index out of range"));
                if (depth + 1 > MAX_CALL_DEPTH) return std::unexpected(format_error("Type 1 subroutine calls nest too deep"));
                const bool ended = GM_TRY(run((*programs_.subrs)[static_cast<std::size_t>(index)], depth + 1));
                // An endchar or seac inside a subroutine ends the whole glyph, so true is passed
                // up through every level.
                if (ended) return true;
                continue;
            }
            if (b == 11) {  // return
                // At depth 0 there is no caller to go back to, so a return there is skipped and
                // the program goes on.
                if (depth > 0) return false;
                continue;
            }
            std::uint32_t op = b;
            // Two-byte operators are folded into one value above the single-byte range, so one
            // switch handles both: 12 followed by 33 becomes 0x0C21. An escape byte with nothing
            // after it ends the glyph.
            if (b == 12) {
                if (pos >= p.size()) return true;
                op = 0x0C00 | p[pos++];
            }
            bool keep_operands = false;
            const bool ended = GM_TRY(execute(op, keep_operands));
            if (ended) return true;
            // Path operators use up the whole stack, including operands they ignored. Only pop
            // asks to keep it, since it adds to operands still being gathered.
            if (!keep_operands) stack_.clear();
        }
        // Running out of bytes ends the glyph at the top level, but inside a subroutine it acts
        // like a return.
        return depth == 0;
    }

    Status push_number(Bytes p, std::size_t& pos, std::uint8_t b) {
        // One byte covers -107 (byte 32) to 107 (byte 246).
        if (b <= 246) {
            stack_.push_back(b - 139);
        } else if (b <= 250) {
            // Two bytes carry on from there: 247 with 0 gives 108, and 250 with 255 gives 3 * 256
            // + 255 + 108 = 1131. The next branch mirrors this for -108 to -1131.
            const std::uint8_t b1 = GM_TRY(type1_next_byte(p, pos));
            stack_.push_back((b - 247) * 256 + b1 + 108);
        } else if (b <= 254) {
            const std::uint8_t b1 = GM_TRY(type1_next_byte(p, pos));
            stack_.push_back(-(b - 251) * 256 - b1 - 108);
        } else {
            // Byte 255 is followed by a 32-bit two's complement integer, high byte first. It is
            // built unsigned so that the shifts are well defined; FF FF FF FE ends up as -2.
            std::uint32_t v = 0;
            for (int k = 0; k < 4; ++k) v = (v << 8) | GM_TRY(type1_next_byte(p, pos));
            stack_.push_back(static_cast<std::int32_t>(v));
        }
        return {};
    }

    // Counts from the top of the stack, 0 being the last number pushed. Callers must have checked
    // the stack size first, since a k that is too large wraps around.
    std::int32_t last(std::size_t k) const { return stack_[stack_.size() - 1 - k]; }

    // Points and tags grow together and must stay the same length. The component offset is applied
    // here, so x_ and y_ remain in the component's own coordinates. Tag 1 marks a point on the
    // curve, 2 a cubic control point.
    Status add_point(std::int32_t px, std::int32_t py, bool on_curve) {
        if (out_.points.size() >= MAX_POINTS)
            return std::unexpected(FontError::invalid_outline("Type 1 charstring has too many points"));
        out_.points.push_back({sat_add(px, offset_x_), sat_add(py, offset_y_), static_cast<std::uint8_t>(on_curve ? 1 : 0)});
        out_.tags.push_back(on_curve ? 1 : 2);
        return {};
    }

    // A move only remembers its position, and the point is added when something is drawn from it.
    // Several moves in a row therefore leave no stray points.
    Status start_drawing() {
        if (moveto_pending_) {
            // Uses the remembered start, not x_ and y_: when a contour opens with a flex, the
            // current point has already travelled along the flex by now.
            GM_TRY_VOID(add_point(start_x_, start_y_, true));
            moveto_pending_ = false;
        }
        return {};
    }

    Status close() {
        // Nothing to end if no contour is open or if the last move was never drawn from. The flags
        // are not cleared here, so callers must reset them before close can run again, or the same
        // end would be recorded twice.
        if (!contour_open_ || moveto_pending_ || out_.points.empty()) return {};
        // Keeps the last point index at 32767 or below. The check is made per contour end, while
        // add_point has its own, higher cap on the total.
        if (out_.points.size() > 32768)
            return std::unexpected(FontError::invalid_outline("Type 1 contour endpoint out of range"));
        out_.contour_ends.push_back(static_cast<std::uint16_t>(out_.points.size() - 1));
        return {};
    }

    // A move: inside a flex sequence it only moves the current point.
    Status move(std::int64_t dx, std::int64_t dy) {
        // Flex positions are given as moves in the middle of a contour, so closing here would
        // split the contour.
        if (!flex_) GM_TRY_VOID(close());
        x_ = sat_add(x_, dx);
        y_ = sat_add(y_, dy);
        if (flex_) return {};
        start_x_ = x_;
        start_y_ = y_;
        moveto_pending_ = contour_open_ = true;
        return {};
    }

    // Takes absolute positions: two control points and the end point, which becomes the current
    // point.
    Status curve(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, std::int32_t x3, std::int32_t y3) {
        GM_TRY_VOID(add_point(x1, y1, false));
        GM_TRY_VOID(add_point(x2, y2, false));
        GM_TRY_VOID(add_point(x3, y3, true));
        x_ = x3;
        y_ = y3;
        return {};
    }

    // Returns true when the glyph is finished. Moves read their operands from the top of the
    // stack, while lines and curves read from the bottom up.
    Result<bool> execute(std::uint32_t op, bool& keep_operands) {
        const std::size_t n = stack_.size();
        switch (op) {
            case 4:  // vmoveto
            case 22:  // hmoveto
                if (n < 1) return std::unexpected(format_error("Type 1 charstring stack underflow"));
                GM_TRY_VOID(op == 4 ? move(0, last(0)) : move(last(0), 0));
                break;
            case 21:  // rmoveto
                if (n < 2) return std::unexpected(format_error("Type 1 rmoveto stack underflow"));
                GM_TRY_VOID(move(last(1), last(0)));
                break;
            case 5:  // rlineto
                // Too few operands for a line or curve skip the operator, whereas a move, hsbw or
                // sbw with too few fails the glyph.
                if (n < 2) break;
                GM_TRY_VOID(start_drawing());
                for (std::size_t i = 0; i + 1 < n; i += 2) {
                    x_ = sat_add(x_, stack_[i]);
                    y_ = sat_add(y_, stack_[i + 1]);
                    GM_TRY_VOID(add_point(x_, y_, true));
                }
                break;
            case 6:  // hlineto
            case 7:  // vlineto
                if (n < 1) break;
                GM_TRY_VOID(start_drawing());
                for (std::size_t i = 0; i < n; ++i) {
                    (op == 6 ? x_ : y_) = sat_add(op == 6 ? x_ : y_, stack_[i]);
                    GM_TRY_VOID(add_point(x_, y_, true));
                }
                break;
            case 8:  // rrcurveto
                if (n < 6) break;
                GM_TRY_VOID(start_drawing());
                for (std::size_t i = 0; i + 5 < n; i += 6) {
                    // Each pair is relative to the point before it. From (0, 0), the operands 10
                    // 20 30 40 50 60 give control points (10, 20) and (40, 60) and the end point
                    // (90, 120).
                    const std::int32_t x1 = sat_add(x_, stack_[i]), y1 = sat_add(y_, stack_[i + 1]);
                    const std::int32_t x2 = sat_add(x1, stack_[i + 2]), y2 = sat_add(y1, stack_[i + 3]);
                    GM_TRY_VOID(curve(x1, y1, x2, y2, sat_add(x2, stack_[i + 4]), sat_add(y2, stack_[i + 5])));
                }
                break;
            case 30:  // vhcurveto
            case 31:  // hvcurveto
                GM_TRY_VOID(alternating_curves(op == 31));
                break;
            case 9:  // closepath
                GM_TRY_VOID(close());
                // Clears the flags so that the next move or the end of the program does not record
                // this contour again. The current point stays, and the next move is relative to
                // it.
                moveto_pending_ = contour_open_ = false;
                break;
            case 13:  // hsbw
                if (n < 2) return std::unexpected(format_error("Type 1 hsbw stack underflow"));
                x_ = stack_[0];
                y_ = 0;
                // The components of an accented glyph run their own hsbw, which must not replace
                // the width of the composite.
                if (top_level_) out_.advance_width = stack_[1];
                break;
            case 0x0C07:  // sbw
                if (n < 4) return std::unexpected(format_error("Type 1 sbw stack underflow"));
                x_ = stack_[0];
                y_ = stack_[1];
                if (top_level_) out_.advance_width = stack_[2];
                break;
            case 14:  // endchar
                return true;
            case 0x0C21:  // setcurrentpoint
                if (n < 2) return std::unexpected(format_error("Type 1 setcurrentpoint stack underflow"));
                x_ = last(1);
                y_ = last(0);
                // With a move still waiting to be drawn from, the start of the contour has to
                // follow the new position.
                if (moveto_pending_) {
                    start_x_ = x_;
                    start_y_ = y_;
                }
                break;
            case 0x0C10:  // callothersubr
                GM_TRY_VOID(call_other_subr());
                break;
            case 0x0C11:  // pop
                // With no result waiting, pop pushes nothing and is not an error.
                if (!results_.empty()) {
                    stack_.push_back(results_.back());
                    results_.pop_back();
                }
                keep_operands = true;
                break;
            case 0x0C06:  // seac
                if (n < 5) break;
                // The five values are passed as copies, which matters because running the first
                // component clears stack_.
                GM_TRY_VOID(seac(last(4), last(3), last(2), last(1), last(0)));
                return true;
            default:  // hints, dotsection, div and undefined codes
                break;
        }
        return false;
    }

    // Four operands describe a curve because one coordinate of its first and last step is zero:
    // hvcurveto leaves horizontally and arrives vertically, vhcurveto the reverse.
    Status alternating_curves(bool horizontal_first) {
        const std::size_t n = stack_.size();
        if (n == 1) return std::unexpected(format_error("Type 1 alternating curve stack underflow"));
        if (n < 2) return {};
        std::size_t i = 0;
        if (n >= 4) {
            GM_TRY_VOID(start_drawing());
            for (; i + 3 < n; i += 4) {
                const std::int32_t d1 = stack_[i], d2 = stack_[i + 1], d3 = stack_[i + 2], d4 = stack_[i + 3];
                if (horizontal_first) {
                    const std::int32_t x1 = sat_add(x_, d1), y1 = y_;
                    const std::int32_t x2 = sat_add(x1, d2), y2 = sat_add(y_, d3);
                    GM_TRY_VOID(curve(x1, y1, x2, y2, x2, sat_add(y2, d4)));
                } else {
                    const std::int32_t x1 = x_, y1 = sat_add(y_, d1);
                    const std::int32_t x2 = sat_add(x_, d2), y2 = sat_add(y1, d3);
                    GM_TRY_VOID(curve(x1, y1, x2, y2, sat_add(x2, d4), y2));
                }
            }
        }
        // A fifth operand shifts the end point on the other axis. From (0, 0), hvcurveto with 10
        // 20 30 40 5 first ends at (30, 70), then the 5 moves that point to (35, 70). The stored
        // point is rewritten with the component offset, as add_point would have done.
        if (i < n) {
            (horizontal_first ? x_ : y_) = sat_add(horizontal_first ? x_ : y_, stack_[n - 1]);
            if (!out_.points.empty()) {
                out_.points.back().x = sat_add(x_, offset_x_);
                out_.points.back().y = sat_add(y_, offset_y_);
            }
        }
        return {};
    }

    Status call_other_subr() {
        const std::size_t n = stack_.size();
        if (n < 2) return std::unexpected(format_error("Type 1 callothersubr stack underflow"));
        // The procedure number is on top, the argument count below it, and the arguments below
        // that. Checking for a negative count first keeps the cast in the next comparison
        // meaningful.
        const std::int32_t count = last(1);
        const std::int32_t number = last(0);
        if (count < 0) return std::unexpected(format_error("Type 1 callothersubr argument count is invalid"));
        if (n - 2 < static_cast<std::size_t>(count))
            return std::unexpected(format_error("Type 1 callothersubr arguments are missing"));
        // Ending a flex reads args[1] and args[2], so its count must be exactly 3.
        if (number < 0 || (number == 0 && count != 3) || (number == 1 && count != 0))
            return std::unexpected(format_error("Type 1 callothersubr procedure is invalid"));
        // A view into stack_, valid only while the stack is unchanged. Nothing below touches the
        // stack, and execute's caller clears it afterwards.
        const auto args = std::span(stack_).subspan(n - 2 - static_cast<std::size_t>(count), static_cast<std::size_t>(count));
        // Results that were never popped are dropped, so a later pop cannot see values from an
        // earlier call.
        results_.clear();
        switch (number) {
            case 0: {  // end of flex: two curves through the seven recorded points
                if (flex_) {
                    if (flex_points_.size() != 7)
                        return std::unexpected(format_error("Type 1 flex does not have seven points"));
                    flex_ = false;
                    GM_TRY_VOID(start_drawing());
                    // The first recorded point is only the reference point of the flex and is not
                    // drawn. The other six form the two curves.
                    const auto& f = flex_points_;
                    GM_TRY_VOID(curve(f[1].first, f[1].second, f[2].first, f[2].second, f[3].first, f[3].second));
                    GM_TRY_VOID(curve(f[4].first, f[4].second, f[5].first, f[5].second, f[6].first, f[6].second));
                }
                // For arguments 50 300 0 the results are {0, 300}: the first pop pushes 300, the
                // second 0, and setcurrentpoint then reads them as x and y.
                results_ = {args[2], args[1]};  // popped as x, then y
                break;
            }
            case 1:
                // From here until procedure 0, moves only shift the current point, and procedure 2
                // records each position reached.
                flex_ = true;
                flex_points_.clear();
                break;
            case 2:
                if (flex_ && flex_points_.size() < 7) flex_points_.emplace_back(x_, y_);
                else if (flex_) return std::unexpected(format_error("Type 1 flex does not have seven points"));
                break;
            case 3:  // hint replacement: the subroutine that does nothing
                // The following pop pushes 3 and callsubr runs that subroutine in place of the one
                // that would replace the hints.
                results_ = {3};
                break;
            default:
                results_.assign(args.begin(), args.end());
                break;
        }
        return {};
    }

    Status seac(std::int32_t asb, std::int32_t adx, std::int32_t ady, std::int32_t bchar, std::int32_t achar) {
        // Components run with top_level_ false, so an accented glyph cannot be built from another
        // one and seac cannot recurse.
        if (!top_level_) return std::unexpected(format_error("Type 1 seac component is itself accented"));
        const auto base = component(bchar);
        const auto accent = component(achar);
        if (!base || !accent) return std::unexpected(format_error("Type 1 seac component is missing"));
        // Saved now because run_component sets x_ back to 0.
        const std::int32_t composite_sbx = x_;
        // Ends a contour drawn before the seac, since run_component would reset the flags and lose
        // it.
        GM_TRY_VOID(close());
        GM_TRY_VOID(run_component((*programs_.glyphs)[*base].program, false));
        // Moves the accent so that its left sidebearing point lands at adx from that of the
        // composite. With asb 20, adx 150 and a composite sidebearing of 30 the offset is 160, and
        // an accent whose hsbw starts at 20 begins at 180 = 150 + 30. The base was drawn without
        // an offset.
        offset_x_ = sat_add(adx - asb, composite_sbx);
        offset_y_ = ady;
        GM_TRY_VOID(run_component((*programs_.glyphs)[*accent].program, false));
        offset_x_ = offset_y_ = 0;
        // run_component has already closed the accent's last contour, and the outer run_component
        // will call close once more. Cleared flags make that call do nothing.
        moveto_pending_ = contour_open_ = false;
        return {};
    }

    // The glyph a StandardEncoding code names.
    std::optional<std::size_t> component(std::int32_t code) const {
        // Checked before the cast to one byte, which would otherwise turn code 321 into 65 and
        // pick "A".
        if (code < 0 || code > 255) return std::nullopt;
        const std::string_view name = detail::standard_encoding_name(static_cast<std::uint8_t>(code));
        // An unassigned code has an empty name and must not match a glyph whose name is empty too.
        if (name.empty()) return std::nullopt;
        // The first glyph with the name wins if it occurs twice.
        for (std::size_t i = 0; i < programs_.glyphs->size(); ++i)
            if ((*programs_.glyphs)[i].name == name) return i;
        return std::nullopt;
    }

    const Type1Programs& programs_;
    Type1GlyphOutline out_;
    std::vector<std::int32_t> stack_;
    std::vector<std::int32_t> results_;  // othersubr results; pop takes the back
    // Current positions noted during a flex, in the component's own coordinates and at most seven.
    std::vector<std::pair<std::int32_t, std::int32_t>> flex_points_;
    std::int32_t x_ = 0, y_ = 0;
    // Where the last move outside a flex ended; start_drawing turns it into the first point of the
    // contour.
    std::int32_t start_x_ = 0, start_y_ = 0;
    // Nonzero only while the accent of a seac glyph is drawn.
    std::int32_t offset_x_ = 0, offset_y_ = 0;
    std::size_t steps_ = 0;
    // Set by a move and cleared by the first line or curve after it, so while it is set the
    // contour has no points yet.
    bool moveto_pending_ = false;
    bool contour_open_ = false;
    bool flex_ = false;
    bool top_level_ = true;
};

}  // namespace

std::string_view detail::standard_encoding_name(std::uint8_t code) noexcept {
    // Codes 32 to 126 are looked up directly; the rest are searched, and a code in neither table
    // gives an empty view. The names are string literals, so the view stays valid.
    if (code >= 32 && code <= 126) return STANDARD_ASCII[code - 32];
    for (const auto& h : STANDARD_HIGH)
        if (h.code == code) return h.name;
    return {};
}

// Advances the position only when a byte was there to read, and reports a number cut off by the
// end of the program as an error.
Result<std::uint8_t> type1_next_byte(Bytes program, std::size_t& position) {
    if (position >= program.size()) return std::unexpected(FontError::invalid_outline("Type 1 number truncated"));
    return program[position++];
}

Result<Type1GlyphOutline> run_type1_glyph(const Type1Programs& programs, std::uint16_t glyph_index) {
    if (glyph_index >= programs.glyphs->size())
        return std::unexpected(FontError::invalid_argument("Type 1 glyph index out of range"));
    // A fresh interpreter for each glyph, so no stack, offset or step count carries over.
    return Interpreter(programs).run_glyph(glyph_index);
}

Result<Type1GlyphOutline> Font::type1_glyph_program(std::uint16_t glyph_index) const {
    // A font without Type 1 programs gives the same error as an index out of range, so callers
    // cannot tell the two apart.
    if (!type1_programs) return std::unexpected(FontError::invalid_argument("Type 1 glyph index out of range"));
    return run_type1_glyph(*type1_programs, glyph_index);
}

}  // namespace glyphmill::font
