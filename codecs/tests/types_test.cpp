// Codec value types, error texts and the work token.

#include <gtest/gtest.h>

#include "codecs/error.hpp"
#include "types.hpp"

namespace types_test {

using namespace tarnwick;
using codecs::error::CodecError;
using codecs::error::CodecErrorKind;
using codecs::error::WorkToken;
using types::Bytes;
using types::ColorType;
using types::DecodedImage;
using types::ImageFormat;
using types::ImageMode;
using types::error::ImageError;
using types::error::ImageErrorKind;
using types::error::ResourceLimit;

// Builds an unchecked image: the buffer gets len zero bytes whatever the width, height and mode
// say, so a test can pair valid dimensions with a wrong length.
DecodedImage image(std::uint32_t w, std::uint32_t h, ImageMode m, ColorType c, std::size_t len) {
    DecodedImage i;
    i.width = w;
    i.height = h;
    i.mode = m;
    i.color_type = c;
    i.pixels.assign(len, 0);
    return i;
}

// Returns an empty string when validation succeeds, so both outcomes can be compared with one
// EXPECT_EQ. It yields the bare message; the "invalid image parameter: " prefix comes only from
// display().
std::string validate_message(const DecodedImage& i) {
    auto r = i.validate();
    return r ? std::string() : r.error().message;
}

TEST(DecodedImage, Validation) {
    const std::string agree = "decoded dimensions and pixel byte length do not agree";
    // L1 packs eight pixels to a byte and rounds each row up, so 9 pixels need 2 bytes. The next
    // two checks show that the length must match exactly: 1 byte and 3 bytes are both refused.
    EXPECT_EQ(validate_message(image(9, 1, ImageMode::L1, ColorType::L8, 2)), "");
    EXPECT_EQ(validate_message(image(9, 1, ImageMode::L1, ColorType::L8, 1)), agree);
    EXPECT_EQ(validate_message(image(9, 1, ImageMode::L1, ColorType::L8, 3)), agree);
    // Zero width makes the expected length 0, which the empty buffer matches, yet the image is
    // still refused, so a zero dimension is an error in itself.
    EXPECT_EQ(validate_message(image(0, 5, ImageMode::L8, ColorType::L8, 0)), agree);
    // Four pixels of one 4-byte float give 16 bytes. The next check keeps that length and changes
    // only the color type, which isolates the mode and color pairing rule.
    EXPECT_EQ(validate_message(image(2, 2, ImageMode::F32, ColorType::L32F, 16)), "");
    EXPECT_EQ(validate_message(image(2, 2, ImageMode::F32, ColorType::L8, 16)),
              "decoded color type does not match its byte mode");
    // The pixel count alone, (2^32 - 1)^2, still fits in 64 bits; multiplying by the 16 bytes of
    // an Rgba32F pixel does not. The overflow has to be reported instead of a length mismatch
    // against the empty buffer.
    EXPECT_EQ(validate_message(image(0xFFFFFFFF, 0xFFFFFFFF, ImageMode::Rgba32F, ColorType::Rgba32F, 0)),
              "decoded pixel byte length overflows");

    DecodedImage p = image(2, 1, ImageMode::P8, ColorType::L8, 2);
    p.pixels = {0, 2};
    // Six palette bytes are two RGB entries, so the valid indices are 0 and 1. Pixel value 2 is
    // the first one out of range, and replacing it with 1 makes the same image pass.
    p.palette = types::ImagePalette{Bytes(6, 0), {}};
    EXPECT_EQ(validate_message(p), "palette index is outside the retained palette");
    p.pixels = {0, 1};
    EXPECT_EQ(validate_message(p), "");
    DecodedImage rgb = image(1, 1, ImageMode::Rgb8, ColorType::Rgb8, 3);
    // The 1x1 Rgb8 image has its correct 3 bytes, so the palette is the sole reason for the
    // failure.
    rgb.palette = types::ImagePalette{Bytes(6, 0), {}};
    auto e = rgb.validate();
    EXPECT_EQ(e.error().kind, ImageErrorKind::Parameter);
    EXPECT_EQ(e.error().display(), "invalid image parameter: only indexed images may carry a palette");
}

TEST(ImagePalette, Validation) {
    struct Case {
        std::size_t rgb, alpha;
        bool ok;
    };
    // The RGB length must be a non-zero multiple of 3 up to 768 (256 entries), and there may not
    // be more alpha bytes than entries. For example, 6/3 fails because two colors cannot take
    // three alpha values, while 768/256 is the largest palette accepted.
    for (const Case& c : {Case{769, 0, false}, Case{770, 0, false}, Case{0, 0, false}, Case{4, 0, false},
                          Case{6, 3, false}, Case{768, 256, true}, Case{3, 1, true}, Case{6, 2, true}}) {
        auto r = types::ImagePalette::new_(Bytes(c.rgb, 1), Bytes(c.alpha, 1));
        EXPECT_EQ(r.has_value(), c.ok) << c.rgb << "/" << c.alpha;
        if (!r) {
            EXPECT_EQ(r.error().display(), "invalid image parameter: invalid indexed palette");
        }
    }
}

TEST(DecodedSequence, FromImageAndValidation) {
    DecodedImage i = image(14, 3, ImageMode::L8, ColorType::L8, 42);
    auto s = types::DecodedSequence::from_image(i);
    // ASSERT stops the test here if the count is wrong, because the lines below index frames[0].
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_TRUE(s.frames[0].rendered);
    EXPECT_EQ(s.frames[0].duration_den, 1u);
    EXPECT_EQ(s.canvas_width, 14u);
    EXPECT_TRUE(s.validate());

    // Makes a one-row frame whose L8 buffer length equals its width, so the image agrees with the
    // frame size and only the placement can be at fault.
    auto frame = [](std::uint32_t x, std::uint32_t w) {
        types::DecodedFrame f;
        f.image = image(w, 1, ImageMode::L8, ColorType::L8, w);
        f.x = x;
        f.width = w;
        f.height = 1;
        return f;
    };
    types::DecodedSequence q;
    q.canvas_width = 14;
    q.canvas_height = 1;
    // In 32 bits, 4294967295 + 1 wraps to 0, which would look as if it lay inside the canvas. The
    // sum must therefore be checked for overflow before it is compared with the width.
    q.frames = {frame(4294967295u, 1)};
    EXPECT_EQ(q.validate().error().message, "frame right edge overflows");
    // The right edge is 10 + 5 = 15, one past the canvas width of 14.
    q.frames = {frame(10, 5)};
    EXPECT_EQ(q.validate().error().message, "frame rectangle extends outside the sequence canvas");
    q.frames = {};
    EXPECT_EQ(q.validate().error().message, "sequence canvas must be non-zero and contain a frame");
    // This frame fits the canvas, leaving the zero denominator as the only thing to reject.
    q.frames = {frame(0, 2)};
    q.frames[0].duration_den = 0;
    EXPECT_EQ(q.validate().error().message, "frame duration denominator must be non-zero");
}

TEST(CodecError, ContextAndConversion) {
    // A PNG chunk header is 8 bytes, so one that starts at offset 33 needs 41 bytes of input.
    const CodecError at = CodecError::at(CodecError::need_more("truncated PNG chunk header", 41), "png_chunk", 33);
    // The label goes to the message of the wrapped error. The At wrapper stays outermost and the
    // inner minimum survives.
    const CodecError labelled = at.context("inspect");
    ASSERT_EQ(labelled.kind, CodecErrorKind::At);
    EXPECT_EQ(labelled.inner->message, "inspect: truncated PNG chunk header");
    EXPECT_EQ(labelled.inner->minimum, 41u);
    // Conversion takes the offset and identity from the At wrapper and turns the inner need for
    // more data into Malformed.
    const ImageError e = labelled.into_image_error_with_mode(ImageFormat::Png, CodecStage::Inspection);
    EXPECT_EQ(e.kind, ImageErrorKind::Malformed);
    EXPECT_EQ(e.format, ImageFormat::Png);
    EXPECT_EQ(e.stage, CodecStage::Inspection);
    EXPECT_EQ(e.offset, 33u);
    EXPECT_EQ(e.identity, "png_chunk");
    EXPECT_EQ(e.display(), "malformed Png image data: inspect: truncated PNG chunk header");

    // Nested At: the outermost label wins.
    const CodecError nested = CodecError::at(CodecError::at(CodecError::malformed("x"), "inner", 1), "outer", 2);
    const ImageError n = nested.into_image_error_with_mode(ImageFormat::Ico, CodecStage::StillDecode);
    EXPECT_EQ(n.identity, "outer");
    EXPECT_EQ(n.offset, 2u);

    struct Case {
        CodecError error;
        ImageErrorKind kind;
        std::string display;
    };
    const std::vector<Case> cases = {
        {CodecError::unsupported("u"), ImageErrorKind::Unsupported, "unsupported Gif: u"},
        {CodecError::not_implemented("n"), ImageErrorKind::Unsupported, "unsupported Gif: n"},
        {CodecError::dimensions("d"), ImageErrorKind::Dimensions, "invalid Gif dimensions: d"},
        {CodecError::parameter("p"), ImageErrorKind::Parameter, "invalid Gif parameter: p"},
        {CodecError::cancelled(), ImageErrorKind::Cancelled, "cancelled Gif operation"},
        {CodecError::output_write("w"), ImageErrorKind::OutputWrite, "failed to write Gif output: w"},
        {CodecError::work_budget_exceeded(10, 11, ResourceLimit::DecodeWorkUnits), ImageErrorKind::LimitExceeded,
         "Gif StillDecode exceeded DecodeWorkUnits limit: observed 11, maximum 10"},
    };
    for (const Case& c : cases) {
        // The stage passed in is Inspection, yet the DecodeWorkUnits row expects StillDecode in
        // its text.
        const ImageError r = c.error.context("decode").into_image_error_with_mode(ImageFormat::Gif, CodecStage::Inspection);
        EXPECT_EQ(r.kind, c.kind);
        // These three kinds keep the context label, so the message must begin with it; rfind from
        // position 0 can match only at the start. The other kinds render without the label, so
        // their whole text is compared, as with "failed to write Gif output: w".
        if (c.kind == ImageErrorKind::Unsupported || c.kind == ImageErrorKind::Dimensions ||
            c.kind == ImageErrorKind::Parameter) {
            EXPECT_EQ(r.message.rfind("decode: ", 0), 0u) << r.message;
        } else {
            EXPECT_EQ(r.display(), c.display);
        }
    }
    // Shares the Unsupported kind with plain unsupported errors, so the reason field is what
    // identifies it.
    EXPECT_EQ(CodecError::not_implemented("n").into_image_error_with_mode(ImageFormat::Gif, {}).reason,
              UnsupportedReason::NotImplemented);
    // With no format, the name drops out of the text without leaving a gap.
    EXPECT_EQ(CodecError::cancelled().into_image_error_with_mode(std::nullopt, {}).display(), "cancelled operation");
    const ImageError enc = CodecError::work_budget_exceeded(1, 2, ResourceLimit::EncodeWorkUnits)
                               .into_image_error_with_mode(ImageFormat::Png, CodecStage::Verification);
    EXPECT_EQ(enc.operation, capabilities::CodecOperation::StillEncode);
}

TEST(CodecError, FromImageErrorAndTerminalize) {
    ImageError need;
    need.kind = ImageErrorKind::NeedMoreData;
    need.minimum = 12;
    // The source error sets no message, so a fixed text is supplied, while the minimum is carried
    // over.
    const CodecError n = CodecError::from_image_error(need);
    EXPECT_EQ(n.kind, CodecErrorKind::NeedMore);
    EXPECT_EQ(n.message, "incremental input required");
    EXPECT_EQ(n.minimum, 12u);
    EXPECT_EQ(CodecError::from_image_error(ImageError::unknown_format()).message, "unknown image format");
    ImageError policy = ImageError::unsupported(ImageFormat::Png, "x");
    policy.reason = UnsupportedReason::PolicyDenied;
    EXPECT_EQ(CodecError::from_image_error(policy).kind, CodecErrorKind::Unsupported);

    // Terminalizing reaches through the At wrapper: NeedMore becomes Malformed inside it, with the
    // message unchanged.
    const CodecError t = codecs::error::terminalize(CodecError::at(CodecError::need_more("cut", 9), "ico_entry", 6));
    EXPECT_EQ(t.kind, CodecErrorKind::At);
    EXPECT_EQ(t.inner->kind, CodecErrorKind::Malformed);
    EXPECT_EQ(t.inner->message, "cut");

    const Bytes in(10, 0);
    // The arguments are a start and an exclusive end. An end before the start is Malformed, since
    // more input could not cure it. An end of 11 on 10 bytes reports 11, the total length needed
    // and not the one byte missing. An end equal to the length is allowed and gives 10 - 4 = 6
    // bytes.
    EXPECT_EQ(codecs::error::need_slice(in, 4, 3, "m").error().kind, CodecErrorKind::Malformed);
    EXPECT_EQ(codecs::error::need_slice(in, 4, 11, "m").error().minimum, 11u);
    EXPECT_EQ(codecs::error::need_slice(in, 4, 10, "m")->size(), 6u);
}

TEST(WorkToken, BudgetProgressAndCancellation) {
    // No budget means no token, and a null token passes every check.
    EXPECT_FALSE(work_budget_token(std::nullopt, ResourceLimit::DecodeWorkUnits));
    EXPECT_TRUE(codecs::error::check_cancelled(nullptr));

    // Each check counts its unit before comparing, so a budget of 0 already fails on the first
    // check with 1 observed.
    auto zero = work_budget_token(0, ResourceLimit::DecodeWorkUnits);
    auto z = codecs::error::check_cancelled(&*zero);
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().maximum, 0u);
    EXPECT_EQ(z.error().observed, 1u);

