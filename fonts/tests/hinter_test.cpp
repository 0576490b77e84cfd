// The TrueType bytecode interpreter: preparing contexts, the instruction loop, the
// graphics-state arithmetic, the point instructions and glyph hinting. The programs are
// assembled by tools/make_hinter_fixtures.py.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "fixed.hpp"
#include "font.hpp"
#include "test_util.hpp"
#include "tt/hinter/iup.hpp"
#include "tt/hinter/mod.hpp"

namespace glyphmill::tt::hinter {
namespace hinter_test {

#include "fixtures/hinter_programs.inc"

using exec::ExecContext;
using Program = std::vector<std::uint8_t>;

// The scale is 16.16 fixed point, so 0x10000 maps one font unit to one 26.6 unit (1/64 pixel) and
// 0x20000 maps it to two. Scale and ppem are set independently here. The last scale field repeats
// the ppem in 26.6, which is 768 for 12. Tests that expect a delta to apply rely on the default of
// 12 ppem.
HinterParams params_with(std::int32_t scale = 0x10000, std::int32_t ppem = 12) {
    HinterParams p;
    p.max_storage = 16;
    p.max_function_defs = 64;
    p.max_instruction_defs = 4;
    p.max_stack_elements = 64;
    p.num_glyphs = 1000;
    p.max_twilight_points = 8;
    p.scale = {scale, scale, scale, ppem, 0x10000, 0x10000, ppem * 64};
    return p;
}

// Unwraps the result without looking at it first, so it suits programs that must prepare
// successfully. Tests that expect preparation to fail call prepare_context themselves and compare
// the error text.
ExecContext prepared(const HinterParams& p = params_with(), const Program& fpgm = {}, const Program& prep = {},
                     std::span<const std::int32_t> cvt = {}) {
    return prepare_context(cvt, fpgm, prep, p).value();
}

// Runs `code` as a glyph program (or as the font program) of the context on `zone`.
Status run_glyph(ExecContext& c, const Program& code, zone::GlyphZone& zone,
                 std::uint8_t range = exec::RANGE_GLYPH) {
    (range == exec::RANGE_GLYPH ? c.glyph_program : c.font_program) = std::make_shared<const Program>(code);
    // A context is reused for several runs within one test, so the instruction pointer, the ranges
    // and the stack are reset here. Control values and storage are not reset by this helper: a
    // test that needs known ones assigns them before the run, as the DELTAC check does with c.cvt.
    c.ip = 0;
    c.code_range = c.program_kind = range;
    c.stack.clear();
    return c.run_program(zone);
}

// Errors are compared by their displayed text, so rewording a message in the hinter breaks these
// tests even when the same error is raised. Success becomes "ok", which lets one table hold
// passing and failing cases.
std::string error_of(const Status& s) { return s ? std::string("ok") : s.error().display(); }
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error().display();
}

TEST(Context, StackLimitsAndDefaults) {
    // The expected limits fit the declared maximum plus the larger of 128 and half the maximum,
    // rounded down: 0 + 128 = 128, 257 + 128 = 385, 258 + 129 = 387. The pair 257 and 258
    // straddles the point where half the maximum overtakes 128.
    for (const auto& [m, limit] : std::vector<std::pair<int, int>>{{0, 128}, {257, 385}, {258, 387}}) {
        HinterParams p = params_with();
        p.max_stack_elements = static_cast<std::uint64_t>(m);
        EXPECT_EQ(ExecContext::new_with_context_allocation({}, {}, p)->stack_limit, static_cast<std::uint64_t>(limit));
    }
    const ExecContext c = prepared();
    // Distances are in 26.6: the cut-in of 68 is 17/16 of a pixel and the minimum distance of 64
    // is one pixel. The MDRP, MIAP and delta cases further down depend on these defaults.
    EXPECT_EQ((std::vector<int>{c.gs.control_value_cutin, c.gs.minimum_distance, c.gs.delta_base, c.gs.delta_shift}),
              (std::vector<int>{68, 64, 9, 3}));
    EXPECT_EQ(c.call_stack.capacity(), 10u);
    EXPECT_EQ(c.compat, exec::COMPAT_ON);
    HinterParams mono = params_with();
    mono.mode = 1;
    EXPECT_EQ(prepared(mono).compat, 0);
    // Control values divide by 64 toward zero before they are scaled.
    const std::vector<std::int32_t> cvt{-65, 640};
    // The scale 0x30000 is 3.0. The value 640 becomes 10 and then 30, and -65 becomes -1 and then
    // -3. Dividing with rounding down would give -2 and then -6, so the negative entry is the one
    // that tells the two apart.
    const ExecContext scaled = prepared(params_with(0x30000), {}, {}, cvt);
    EXPECT_EQ(scaled.cvt, (std::vector<std::int32_t>{fixed::mul_fix(-1, 0x30000), 30}));
}

TEST(Context, FontProgramStateLeavesNoTraceButCvtProgramSettingsStay) {
    // No CVT program is given, so whatever the font program set in the graphics state has to be
    // gone, and the state must equal a newly constructed one.
    const ExecContext only_fpgm = prepared(params_with(), FPGM_SETS_STATE);
    EXPECT_EQ(only_fpgm.gs, gs::GraphicsState{});
    const ExecContext c = prepared(params_with(), FPGM_SETS_STATE, PREP_SETS_STATE);
    // The whole struct is compared, so a field missing from this list is expected at its default.
    // A new graphics-state field that the CVT program may change for later glyphs must be added
    // here if PREP_SETS_STATE sets it.
    gs::GraphicsState expected;
    expected.minimum_distance = 96;
    expected.control_value_cutin = 100;
    expected.single_width_cutin = 3;
    expected.delta_base = 5;
    expected.delta_shift = 2;
    expected.scan_control = 1;
    expected.scan_type = 4;
    expected.auto_flip = 0;
    EXPECT_EQ(c.gs, expected);  // vectors, loop, rp0, zones, rounding: back to their defaults
    // The CVT program finds the twilight points back at the origin, and the storage as the
    // font program left it.
    const ExecContext twilight = prepared(params_with(), TWILIGHT_WRITE);
    // Run as a glyph program in ProgramsRunOnCopies, the same bytes leave twilight point 1 at (0,
    // 64). The origin found here therefore shows a reset after the font program, not a program
    // that wrote nothing.
    EXPECT_EQ(twilight.twilight().cur(1), (std::pair<std::int32_t, std::int32_t>{0, 0}));
    EXPECT_EQ(twilight.twilight().org(1), (std::pair<std::int32_t, std::int32_t>{0, 0}));
    EXPECT_EQ(twilight.storage[2], 9);
}

TEST(Context, Definitions) {
    struct Case {
        const char* name;
        const Program& fpgm;
        std::uint64_t max_fdefs, max_idefs;
        std::string error;
    };
    // FDEF_TWICE passes with room for one function because defining a number again reuses its
    // entry, while FDEF_TWO needs a second entry and fails under the same limit. IDEF_MINUS_1 runs
    // with limits 0 and 1 to fix the order of the checks: with no room left the count error wins,
    // and only with room is the opcode range reported.
    const std::vector<Case> cases{
        {"FDEF 300", FDEF_300, 64, 4, "TrueType bytecode code range overflow"},
        {"redefined", FDEF_TWICE, 1, 4, "ok"},
        {"two", FDEF_TWO, 1, 4, "Invalid glyph outline: bytecode: too many function definitions"},
        {"IDEF -1, none allowed", IDEF_MINUS_1, 64, 0, "Invalid glyph outline: bytecode: too many instruction definitions"},
        {"IDEF -1", IDEF_MINUS_1, 64, 1, "Invalid glyph outline: bytecode: IDEF opcode out of range"},
        {"IDEF 256", IDEF_256, 64, 4, "Invalid glyph outline: bytecode: too many instruction definitions"},
        {"CALL undefined", CALL_UNDEFINED, 64, 4, "Invalid glyph outline: bytecode: invalid function reference"},
        {"recursion", CALL_RECURSIVE, 64, 4, "Invalid glyph outline: bytecode: call stack overflow"},
    };
    for (const Case& k : cases) {
        HinterParams p = params_with();
        p.max_function_defs = k.max_fdefs;
        p.max_instruction_defs = k.max_idefs;
        const auto r = prepare_context({}, k.fpgm, {}, p);
        EXPECT_EQ(error_of(r), k.error) << k.name;
        if (r && std::string(k.name) == "redefined") {
            EXPECT_EQ(r->fdef_count, 1u);
        }
    }
    // The pushed byte 0x2D is data: the function stores it.
    EXPECT_EQ(prepared(params_with(), FDEF_PUSHED_ENDF).storage[1], 45);
    const ExecContext idef = prepared(params_with(), IDEF_7B);
    EXPECT_EQ(idef.storage[0], 9);
    EXPECT_EQ(idef.idef_count, 1u);
    // Storage starts at zero and slot 0 ends equal to the repeat count, so the zero case fails if
    // the function body runs even once before the count is tested.
    EXPECT_EQ(prepared(params_with(), LOOPCALL_ZERO).storage[0], 0);
    EXPECT_EQ(prepared(params_with(), LOOPCALL_THREE).storage[0], 3);
    // Definitions belong to the font and CVT programs.
    ExecContext c = prepared();
    // An empty zone is enough because the definition is refused for the kind of program it stands
    // in, before a point is needed.
    zone::GlyphZone z;
    EXPECT_EQ(error_of(run_glyph(c, FDEF_TWICE, z)), "TrueType definition in glyph bytecode");
}

TEST(Loop, BudgetsAndLimits) {
    ExecContext c = prepared();
    zone::GlyphZone empty;
    // Both budget programs run as font programs on a zone without points, so no outline takes part
    // in this limit. The pair sits on the two sides of the limit: the last permitted step must
    // still succeed.
    EXPECT_EQ(error_of(run_glyph(c, BUDGET_EXACT, empty, exec::RANGE_FONT)), "ok");
    EXPECT_EQ(error_of(run_glyph(c, BUDGET_OVER, empty, exec::RANGE_FONT)), "TrueType bytecode execution too long");
    // 10 outline points and 4 phantoms, 100 control values: 190 backward jumps.
    std::vector<std::int32_t> cvt(100, 0);
    ExecContext j = prepared(params_with(), {}, {}, cvt);
    zone::GlyphZone glyph = zone::GlyphZone::with_points(14);
    // The limit depends on the size of the zone and of the control value table, so changing the 14
    // or the 100 above means assembling new fixtures. 190 jumps must pass and 191 must fail, which
    // pins the comparison to exactly one value.
    EXPECT_EQ(error_of(run_glyph(j, BACKWARD_190, glyph)), "ok");
    EXPECT_EQ(error_of(run_glyph(j, BACKWARD_191, glyph)), "TrueType bytecode execution too long");
}

TEST(Loop, MissingArgumentsAndArithmetic) {
    ExecContext c = prepared();
    zone::GlyphZone z;
    // Outside pedantic mode an instruction that lacks arguments runs on zeros instead of failing:
    // ADD on an empty stack computes 0 + 0 and leaves one 0. The end of this test repeats the two
    // programs in pedantic mode, where they are errors.
    ASSERT_TRUE(run_glyph(c, ADD_EMPTY, z));
    EXPECT_EQ(c.stack, (std::vector<std::int32_t>{0}));
    ASSERT_TRUE(run_glyph(c, SWAP_ONE, z));
    EXPECT_EQ(c.stack, (std::vector<std::int32_t>{0, 0}));
    // A jump offset counts from the jump itself, so an offset of zero would execute the same
    // instruction forever. It is rejected as an argument error rather than left to use up the jump
    // budget.
    EXPECT_EQ(error_of(run_glyph(c, JMPR_ZERO, z)), "TrueType bytecode bad argument");
    EXPECT_EQ(error_of(run_glyph(c, DIV_BY_ZERO, z)), "TrueType bytecode division by zero");
    ASSERT_TRUE(run_glyph(c, ARITHMETIC, z));
    EXPECT_EQ(c.stack, (std::vector<std::int32_t>{-32, 0, 64, 1, 1}));
    c.cvt = {0, 0, 0, 0};
    ASSERT_TRUE(run_glyph(c, DELTAC_PAIRS, z));  // 9 pairs asked, 3 on the stack; 0x37 at 12 ppem
    // In 0x37 the high digit selects ppem 9 + 3 = 12, with 9 being the delta base. The low digit 7
    // is the step just below zero, -1, and a delta shift of 3 makes a step 64 / 8 = 8, so the
    // change is -8. Only the three pairs present are applied, which leaves the fourth control
    // value at 0.
    EXPECT_EQ(c.cvt, (std::vector<std::int32_t>{-8, -8, -8, 0}));
    ASSERT_TRUE(run_glyph(c, VECTORS, z));
    EXPECT_EQ((std::vector<gs::Vec2>{c.gs.proj_vector, c.gs.dual_vector, c.gs.free_vector}),
              (std::vector<gs::Vec2>{{0x4000, 0}, {0x4000, 0}, {0, 0x4000}}));
    // The mode is written straight into the prepared context, so preparation is not repeated and
    // nothing that it derived from mode 0 is recomputed here. The first answer is the same in the
    // three modes and the second one varies.
    for (const auto& [mode, second] : std::vector<std::pair<int, int>>{{0, 0x82000}, {1, 0}, {2, 0x2000}}) {
        c.mode = static_cast<std::uint8_t>(mode);
        ASSERT_TRUE(run_glyph(c, GETINFO, z));
        EXPECT_EQ(c.stack, (std::vector<std::int32_t>{40, second})) << mode;
    }
    c.pedantic = 1;
    EXPECT_EQ(error_of(run_glyph(c, ADD_EMPTY, z)), "TrueType bytecode has too few arguments");
    EXPECT_EQ(error_of(run_glyph(c, SWAP_ONE, z)), "TrueType bytecode has too few arguments");
}

TEST(GraphicsState, Rounding) {
    gs::GraphicsState st;
    // Takes the values by copy and rounds them in place, so one line can check several inputs
    // against a single rounding state. The state stays set in st afterwards.
    const auto rounded = [&](std::uint8_t state, std::vector<std::int32_t> in) {
        st.round_state = state;
        for (std::int32_t& v : in) v = st.round(v);
        return in;
    };
    // Halves round away from zero, so 32 gives 64 and -32 gives -64. Negative values mirror
    // positive ones in the checks below too: rounding up takes -1 to -64, and rounding down takes
    // -63 to 0.
    EXPECT_EQ(rounded(gs::ROUND_GRID, {31, 32, -32, -31}), (std::vector<std::int32_t>{0, 64, -64, 0}));
    EXPECT_EQ(rounded(gs::ROUND_HALF_GRID, {0, -1}), (std::vector<std::int32_t>{32, -32}));
    EXPECT_EQ(rounded(gs::ROUND_UP_TO_GRID, {1, -1, 0}), (std::vector<std::int32_t>{64, -64, 0}));
    EXPECT_EQ(rounded(gs::ROUND_DOWN_TO_GRID, {63, -63}), (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(rounded(gs::ROUND_DOUBLE_GRID, {15, 16, -16}), (std::vector<std::int32_t>{0, 32, -32}));
    st.set_super_round(0x4000, 0x48);
    // In 0x48 the top two bits choose a period of one grid unit (64), the next two a phase of 0,
    // and the low digit 8 a threshold of (8 - 4) × 64 / 8 = 32. With that threshold 95 + 32 = 127
    // falls back to 64, and 96 + 32 = 128 stays at 128.
    EXPECT_EQ((std::vector<int>{st.period, st.phase, st.threshold}), (std::vector<int>{64, 0, 32}));
    EXPECT_EQ(rounded(gs::ROUND_SUPER, {95, 96}), (std::vector<std::int32_t>{64, 128}));
    st.set_super_round(0x4000, 0x4F);
    // The low digit 15 gives (15 - 4) × 64 / 8 = 88, so a threshold may exceed the period.
    EXPECT_EQ(st.threshold, 88);
    st.set_super_round(0x4000, 0x40);
    // A low digit of 0 is a special case meaning the period less one, 64 - 1 = 63, and does not
    // follow the formula of the other digits.
    EXPECT_EQ(st.threshold, 63);
    std::vector<int> periods;
    // 11585 is 0x4000 divided by the square root of two, the grid unit for 45 degree rounding. The
    // selectors take half, one and two of it, and dropping the low 8 bits truncates 22.6, 45.3 and
    // 90.5 to 22, 45 and 90. Doubling or halving the already truncated 45 would miss the 90 or
    // depend on luck, so the shift comes last.
    for (const std::uint8_t s : {0x00, 0x40, 0x80}) {
        st.set_super_round(11585, s);
        periods.push_back(st.period);
    }
    EXPECT_EQ(periods, (std::vector<int>{22, 45, 90}));
    // Nothing overflows at the ends of the range.
    for (std::uint8_t state = 0; state < 8; ++state) {
        st.round_state = state;
        (void)st.round(std::numeric_limits<std::int32_t>::min());
        (void)st.round(std::numeric_limits<std::int32_t>::max());
    }
}

TEST(GraphicsState, MoveVectorsAndLines) {
    gs::GraphicsState st;
    st.proj_vector = {0x2D41, 0x2D41};
    st.free_vector = {0x4000, 0};
    st.compute_move_vector();
    // The projection lies at 45 degrees and movement is along x, so a projected distance d needs a
    // move of d divided by 0.7071. In 16.16 that is 65536 × 0x4000 / 0x2D41 = 92683, about 1.414,
    // with the fraction dropped.
    EXPECT_EQ(st.move_vector, (gs::Vec2{92683, 0}));
    st.set_proj_to_y();
    st.set_free_to_x();
    // With freedom along x and projection along y no movement can change the projected position,
    // so the factor is zero on both axes instead of a division by zero. The two setters must
    // refresh the move vector themselves, since compute_move_vector is not called again here.
    EXPECT_EQ(st.move_vector, (gs::Vec2{0, 0}));
    const ExecContext c = prepared();
    // A line of zero length has no direction and yields the x axis, without the quarter turn that
    // the last argument asks for. The next check shows that turn on a real line: (64, 0) becomes
    // the y axis.
    EXPECT_EQ(c.line_vector(0, 0, true), (std::pair<std::int32_t, std::int32_t>{0x4000, 0}));
    EXPECT_EQ(c.line_vector(64, 0, true), (std::pair<std::int32_t, std::int32_t>{0, 0x4000}));
}

// A one-contour test glyph in font units; the scale makes 26.6 values twice the units.
struct TestGlyph {
    std::vector<glyf::GlyphPoint> unscaled;
    std::vector<std::uint16_t> contours;
    std::int32_t scale = 0x20000;
    std::int32_t advance = 37;

    // Hints on a context prepared at the glyph's scale; `cvt` replaces its control values.
    // `ran` is the copy the program ran on.
    Result<HintedGlyph> hint(const Program& code, HinterParams p, std::vector<font::LoadedPoint>& points,
                             std::optional<std::vector<std::int32_t>> cvt = std::nullopt,
                             ExecContext* ran = nullptr, std::vector<std::uint8_t>* hinted_tags = nullptr) const {
        // Only x_scale and y_scale are replaced; the other scale fields, the ppem among them, stay
        // as the caller set them. The points below use the same scale, so the outline and the
        // context agree.
        p.scale.x_scale = p.scale.y_scale = scale;
        ExecContext c = prepared(p);
        // These values go in as final 26.6 numbers and bypass the division by 64 and the scaling
        // that prepare_context applies.
        if (cvt) c.cvt = *cvt;
        // Callers pass the same vector for several hints in a row, so it is emptied and rebuilt
        // from the unscaled outline. Otherwise a second hint would start from points that were
        // already moved.
        points.clear();
        std::vector<std::uint8_t> tags;
        for (const glyf::GlyphPoint& u : unscaled) {
            points.push_back({fixed::mul_fix(u.x, scale), fixed::mul_fix(u.y, scale), 1});
            tags.push_back(1);
        }
        auto hinted = hint_glyph(points, unscaled, tags, contours, advance, {0, 0}, {40, -10}, p, code, c, ran);
        if (hinted_tags) *hinted_tags = tags;
        return hinted;
    }
};

// At its scale of 2.0 the outline becomes (0, 0), (0, 20), (0, 70), (100, 70), (100, 0) in 26.6.
// The tests below name points by index, and contour ends hold the index of the last point, here 4.
const TestGlyph STEPS{{{0, 0, 0, 1}, {0, 10, 0, 1}, {0, 35, 0, 1}, {50, 35, 0, 1}, {50, 0, 0, 1}}, {4}};

struct PointCase {
    const char* name;
    const Program& code;
    std::uint8_t mode;
    std::vector<std::pair<std::int32_t, std::int32_t>> expected;  // the five points
};

TEST(Points, Instructions) {
    const std::vector<std::pair<std::int32_t, std::int32_t>> steps{{0, 0}, {0, 20}, {0, 70}, {100, 70}, {100, 0}};
    // For MDRP 0x1C, point 1 lies 20 above point 0; rounding takes 20 to 0 and the minimum
    // distance of 64 raises it, so y ends at 64. For DELTAP1, 0x37 gives -8 at 12 ppem and 20 - 8
    // = 12. Cases in mode 1 run without backward compatibility; the two in mode 0 check what it
    // blocks and how a program lifts it.
    const std::vector<PointCase> cases{
        {"no moves along a freedom vector across the projection", FREEDOM_ACROSS, 1, steps},
        {"MIRP with control value -1", MIRP_CVT_MINUS_1, 1, {{0, 0}, {0, 0}, {0, 64}, {100, 70}, {100, 0}}},
        {"MDRP 0x1C", MDRP_1C, 1, {{0, 0}, {0, 64}, {0, 70}, {100, 70}, {100, 0}}},
        {"MIAP past the cut-in", MIAP_ROUND, 1, {{0, 0}, {0, 0}, {0, 70}, {100, 70}, {100, 0}}},
        {"SHZ", SHZ_ALL, 1, {{0, 128}, {0, 148}, {0, 198}, {100, 198}, {100, 128}}},
        {"DELTAP1 0x37 at 12 ppem", DELTAP1_37, 1, {{0, 0}, {0, 12}, {0, 70}, {100, 70}, {100, 0}}},
        // Without an original range the point keeps its distance in font units, as the reference does.
        {"IP about one original position", IP_SAME_ORIGINAL, 1, {{0, 64}, {0, 74}, {0, 70}, {100, 70}, {100, 0}}},
        {"x suppressed by backward compatibility", SCFS_X, 0, steps},
        {"INSTCTRL turns x moves back on", INSTCTRL_X_ON, 0, {{0, 0}, {64, 20}, {0, 70}, {100, 70}, {100, 0}}},
    };
    for (const PointCase& k : cases) {
        HinterParams p = params_with();
        p.mode = k.mode;
        std::vector<font::LoadedPoint> points;
        ExecContext ran;
        // The control value of 120 differs from point 1's 20 by more than the 68 cut-in, so MIAP
        // ignores it and rounds the point's own position, 20, to 0. Had the control value been
        // used, the point would have gone to 128.
        const auto r = STEPS.hint(k.code, p, points, std::vector<std::int32_t>{120}, &ran);  // 100 from point 1
        ASSERT_TRUE(r) << k.name << ": " << r.error().display();
        std::vector<std::pair<std::int32_t, std::int32_t>> got;
        for (const auto& q : points) got.emplace_back(q.x, q.y);
        EXPECT_EQ(got, k.expected) << k.name;
        // Bit 0x10 of the opcode makes the moved point the new reference point 0, which the
        // coordinates alone would not reveal.
        if (k.name == std::string("MDRP 0x1C")) {
            EXPECT_EQ(ran.gs.rp0, 1);
        }
        // The phantoms come from the ascender 40 and the descender -10: scaled they are 80 and
        // -20, and rounded 64 and 0. Had the shift of 128 reached them, they would be 192 and 128.
        if (k.name == std::string("SHZ")) {
            EXPECT_EQ((std::vector<int>{r->pp3_y, r->pp4_y}), (std::vector<int>{64, 0}));  // phantoms stay
        }
    }
}

// A loop that tested its counter only after the first pass would still handle one point. The three
// checks would show it as a changed stack, a loop count not back at 1, or point 1 away from its
// scaled y of 10 × 2 = 20.
TEST(Points, LoopCountsBelowOneProcessNothing) {
    for (const Program* code : {&SLOOP_SHP, &SLOOP_ALIGNRP, &SLOOP_IP, &SLOOP_FLIPPT, &SLOOP_SHPIX}) {
        HinterParams p = params_with();
        p.mode = 1;
        std::vector<font::LoadedPoint> points;
        ExecContext ran;
        const auto r = STEPS.hint(*code, p, points, std::nullopt, &ran);
        ASSERT_TRUE(r);
        EXPECT_EQ(ran.stack, (std::vector<std::int32_t>{7}));
        EXPECT_EQ(ran.gs.loop_count, 1);
        EXPECT_EQ(points[1].y, 20);
    }
}

TEST(Points, Intersections) {
    const auto isect = [](std::vector<glyf::GlyphPoint> pts) {
        // The scale of 1.0 makes the font units below equal to 26.6 values, so results can be read
        // straight off the inputs. Points 0 to 3 span the two lines and point 4 is the one moved
        // to their crossing.
        TestGlyph g{std::move(pts), {4}, 0x10000, 10};
        HinterParams p = params_with();
        p.mode = 1;
        std::vector<font::LoadedPoint> points;
        EXPECT_TRUE(g.hint(ISECT, p, points));
        return std::pair{points[4].x, points[4].y};
    };
    // These two lines are parallel and have no crossing, so the point goes to the average of the
    // four ends: x = (0 + 320 + 0 + 320) / 4 = 160 and y = (0 + 0 + 64 + 64) / 4 = 32. The next
    // case has a true crossing, of y = 64 with x = 64.
    EXPECT_EQ(isect({{0, 0, 0, 1}, {320, 0, 0, 1}, {0, 64, 0, 1}, {320, 64, 0, 1}, {5, 5, 0, 1}}), (std::pair{160, 32}));
    EXPECT_EQ(isect({{0, 64, 0, 1}, {128, 64, 0, 1}, {64, 0, 0, 1}, {64, 128, 0, 1}, {5, 5, 0, 1}}), (std::pair{64, 64}));
}

// Phantom points and the outline's origin for simple and composite glyphs, with and without
// backward compatibility and the no-hdmx mode.
TEST(Glyph, PhantomsAndOrigin) {
    struct Case {
        const char* name;
        std::uint8_t mode, composite, no_hdmx;
        bool instructions;
        std::int32_t x3, pp1, pp2;  // point 3's x (100 unhinted), the returned pp1.x and pp2.x
        std::uint8_t tag0;
    };
    // pp2 starts at 40 + 37 × 2 = 114, and rounding takes it to 128. Point 3 starts at 100 and the
    // outline moves left by pp1, giving 100 - 40 = 60 unrounded and 100 - 64 = 36 rounded. For the
    // composite with instructions the outline still moves by the 40 passed in, while the returned
    // phantoms are the replacements.
    const std::vector<Case> cases{
        // pp1 at 40 (26.6): unrounded with backward compatibility, rounded to 64 without.
        {"simple, compatible", 0, 0, 0, false, 60, 40, 114, 0x19},
        {"simple, monochrome", 1, 0, 0, false, 36, 64, 128, 0x19},
        {"simple, no hdmx", 1, 0, 1, false, 100, 0, 64, 0x19},
        // Composites take the replacement phantoms 10 and 90; with instructions the touch bits go.
        {"composite with instructions", 0, 1, 0, true, 60, 10, 90, 0x05},
        {"composite without instructions", 0, 1, 0, false, 100, 0, 64, 0x19},
    };
    for (const Case& k : cases) {
        HinterParams p = params_with(0x20000);
        p.mode = k.mode;
        p.is_composite = k.composite;
        p.no_hdmx = k.no_hdmx;
        p.composite_phantoms = 1;
        p.composite_pp1_x = 10;
        p.composite_pp2_x = 90;
        std::vector<font::LoadedPoint> points;
        std::vector<std::uint8_t> tags(STEPS.unscaled.size(), 0x19);  // on-curve, touched both ways
        for (const glyf::GlyphPoint& u : STEPS.unscaled) points.push_back({u.x * 2, u.y * 2, 1});
        // This instruction only sets the vectors and moves no point. It makes the program
        // non-empty, which is what separates the two composite cases.
        const Program code = k.instructions ? Program{0x00} : Program{};  // SVTCA[y]
        const auto r = hint_glyph(points, STEPS.unscaled, tags, STEPS.contours, 37, {40, 20}, {40, -10}, p, code,
                                  prepared(p));
        ASSERT_TRUE(r) << k.name;
        // The advance must equal the distance between the returned phantoms, for instance 114 - 40
        // = 74. For tag 0, 0x19 without the touch bits 0x18 is 0x01, and the composite's program
        // run adds 0x04, giving 0x05.
        EXPECT_EQ((std::vector<int>{points[3].x, r->pp1_x, r->pp2_x, r->advance, tags[0]}),
                  (std::vector<int>{k.x3, k.pp1, k.pp2, k.pp2 - k.pp1, k.tag0}))
            << k.name;
    }
}

// Every glyph runs on its own copy: what a glyph program writes (twilight points, storage)
// is in the copy it ran on only, never in the prepared one.
TEST(Glyph, ProgramsRunOnCopies) {
    const HinterParams p = params_with();
    const ExecContext c = prepared(p);
    std::vector<font::LoadedPoint> points;
    std::vector<std::uint8_t> tags(STEPS.unscaled.size(), 1);
    for (const glyf::GlyphPoint& u : STEPS.unscaled) points.push_back({u.x, u.y, 1});
    ExecContext ran;
    const auto r =
        hint_glyph(points, STEPS.unscaled, tags, STEPS.contours, 37, {0, 0}, {40, -10}, p, TWILIGHT_WRITE, c, &ran);
    ASSERT_TRUE(r);
    // The copy handed back through ran must show the writes. Without these checks, the untouched
    // values in c below could just mean that the program had done nothing.
    EXPECT_EQ(ran.twilight().cur(1), (std::pair<std::int32_t, std::int32_t>{0, 64}));
    EXPECT_EQ(ran.twilight().org(1), (std::pair<std::int32_t, std::int32_t>{0, 64}));
    EXPECT_EQ(ran.storage[2], 9);
    EXPECT_EQ(c.twilight().cur(1), (std::pair<std::int32_t, std::int32_t>{0, 0}));
    EXPECT_EQ(c.storage[2], 0);
}

// The thread's copy that glyphs run on is reused from glyph to glyph: whatever one glyph's
// program wrote is gone for the next, and a context prepared where a dropped one lay is not
// taken for it.
TEST(Glyph, NextGlyphSeesThePreparedContext) {
    const HinterParams p = params_with(0x18000);
    const std::vector<std::int32_t> cvt{64, 128, 192};
    const TestGlyph glyph{{{0, 0, 0, 1}, {0, 10, 0, 1}, {0, 35, 0, 1}, {50, 35, 0, 1}, {50, 10, 0, 1},
                           {20, 0, 0, 1}, {30, 0, 0, 1}, {40, 0, 0, 1}},
                          {7}};
    // Points and tags are rebuilt on every call, so a difference between two calls with the same
    // program and context can only come from state kept between glyphs.
    const auto hint = [&](const Program& code, const ExecContext& c, std::uint8_t composite = 0,
                          ExecContext* ran = nullptr) {
        HinterParams q = p;
        q.is_composite = composite;
        std::vector<font::LoadedPoint> points;
        std::vector<std::uint8_t> tags(glyph.unscaled.size(), 1);
        for (const glyf::GlyphPoint& u : glyph.unscaled)
            points.push_back({fixed::mul_fix(u.x, p.scale.x_scale), fixed::mul_fix(u.y, p.scale.y_scale), 1});
        EXPECT_TRUE(hint_glyph(points, glyph.unscaled, tags, glyph.contours, 37, {0, 0}, {40, -10}, q, code, c, ran));
        std::vector<std::pair<std::int32_t, std::int32_t>> got;
        for (const auto& pt : points) got.emplace_back(pt.x, pt.y);
        return got;
    };
    const ExecContext c = prepared(p, {}, {}, cvt);
    // The baseline is taken before any writing program has run on this context.
    const auto alone = hint(GLYPH_STATE_READ, c);
    {  // the reader sees each write within one program
        // Joining writer and reader in one program proves that the reader's points depend on what
        // the writer changes. Without this, the comparison after it would pass even if state did
        // leak, because the reader would not notice. Points 0 to 6 must all differ.
        Program both = GLYPH_STATE_WRITE;
        both.insert(both.end(), GLYPH_STATE_READ.begin(), GLYPH_STATE_READ.end());
        ExecContext ran;
        const auto written = hint(both, c, 0, &ran);
        for (std::size_t i = 0; i < 7; ++i) EXPECT_NE(written[i], alone[i]) << "point " << i;
    }
    // The writer's outline is dropped; it runs only to dirty the thread's copy. It runs as a
    // simple and as a composite glyph, so both kinds must leave nothing behind for the next simple
    // glyph.
    for (const std::uint8_t composite : {0, 1}) {
        hint(GLYPH_STATE_WRITE, c, composite);
        EXPECT_EQ(hint(GLYPH_STATE_READ, c), alone) << "after a glyph, composite " << int{composite};
    }
    // Between glyphs the thread holds none of the context's shared parts (a closed face's
    // programs are not kept alive).
    EXPECT_EQ((std::vector<long>{c.font_program.use_count(), c.defs.use_count(), c.cvt_program.use_count()}),
              (std::vector<long>{1, 1, 1}));

    // The optional keeps its value in its own storage, so resetting and refilling it puts a
    // different context at the same address. A reuse check based on the address alone would
    // mistake the second for the first.
    std::optional<ExecContext> slot;
    slot.emplace(prepared(p, {}, {}, cvt));
    const ExecContext* first = &*slot;
    hint(GLYPH_STATE_READ, *slot);
    slot.reset();
    const std::vector<std::int32_t> other{640, 1280, 1920};
    slot.emplace(prepared(p, {}, {}, other));
    // The scenario depends on the address really being reused, so this is asserted before the
    // outlines are compared.
    ASSERT_EQ(&*slot, first);
    // The expected outline comes from a separately prepared context with the same control values.
    // The check after it shows that the tenfold larger values do change the outline, so a stale
    // copy would be noticed.
    EXPECT_EQ(hint(GLYPH_STATE_READ, *slot), hint(GLYPH_STATE_READ, prepared(p, {}, {}, other)));
    EXPECT_NE(hint(GLYPH_STATE_READ, *slot), alone);
}

TEST(Iup, InterpolatesAndShifts) {
    zone::GlyphZone z = zone::GlyphZone::with_points(3);
    z.contours = {2};
    z.orus_x = {0, 50, 100};
    z.org_x = {0, 100, 200};
    z.cur_x = {0, 100, 128};
    z.flags = {zone::TOUCH_X, 0, zone::TOUCH_X};
    iup::iup_impl(z, true);
    // Between two touched points, positions follow the unscaled coordinates: the middle point lies
    // at 50 of 100 units, and the touched ends now span 0 to 128, so it lands on 128 × 50 / 100 =
    // 64.
    EXPECT_EQ(z.cur_x[1], 64);
    z.cur_x = {10, 100, 200};
    z.flags = {zone::TOUCH_X, 0, 0};
    iup::iup_impl(z, true);
    // With a single touched point there is nothing to interpolate between, so the rest of the
    // contour moves by that point's shift, 10 - 0: 100 becomes 110 and 200 becomes 210.
    EXPECT_EQ(z.cur_x, (zone::ZoneArray<std::int32_t>{10, 110, 210}));
    // Two touched points on one current position: the points between them join it.
    z.cur_x = {40, 100, 40};
    z.flags = {zone::TOUCH_X, 0, zone::TOUCH_X};
    iup::iup_impl(z, true);
    EXPECT_EQ(z.cur_x[1], 40);
}

TEST(Glyph, DropoutsPhantomsAndErrors) {
    HinterParams p = params_with();
    std::vector<font::LoadedPoint> points;
    std::vector<std::uint8_t> tags;
    const auto scan = STEPS.hint(SCAN_TYPE_4, p, points, std::nullopt, nullptr, &tags).value();
    EXPECT_EQ(scan.first_dropout, 4);
    EXPECT_EQ(scan.outline_flags, 0x30u);
    // The scan type is stored in the top three bits of the first tag: 4 << 5 is 0x80. Together
    // with 0x04 and the on-curve bit 0x01 this makes 0x85.
    EXPECT_EQ(tags[0], 0x85);
    // With backward compatibility a program moving pp2 keeps the unhinted advance (74).
    const auto kept = STEPS.hint(MOVE_PP2, p, points).value();
    EXPECT_EQ(kept.advance, 74);
    p.mode = 1;
    const auto moved = STEPS.hint(MOVE_PP2, p, points).value();
    EXPECT_EQ(moved.advance, 255);
    const auto none = STEPS.hint({}, p, points).value();
    // The unhinted advance is 37 × 2 = 74, which rounds to one full pixel, 64.
    EXPECT_EQ(none.advance, 64);  // rounded phantoms
    EXPECT_EQ(none.first_dropout, 3);
    EXPECT_EQ(none.dropout_mode, 3);
    EXPECT_EQ(none.outline_flags, 0x08u);
    // Errors of the glyph program count only when pedantic.
    EXPECT_TRUE(STEPS.hint(DIV_BY_ZERO, p, points));
    // The flag is set in the parameters, and hint prepares a new context from them on every call,
    // so both the context and the glyph run see it.
    p.pedantic = 1;
    EXPECT_EQ(error_of(STEPS.hint(DIV_BY_ZERO, p, points)), "TrueType bytecode division by zero");
}

}  // namespace hinter_test
}  // namespace glyphmill::tt::hinter

#include "hint_inputs.hpp"

namespace glyphmill::tt::hinter {
namespace hinter_test {

// 64-bit FNV-1a over x and then y of each point, four bytes per value with the lowest first.
// Taking bytes by shifting an unsigned copy gives the same hash on any byte order and for negative
// coordinates. The on-curve flag is not hashed, and the byte order must match what produced the
// golden files.
std::uint64_t fnv_points(std::span<const font::LoadedPoint> points) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (const font::LoadedPoint& p : points) {
        for (const std::int32_t v : {p.x, p.y}) {
            const auto u = static_cast<std::uint32_t>(v);
            for (int i = 0; i < 4; ++i) h = (h ^ ((u >> (8 * i)) & 0xFF)) * 0x100000001B3ULL;
        }
    }
    return h;
}

struct HintedGolden {
    const char* font;
    const char* golden;
    // The comparison is strict, so more than this many glyphs must have been checked.
    std::size_t at_least;
    std::vector<std::string> differences;  // "<size>/<glyph>"
};

// Simple glyphs hinted with the font's own programs equal the reference's hinted outlines:
// DejaVu Sans from 9 to 72 ppem (every simple glyph at 11, 17 and 33) and Noto Sans at the
// sizes where its control values scale alike (see tools/make_hinter_fixtures.py), a
// fractional one among them, and both for monochrome and LCD targets.
TEST(HintedFonts, OutlinesEqualTheReference) {
    const std::vector<HintedGolden> goldens{
        // These four take the direction of a line vector (SPVTL[1]) from the stated point order,
        // the opposite of the reference's, and a delta then moves the other way.
        {test::DEJAVU_SANS, "dejavu_hinted.txt", 14000, {"17/1539", "17/6064", "17/6065", "17/6066"}},
        {"/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", "noto_sans_hinted.txt", 1600, {}},
    };
    for (const HintedGolden& k : goldens) {
        const test::Bytes bytes = test::read_file(k.font);
        std::ifstream golden(test::fixture_path(k.golden));
        std::string word;
        std::size_t file_size = 0;
        golden >> word >> file_size;
        // A missing golden leaves file_size at 0 and a missing font leaves bytes empty, so both
        // end up here. Going on with the next font, rather than skipping the test, keeps the other
        // comparison alive.
        if (bytes.empty() || file_size != bytes.size()) {
            std::printf("skipped: %s is not installed or differs from the golden's\n", k.font);
            continue;
        }
        std::map<std::string, font::Font> faces;
        int glyph = 0, count = 0;
        std::size_t checked = 0;
        std::string size, hash;
        std::vector<std::string> wrong;
        // Each record is a size word, a glyph index, a point count and a hash. The word may carry
        // a prefix that selects the mode: "mono17" means mode 1 at size 17, a bare "17" means mode
        // 0. Reading stops quietly at the first malformed record, which the count check after the
        // loop would reveal if it came early.
        while (golden >> size >> glyph >> count >> hash) {
            const bool mono = size.starts_with("mono"), lcd = size.starts_with("lcd");
            const std::uint8_t mode = mono ? 1 : lcd ? 2 : 0;
            const std::string points = size.substr(mono ? 4 : lcd ? 3 : 0);
            // Faces are kept per size without the prefix, so the modes at one size share a face.
            // The key is the text itself, and a map keeps its elements in place, so the reference
            // taken below stays valid.
            auto it = faces.find(points);
            if (it == faces.end()) it = faces.emplace(points, font::Font::memory_face(bytes, 0, std::stof(points)).value()).first;
            const font::Font& face = it->second;
            const tables::FontData& fd = *face.font_data;
            std::optional<exec::ExecContext> scratch;
            const exec::ExecContext* context = face.bytecode_context_for_mode_with_pedantic(mode, false, {}, {}, scratch).value();
            ASSERT_NE(context, nullptr);
            const HinterParams params = font::hinter_params_for_active_size(fd, mode, false);
            auto in = test::simple_glyph_inputs(fd, static_cast<std::uint16_t>(glyph), params.scale.x_scale, params.scale.y_scale);
            ASSERT_TRUE(in.has_value()) << glyph;
            // Hinting rewrites in->points, so the hash below covers the hinted outline; taken
            // earlier it would cover only the scaled one.
            ASSERT_TRUE(in->hint(params, *context));
            // Eight hex digits and the terminator fill the buffer exactly, which is why the hash
            // is masked to its low 32 bits before printing.
            char text[9];
            std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(fnv_points(in->points) & 0xFFFFFFFFU));
            // Mismatches are collected in file order instead of failing at once. The final
            // comparison then demands exactly the listed differences, so a listed glyph that
            // starts to match fails the test as well.
            if (static_cast<int>(in->points.size()) != count || hash != text) wrong.push_back(size + "/" + std::to_string(glyph));
            ++checked;
        }
        EXPECT_GT(checked, k.at_least) << k.golden;
        EXPECT_EQ(wrong, k.differences) << k.golden;
    }
}

}  // namespace hinter_test
}  // namespace glyphmill::tt::hinter

