#pragma once
// The record of one pending image operation: what the operations layer fills
// after validation and what the back ends read. A record is cheap to copy:
// images, arrays and buffers it refers to are shared, never copied.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zarvel::image {
class Image;
}
namespace zarvel::raster::dynamic {
class DynamicImage;
}

namespace zarvel::pipeline {

// A small code for a mode name. RGBA also stands for "RGBa" and "RGBX"; every
// name without a code of its own ("La", "LAB", the "I;16" family) is Other.
enum class PixelMode : std::uint32_t {
    L = 0,
    LA = 1,
    RGB = 2,
    RGBA = 3,
    P = 4,
    PA = 5,
    CMYK = 6,
    One = 7,  // "1"
    YCbCr = 8,
    HSV = 9,
    I = 10,
    F = 11,
    Other = 12,
};

// The code of a mode name, compared exactly (case included).
[[nodiscard]] PixelMode pixel_mode_from_name(std::string_view name) noexcept;
// The name of a code; none for Other.
[[nodiscard]] std::optional<std::string_view> pixel_mode_name(PixelMode mode) noexcept;
// The mode names of Convert targets, by target code.
inline constexpr std::array<std::string_view, 11> CONVERT_TARGET_NAMES{"L", "LA", "RGB", "RGBA", "CMYK", "YCbCr",
                                                                       "HSV", "I", "F", "P", "1"};
// The mode a putalpha leaves an image of `source` in, if it has one.
[[nodiscard]] std::optional<std::string_view> put_alpha_mode(PixelMode source) noexcept;

enum class PipelineOpKind : std::uint8_t {
    Resize = 0,
    ResizeBox = 1,
    Crop = 2,
    Rotate = 3,
    Transpose = 4,
    Thumbnail = 5,
    Reduce = 6,
    Convert = 7,
    ConvertLab = 8,
    RemapPalette = 9,
    Filter3x3 = 10,
    Filter5x5 = 11,
    GaussianBlur = 12,
    BoxBlur = 13,
    BoxBlurXY = 14,
    MedianFilter = 15,
    MaxFilter = 16,
    MinFilter = 17,
    RankFilter = 18,
    Autocontrast = 19,
    Equalize = 20,
    EqualizeMask = 21,
    Invert = 22,
    Flip = 23,
    Mirror = 24,
    Posterize = 25,
    Solarize = 26,
    Grayscale = 27,
    Colorize = 28,
    Contain = 29,
    Cover = 30,
    Fit = 31,
    Pad = 32,
    Scale = 33,
    Expand = 34,
    CropBorder = 35,
    Add = 36,
    Subtract = 37,
    Multiply = 38,
    Screen = 39,
    Darker = 40,
    Lighter = 41,
    Difference = 42,
    Overlay = 43,
    HardLight = 44,
    SoftLight = 45,
    AddModulo = 46,
    SubtractModulo = 47,
    LogicalAnd = 48,
    LogicalOr = 49,
    LogicalXor = 50,
    Constant = 51,
    Offset = 52,
    Duplicate = 53,
    InvertChops = 54,
    Brightness = 55,
    Contrast = 56,
    ColorSaturation = 57,
    Sharpness = 58,
    EffectSpread = 59,
    Paste = 60,
    AlphaComposite = 61,
    Merge = 62,
    BlendModule = 63,
    CompositeModule = 64,
    Eval = 65,
    EffectNoise = 66,
    Color3DLut = 67,
    Transform = 68,
    PutPixel = 69,
    PutData = 70,
    PutAlpha = 71,
    PutAlphaData = 72,
    ExtractBand = 73,
    DrawLine = 74,
    DrawRectangle = 75,
    DrawRoundedRect = 76,
    DrawEllipse = 77,
    DrawCircle = 78,
    DrawPolygon = 79,
    DrawArc = 80,
    DrawChord = 81,
    DrawPieslice = 82,
    DrawPoint = 83,
};
inline constexpr std::size_t PIPELINE_OP_KIND_COUNT = 84;
// The tag of the placeholder node of an empty pending list; never a record.
inline constexpr std::uint8_t PLACEHOLDER_TAG = 84;

inline constexpr std::array<std::string_view, PIPELINE_OP_KIND_COUNT> PIPELINE_OP_NAMES{
    "Resize",
    "ResizeBox",
    "Crop",
    "Rotate",
    "Transpose",
    "Thumbnail",
    "Reduce",
    "Convert",
    "ConvertLab",
    "RemapPalette",
    "Filter3x3",
    "Filter5x5",
    "GaussianBlur",
    "BoxBlur",
    "BoxBlurXY",
    "MedianFilter",
    "MaxFilter",
    "MinFilter",
    "RankFilter",
    "Autocontrast",
    "Equalize",
    "EqualizeMask",
    "Invert",
    "Flip",
    "Mirror",
    "Posterize",
    "Solarize",
    "Grayscale",
    "Colorize",
    "Contain",
    "Cover",
    "Fit",
    "Pad",
    "Scale",
    "Expand",
    "CropBorder",
    "Add",
    "Subtract",
    "Multiply",
    "Screen",
    "Darker",
    "Lighter",
    "Difference",
    "Overlay",
    "HardLight",
    "SoftLight",
    "AddModulo",
    "SubtractModulo",
    "LogicalAnd",
    "LogicalOr",
    "LogicalXor",
    "Constant",
    "Offset",
    "Duplicate",
    "InvertChops",
    "Brightness",
    "Contrast",
    "ColorSaturation",
    "Sharpness",
    "EffectSpread",
    "Paste",
    "AlphaComposite",
    "Merge",
    "BlendModule",
    "CompositeModule",
    "Eval",
    "EffectNoise",
    "Color3DLut",
    "Transform",
    "PutPixel",
    "PutData",
    "PutAlpha",
    "PutAlphaData",
    "ExtractBand",
    "DrawLine",
    "DrawRectangle",
    "DrawRoundedRect",
    "DrawEllipse",
    "DrawCircle",
    "DrawPolygon",
    "DrawArc",
    "DrawChord",
    "DrawPieslice",
    "DrawPoint",
};

[[nodiscard]] constexpr std::string_view op_kind_name(PipelineOpKind k) noexcept {
    return PIPELINE_OP_NAMES[static_cast<std::size_t>(k)];
}

// Whether an operation keeps the image mode (66 of the 84 kinds).
[[nodiscard]] bool is_mode_preserving(PipelineOpKind k) noexcept;
// Whether a record of this kind writes into the pixels it is given (a put, a paste, a composite,
// a drawing) rather than making new ones: the kinds a back end may run where the pixels lie, so
// that a write costs what it touches.
[[nodiscard]] bool writes_into_input(PipelineOpKind k) noexcept;

// Field kinds shared by the records.
using SharedImage = std::shared_ptr<const image::Image>;  // absent (null) only where a field is optional
using SharedDynamic = std::shared_ptr<const raster::dynamic::DynamicImage>;
using ByteArray = std::shared_ptr<const std::vector<std::uint8_t>>;
using FloatArray = std::shared_ptr<const std::vector<double>>;
struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};
using PointArray = std::shared_ptr<const std::vector<Point>>;
using ImageArray = std::shared_ptr<const std::vector<SharedImage>>;
// A packed colour in the target mode, channel bytes from the least significant.
using OptionalColour = std::optional<std::uint32_t>;
using OptionalPair = std::optional<std::pair<double, double>>;
using OptionalIndex = std::optional<std::uint8_t>;
using Rgb3 = std::array<std::uint8_t, 3>;
using OptionalRgb3 = std::optional<Rgb3>;
using Kernel3 = std::array<float, 9>;
using Kernel5 = std::array<float, 25>;
using Size3 = std::array<std::uint32_t, 3>;
using Placement = std::array<std::uint32_t, 4>;