    auto three = work_budget_token(3, ResourceLimit::EncodeWorkUnits);
    // A budget of 3 allows exactly three checks; the fourth fails because 4 exceeds 3.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(codecs::error::check_cancelled(&*three));
    auto fourth = codecs::error::check_cancelled(&*three);
    EXPECT_EQ(fourth.error().observed, 4u);
    EXPECT_EQ(fourth.error().resource, ResourceLimit::EncodeWorkUnits);

    // The largest value stands for no limit: a token still exists and counts progress, but it has
    // no resource to charge.
    auto unlimited = work_budget_token(UINT64_MAX, ResourceLimit::DecodeWorkUnits);
    EXPECT_FALSE(unlimited->work->resource);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(codecs::error::check_cancelled(&*unlimited));
    EXPECT_EQ(*unlimited->progress, 100u);

    WorkToken t;
    int calls = 0;
    // The callback receives the running check count, starting at 1, and cancels by returning true.
    t.callback = std::make_shared<std::function<bool(std::uint64_t)>>([&](std::uint64_t n) {
        ++calls;
        return n == 5;
    });
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(codecs::error::check_cancelled(&t));
    EXPECT_EQ(codecs::error::check_cancelled(&t).error().kind, CodecErrorKind::Cancelled);
    // Cancellation sticks. The callback would return false for 6, but it is not asked again, which
    // is why calls stays at 5.
    EXPECT_EQ(codecs::error::check_cancelled(&t).error().kind, CodecErrorKind::Cancelled);
    EXPECT_EQ(calls, 5);
}

}  // namespace types_test