namespace glyphmill::font {
namespace hinter_test {

using tt::hinter::hinter_test::error_of;

TEST(BytecodeContexts, CachedPerModeAndSize) {
    const test::Bytes bytes = test::read_file(test::DEJAVU_SANS);
    if (bytes.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    Font face = Font::memory_face(bytes, 0, 12.0F).value();
    const Font clone = face;
    std::optional<tt::hinter::exec::ExecContext> scratch;
    // The returned pointer refers to a context owned by the face's cache, or by scratch in the
    // pedantic case, so it must not be used after its owner is gone.
    const auto* first = face.bytecode_context_for_mode_with_pedantic(1, false, {}, {}, scratch).value();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->mode, 1);
    EXPECT_EQ(first->compat, 0);  // monochrome
    EXPECT_EQ(first->hint_ppem, 12);
    EXPECT_FALSE(scratch.has_value());
    // The clone shares the cell, so it gets the very same context.
    EXPECT_EQ(clone.bytecode_context_for_mode_with_pedantic(1, false, {}, {}, scratch).value(), first);
    // Only mode 1 has been requested, so the cell of mode 0 must still be empty: cells are filled
    // on demand, one mode at a time.
    EXPECT_EQ(clone.bytecode_cache.cells[0]->get(), nullptr);
    // Pedantic contexts are prepared into the scratch slot from the programs given, never cached.
    const auto* pedantic =
        face.bytecode_context_for_mode_with_pedantic(1, true, *face.font_data->fpgm, *face.font_data->prep, scratch).value();
    EXPECT_EQ(pedantic, &*scratch);
    EXPECT_EQ(pedantic->pedantic, 1);
    // The pedantic request must not replace the cached context of the same mode.
    EXPECT_EQ(face.bytecode_cache.cells[1]->get(), first);
    EXPECT_EQ(error_of(face.bytecode_context_for_mode_with_pedantic(4, false, {}, {}, scratch)),
              "Invalid argument: hinting mode out of range");
    // A new size brings a new cache.
    ASSERT_EQ(face.request_size({0, 20 * 64, 0, 0, SizeRequestType::Nominal}), SizeRequestStatus::Applied);
    // The old context was prepared for 12 ppem, and its scaled control values would be wrong at
    // 20, so the cell has to be empty until the next request prepares it again.
    EXPECT_EQ(face.bytecode_cache.cells[1]->get(), nullptr);
    EXPECT_EQ(face.bytecode_context_for_mode_with_pedantic(1, false, {}, {}, scratch).value()->hint_ppem, 20);
    // Without a font or CVT program there is nothing to cache.
    auto bare = std::make_shared<tables::FontData>(*face.font_data);
    // The font data is shared through a pointer, so the program is removed from a copy; face and
    // clone keep theirs. The null that follows arrives inside a successful result, so callers must
    // check the pointer as well as the error.
    bare->prep.reset();
    Font no_prep = face;
    no_prep.font_data = bare;
    EXPECT_EQ(no_prep.bytecode_context_for_mode_with_pedantic(0, false, {}, {}, scratch).value(), nullptr);
}

}  // namespace hinter_test
}  // namespace glyphmill::font