class PipelineOp {
public:
    // One payload per kind, named after it; fields in record order. Filters are
    // resampling filter codes, targets conversion target codes (see the operations
    // layer), optional shared values are null when absent.
    struct Resize {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Resize;
        std::uint8_t filter{};
        std::uint32_t width{};
        std::uint32_t height{};
    };
    struct ResizeBox {
        static constexpr PipelineOpKind KIND = PipelineOpKind::ResizeBox;
        std::uint8_t filter{};
        std::uint32_t width{};
        std::uint32_t height{};
        double left{};  // source box in source pixels
        double upper{};
        double right{};
        double lower{};
    };
    struct Crop {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Crop;
        std::uint32_t left{};
        std::uint32_t upper{};
        std::uint32_t right{};
        std::uint32_t lower{};
    };
    struct Rotate {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Rotate;
        std::uint8_t filter{};
        bool expand{};
        OptionalColour fill{};
        bool nearest_only{};  // the image was "1" or "P": resample with nearest
        double angle{};  // degrees counter-clockwise, 0 <= angle < 360
        OptionalPair center{};
        OptionalPair translate{};
    };
    struct Transpose {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Transpose;
        std::uint8_t method{};  // 0 flip left-right, 1 top-bottom, 2 rot90, 3 rot180, 4 rot270, 5 transpose, 6 transverse
    };
    struct Thumbnail {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Thumbnail;
        std::uint8_t filter{};
        std::uint32_t width{};
        std::uint32_t height{};
    };
    struct Reduce {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Reduce;
        std::uint32_t x_factor{};
        std::uint32_t y_factor{};
    };
    struct Convert {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Convert;
        std::uint8_t target{};
        std::uint8_t dither{};  // 0 none, 1 Floyd-Steinberg, 2 not given
        FloatArray matrix{};  // absent in every record the library builds
    };
    struct ConvertLab {
        static constexpr PipelineOpKind KIND = PipelineOpKind::ConvertLab;
        ByteArray icc_profile{};
    };
    struct RemapPalette {
        static constexpr PipelineOpKind KIND = PipelineOpKind::RemapPalette;
        ByteArray dest_map{};        // entry i: the old index that becomes index i
        ByteArray source_palette{};  // the entries the map picks from; null: the image's own
    };
    struct Filter3x3 {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Filter3x3;
        Kernel3 kernel{};
        float scale{};
        float offset{};
    };
    struct Filter5x5 {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Filter5x5;
        Kernel5 kernel{};
        float scale{};
        float offset{};
    };
    struct GaussianBlur {
        static constexpr PipelineOpKind KIND = PipelineOpKind::GaussianBlur;
        float radius{};
    };
    struct BoxBlur {
        static constexpr PipelineOpKind KIND = PipelineOpKind::BoxBlur;
        std::uint32_t radius{};  // 0 leaves the image unchanged
    };
    struct BoxBlurXY {
        static constexpr PipelineOpKind KIND = PipelineOpKind::BoxBlurXY;
        float radius_x{};
        float radius_y{};
        std::uint32_t passes{};
    };
    struct MedianFilter {
        static constexpr PipelineOpKind KIND = PipelineOpKind::MedianFilter;
        std::uint32_t size{};
    };
    struct MaxFilter {
        static constexpr PipelineOpKind KIND = PipelineOpKind::MaxFilter;
        std::uint32_t size{};
    };
    struct MinFilter {
        static constexpr PipelineOpKind KIND = PipelineOpKind::MinFilter;
        std::uint32_t size{};
    };
    struct RankFilter {
        static constexpr PipelineOpKind KIND = PipelineOpKind::RankFilter;
        std::uint32_t size{};
        std::uint32_t rank{};
    };
    struct Autocontrast {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Autocontrast;
        double cutoff{};  // percent
        SharedImage mask{};
    };
    struct Equalize {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Equalize;
    };
    struct EqualizeMask {
        static constexpr PipelineOpKind KIND = PipelineOpKind::EqualizeMask;
        SharedImage mask{};
    };
    struct Invert {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Invert;
    };
    struct Flip {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Flip;
    };
    struct Mirror {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Mirror;
    };
    struct Posterize {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Posterize;
        std::uint8_t bits{};
    };
    struct Solarize {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Solarize;
        std::uint8_t threshold{};
    };
    struct Grayscale {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Grayscale;
    };
    struct Colorize {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Colorize;
        Rgb3 black{};
        Rgb3 white{};
        std::uint8_t black_point{};
        std::uint8_t mid_point{};
        std::uint8_t white_point{};
        OptionalRgb3 mid{};
    };
    struct Contain {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Contain;
        std::uint8_t filter{};
        std::uint32_t width{};
        std::uint32_t height{};
    };
    struct Cover {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Cover;
        std::uint8_t filter{};
        std::uint32_t width{};
        std::uint32_t height{};
    };
    struct Fit {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Fit;
        std::uint8_t filter{};
        std::uint32_t width{};
        std::uint32_t height{};
        double bleed{};
        double centering_x{};
        double centering_y{};
    };
    struct Pad {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Pad;
        std::uint8_t filter{};
        OptionalColour color{};
        std::uint32_t width{};
        std::uint32_t height{};
        double centering_x{};
        double centering_y{};
    };
    struct Scale {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Scale;
        std::uint8_t filter{};
        double factor{};
    };
    struct Expand {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Expand;
        // Each border of 2^31 or more is refused when the record is evaluated.
        std::uint32_t left{};
        std::uint32_t top{};
        std::uint32_t right{};
        std::uint32_t bottom{};
        std::uint32_t fill{};  // bytes c0..c3, c0 lowest
    };
    struct CropBorder {
        static constexpr PipelineOpKind KIND = PipelineOpKind::CropBorder;
        std::uint32_t border{};
    };
    struct Add {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Add;
        double scale{};
        double offset{};
        SharedImage image{};
    };
    struct Subtract {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Subtract;
        double scale{};
        double offset{};
        SharedImage image{};
    };
    struct Multiply {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Multiply;
        SharedImage image{};
    };
    struct Screen {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Screen;
        SharedImage image{};
    };
    struct Darker {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Darker;
        SharedImage image{};
    };
    struct Lighter {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Lighter;
        SharedImage image{};
    };
    struct Difference {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Difference;
        SharedImage image{};
    };
    struct Overlay {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Overlay;
        SharedImage image{};
    };
    struct HardLight {
        static constexpr PipelineOpKind KIND = PipelineOpKind::HardLight;
        SharedImage image{};
    };
    struct SoftLight {
        static constexpr PipelineOpKind KIND = PipelineOpKind::SoftLight;
        SharedImage image{};
    };
    struct AddModulo {
        static constexpr PipelineOpKind KIND = PipelineOpKind::AddModulo;
        SharedImage image{};
    };
    struct SubtractModulo {
        static constexpr PipelineOpKind KIND = PipelineOpKind::SubtractModulo;
        SharedImage image{};
    };
    struct LogicalAnd {
        static constexpr PipelineOpKind KIND = PipelineOpKind::LogicalAnd;
        SharedImage image{};
    };
    struct LogicalOr {
        static constexpr PipelineOpKind KIND = PipelineOpKind::LogicalOr;
        SharedImage image{};
    };
    struct LogicalXor {
        static constexpr PipelineOpKind KIND = PipelineOpKind::LogicalXor;
        SharedImage image{};
    };
    struct Constant {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Constant;
        std::uint8_t value{};
    };
    struct Offset {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Offset;
        std::int32_t x_offset{};
        std::int32_t y_offset{};
    };
    struct Duplicate {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Duplicate;
    };
    struct InvertChops {
        static constexpr PipelineOpKind KIND = PipelineOpKind::InvertChops;
    };
    struct Brightness {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Brightness;
        double factor{};
    };
    struct Contrast {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Contrast;
        double factor{};
    };
    struct ColorSaturation {
        static constexpr PipelineOpKind KIND = PipelineOpKind::ColorSaturation;
        double factor{};
    };
    struct Sharpness {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Sharpness;
        double factor{};
    };
    struct EffectSpread {
        static constexpr PipelineOpKind KIND = PipelineOpKind::EffectSpread;
        std::uint32_t distance{};
    };
    struct Paste {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Paste;
        bool mask_alpha{};  // the mask's alpha band is the mask ("RGBA", "RGBa", "LA")
        std::int32_t left{};
        std::int32_t upper{};
        std::uint32_t width{};  // of the pasted region, as validated
        std::uint32_t height{};
        SharedImage mask{};
        SharedImage image{};
    };
    struct AlphaComposite {
        static constexpr PipelineOpKind KIND = PipelineOpKind::AlphaComposite;
        Placement placement{};  // 0 in every record the library builds
        SharedImage image{};
    };
    struct Merge {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Merge;
        std::uint8_t target{};
        ImageArray bands{};
        std::string mode{};  // the mode name of the result
    };
    struct BlendModule {
        static constexpr PipelineOpKind KIND = PipelineOpKind::BlendModule;
        double alpha{};
        SharedImage image{};
    };
    struct CompositeModule {
        static constexpr PipelineOpKind KIND = PipelineOpKind::CompositeModule;
        bool mask_alpha{};
        SharedImage image{};
        SharedImage mask{};
    };
    struct Eval {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Eval;
        ByteArray lut{};
    };
    struct EffectNoise {
        static constexpr PipelineOpKind KIND = PipelineOpKind::EffectNoise;
        double sigma{};
    };
    struct Color3DLut {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Color3DLut;
        Size3 size{};
        std::uint32_t channels{};  // 3 or 4 values per table entry
        PixelMode source_mode{};
        PixelMode target_mode{};
        FloatArray table{};
    };
    struct Transform {
        static constexpr PipelineOpKind KIND = PipelineOpKind::Transform;
        std::uint8_t filter{};
        std::uint8_t method{};  // 0 affine, 1 perspective, 2 quad, 3 mesh
        OptionalColour fill{};
        bool fillcolor_absent{};  // the caller gave no fill colour
        OptionalIndex fill_index{};  // a palette index, used as a colour with the index in byte 0 and 255 in byte 3
        std::uint32_t width{};
        std::uint32_t height{};
        FloatArray data{};  // 6 coefficients (affine), 8 (perspective, quad), or the flattened mesh
    };
    struct PutPixel {
        static constexpr PipelineOpKind KIND = PipelineOpKind::PutPixel;
        bool index_write{};  // a palette index, stored as (index, index, index, 255)
        std::uint32_t x{};
        std::uint32_t y{};
        std::uint32_t value{};  // the pixel's bytes from the lowest; over 16-bit grey, the sample
    };
    struct PutData {
        static constexpr PipelineOpKind KIND = PipelineOpKind::PutData;
        PixelMode source_mode{};
        ByteArray data{};  // raw pixel bytes in the source mode
    };
    struct PutAlpha {
        static constexpr PipelineOpKind KIND = PipelineOpKind::PutAlpha;
        std::uint8_t alpha{};
        PixelMode source_mode{};
    };
    struct PutAlphaData {
        static constexpr PipelineOpKind KIND = PipelineOpKind::PutAlphaData;
        PixelMode source_mode{};
        SharedDynamic alpha{};  // the alpha plane
    };
    struct ExtractBand {
        static constexpr PipelineOpKind KIND = PipelineOpKind::ExtractBand;
        std::uint8_t band{};
    };
    struct DrawLine {
        static constexpr PipelineOpKind KIND = PipelineOpKind::DrawLine;
        bool blend{};  // an "RGBA" drawing context on an "RGB" image: colours are blended
        std::int32_t x0{};
        std::int32_t y0{};
        std::int32_t x1{};
        std::int32_t y1{};
        std::uint32_t ink{};
        std::uint32_t width{};
    };
    struct DrawRectangle {
        static constexpr PipelineOpKind KIND = PipelineOpKind::DrawRectangle;
        OptionalColour fill{};
        OptionalColour outline{};
        bool blend{};
        std::int32_t x0{};
        std::int32_t y0{};
        std::int32_t x1{};
        std::int32_t y1{};
        std::uint32_t width{};
    };
    struct DrawRoundedRect {
        static constexpr PipelineOpKind KIND = PipelineOpKind::DrawRoundedRect;
        OptionalColour fill{};
        OptionalColour outline{};
        bool blend{};
        std::int32_t x0{};
        std::int32_t y0{};
        std::int32_t x1{};
        std::int32_t y1{};
        std::uint32_t width{};
        double radius{};
    };
    struct DrawEllipse {
        static constexpr PipelineOpKind KIND = PipelineOpKind::DrawEllipse;
        OptionalColour fill{};
        OptionalColour outline{};
        bool blend{};
        std::int32_t x0{};
        std::int32_t y0{};
        std::int32_t x1{};
        std::int32_t y1{};
        std::uint32_t width{};
    };
    struct DrawCircle {
        static constexpr PipelineOpKind KIND = PipelineOpKind::DrawCircle;
        OptionalColour fill{};
        OptionalColour outline{};
        bool blend{};
        std::int32_t cx{};
        std::int32_t cy{};
        std::uint32_t radius{};
        std::uint32_t width{};
    };
    struct DrawPolygon {
        static constexpr PipelineOpKind KIND = PipelineOpKind::DrawPolygon;
        OptionalColour fill{};
        OptionalColour outline{};
        bool blend{};
        std::uint32_t width{};
        PointArray points{};
    };
    struct DrawArc {
        static constexpr PipelineOpKind KIND = PipelineOpKind::DrawArc;
        OptionalColour ink{};
        bool blend{};
        std::int32_t x0{};
        std::int32_t y0{};
        std::int32_t x1{};
        std::int32_t y1{};
        std::uint32_t width{};
        double start{};  // degrees
        double end{};
    };
    struct DrawChord {
        static constexpr PipelineOpKind KIND = PipelineOpKind::DrawChord;
        OptionalColour fill{};
        OptionalColour outline{};
        bool blend{};
        std::int32_t x0{};
        std::int32_t y0{};
        std::int32_t x1{};
        std::int32_t y1{};
        std::uint32_t width{};
        double start{};
        double end{};
    };
    struct DrawPieslice {
        static constexpr PipelineOpKind KIND = PipelineOpKind::DrawPieslice;
        OptionalColour fill{};
        OptionalColour outline{};
        bool blend{};
        std::int32_t x0{};
        std::int32_t y0{};
        std::int32_t x1{};
        std::int32_t y1{};
        std::uint32_t width{};
        double start{};
        double end{};
    };
    struct DrawPoint {
        static constexpr PipelineOpKind KIND = PipelineOpKind::DrawPoint;
        bool blend{};
        std::uint32_t ink{};
        PointArray points{};
    };

    using Payload = std::variant<Resize,
                               ResizeBox,
                               Crop,
                               Rotate,
                               Transpose,
                               Thumbnail,
                               Reduce,
                               Convert,
                               ConvertLab,
                               RemapPalette,
                               Filter3x3,
                               Filter5x5,
                               GaussianBlur,
                               BoxBlur,
                               BoxBlurXY,
                               MedianFilter,
                               MaxFilter,
                               MinFilter,
                               RankFilter,
                               Autocontrast,
                               Equalize,
                               EqualizeMask,
                               Invert,
                               Flip,
                               Mirror,
                               Posterize,
                               Solarize,
                               Grayscale,
                               Colorize,
                               Contain,
                               Cover,
                               Fit,
                               Pad,
                               Scale,
                               Expand,
                               CropBorder,
                               Add,
                               Subtract,
                               Multiply,
                               Screen,
                               Darker,
                               Lighter,
                               Difference,
                               Overlay,
                               HardLight,
                               SoftLight,
                               AddModulo,
                               SubtractModulo,
                               LogicalAnd,
                               LogicalOr,
                               LogicalXor,
                               Constant,
                               Offset,
                               Duplicate,
                               InvertChops,
                               Brightness,
                               Contrast,
                               ColorSaturation,
                               Sharpness,
                               EffectSpread,
                               Paste,
                               AlphaComposite,
                               Merge,
                               BlendModule,
                               CompositeModule,
                               Eval,
                               EffectNoise,
                               Color3DLut,
                               Transform,
                               PutPixel,
                               PutData,
                               PutAlpha,
                               PutAlphaData,
                               ExtractBand,
                               DrawLine,
                               DrawRectangle,
                               DrawRoundedRect,
                               DrawEllipse,
                               DrawCircle,
                               DrawPolygon,
                               DrawArc,
                               DrawChord,
                               DrawPieslice,
                               DrawPoint>;