namespace glyphmill::tt::hinter {
namespace hinter_test {

// Random programs of small pushes and any opcodes, as font, CVT and glyph programs, pedantic
// or not, in every mode: they may fail, never crash (the sanitizer build runs this too).
TEST(Robustness, RandomProgramsNeverCrash) {
    // The fixed seed makes a given build draw the same programs on every run, so a crash can be
    // reproduced.
    std::mt19937 rng(59);
    const auto program = [&] {
        Program code;
        // This counts pieces, not bytes: a push takes three, so a program can reach 48 × 3 = 144
        // bytes.
        const std::size_t n = 1 + rng() % 48;
        for (std::size_t i = 0; i < n; ++i) {
            if (rng() % 2 == 0) {
                // Half of the pieces push two bytes below 24, some inside and some outside the
                // five outline points and six control values. This lets many instructions get past
                // their argument checks instead of failing on the first one.
                code.insert(code.end(), {0xB1, static_cast<std::uint8_t>(rng() % 24), static_cast<std::uint8_t>(rng() % 24)});
            } else if (rng() % 8 == 0) {
                // A two-byte push adds values far outside every table, negative ones included,
                // since the word is read as signed.
                code.insert(code.end(), {0xB8, static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())});
            } else {
                code.push_back(static_cast<std::uint8_t>(rng()));
            }
        }
        return code;
    };
    const std::vector<std::int32_t> cvt{64, -640, 1280, 7, 0, 99};
    std::size_t ran = 0;
    for (int i = 0; i < 600; ++i) {
        // Scales run from 1.5 to just under 3.5 and sizes from 5 to 44 ppem.
        HinterParams p = params_with(0x18000 + static_cast<std::int32_t>(rng() % 0x20000), 5 + static_cast<int>(rng() % 40));
        p.mode = static_cast<std::uint8_t>(rng() % 4);
        p.pedantic = static_cast<std::uint8_t>(rng() % 2);
        p.scale.x_ratio = rng() % 3 == 0 ? 0x8000 : 0x10000;
        auto context = prepare_context(cvt, program(), program(), p);
        // Random font or CVT programs often fail to prepare. Falling back to empty ones still
        // gives the glyph program a context to run on, so no round is lost.
        if (!context) context = prepare_context(cvt, {}, {}, p);
        ASSERT_TRUE(context);
        p.is_composite = static_cast<std::uint8_t>(rng() % 2);
        p.no_hdmx = static_cast<std::uint8_t>(rng() % 2);
        p.composite_phantoms = static_cast<std::int32_t>(rng() % 2);
        std::vector<font::LoadedPoint> points;
        std::vector<std::uint8_t> tags;
        for (const glyf::GlyphPoint& u : STEPS.unscaled) {
            points.push_back({u.x * 3, u.y * 3, 1});
            // Five random bits include the touch bits, so glyphs also start with points already
            // marked as touched.
            tags.push_back(static_cast<std::uint8_t>(rng() % 32));
        }
        const Program code = program();
        (void)hint_glyph(points, STEPS.unscaled, tags, STEPS.contours, 37, {5, 2}, {40, -10}, p, code, *context);
        ++ran;
    }
    // A failed assertion would have left the loop early, so reaching 600 confirms that every round
    // got as far as hinting a glyph.
    EXPECT_EQ(ran, 600u);
}

}  // namespace hinter_test
}  // namespace glyphmill::tt::hinter