    template <class T>
        requires requires { T::KIND; }
    PipelineOp(T payload) : payload_(std::in_place_type<T>, std::move(payload)) {}  // NOLINT: implicit by design

    PipelineOp(const PipelineOp&);
    PipelineOp(PipelineOp&&) noexcept;
    PipelineOp& operator=(const PipelineOp&);
    PipelineOp& operator=(PipelineOp&&) noexcept;
    ~PipelineOp();

    [[nodiscard]] PipelineOpKind kind() const noexcept { return static_cast<PipelineOpKind>(payload_.index()); }
    [[nodiscard]] std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(payload_.index()); }
    [[nodiscard]] std::string_view name() const noexcept { return op_kind_name(kind()); }

    // The payload when the record is of kind T, else null.
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept { return std::get_if<T>(&payload_); }
    [[nodiscard]] const Payload& payload() const noexcept { return payload_; }
    [[nodiscard]] Payload& payload_mut() noexcept { return payload_; }

private:
    Payload payload_;
};

// The mode an operation produces whatever its input, if it has one.
[[nodiscard]] std::optional<std::string_view> operation_target_mode(const PipelineOp& op);

// The mode of the pixels `op` leaves, given the mode of the pixels it runs on: the one rule
// that the reported mode of a pending image, `load()`, every back end and the GPU stream
// graph follow. None where neither the record nor the mode before tells.
[[nodiscard]] std::optional<std::string> mode_after_op(const PipelineOp& op, std::optional<std::string_view> before);
// The 8-bit colour mode `op` leaves 16-bit samples ("I;16" and its byte orders) in, where it
// does not keep them.
[[nodiscard]] std::optional<std::string_view> wide_samples_mode(const PipelineOp& op) noexcept;
// Whether the mode rule leaves every mode as it is through `op`: a mode-preserving kind that
// keeps 16-bit samples too.
[[nodiscard]] bool keeps_every_mode(const PipelineOp& op) noexcept;
// Whether running `op` draws from the process-wide random generator (a spread of distance 0
// does not).
[[nodiscard]] bool draws_random(const PipelineOp& op) noexcept;

// What a drawing record's geometry spans: its box (corners in either order), a circle's square
// or its points' box, and its stroke's width; `empty` for a point list or polygon of no points.
struct DrawnSpan {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::uint32_t width = 0;
    bool empty = false;
};
// The span of a drawing record, the one account of where one may write (each reader grows it by
// the margin its use needs); nullopt for any other record.
[[nodiscard]] std::optional<DrawnSpan> drawn_span(const PipelineOp& op) noexcept;
// At most how many pixels a drawing record writes on a width x height image, from its geometry
// alone: a line's length by its width, an outline's perimeter by its width, a point list's count,
// a filled polygon's area (its other filled shapes their box), never more than its span grown by
// its width and clipped to the image, and the whole image where its coordinates come near the
// 32-bit limits (the scan conversion's differences wrap there). Bounded above for coordinates
// below 2^24, whose crossings single precision places within a pixel; nullopt for any other record.
[[nodiscard]] std::optional<std::uint64_t> drawn_pixels(const PipelineOp& op, std::uint32_t width,
                                                        std::uint32_t height) noexcept;

}  // namespace zarvel::pipeline
