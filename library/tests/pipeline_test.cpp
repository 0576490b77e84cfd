// Pending-operation records: kinds, registry keys and variant names.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "compute/registry.hpp"
#include "image/image.hpp"
#include "pending_op.hpp"

namespace pipeline_test {

using namespace zarvel;
using pipeline::PipelineOp;
using pipeline::PipelineOpKind;
using pipeline::PixelMode;

// Pins down the contracts of pending-operation records and the lists that hold them. Each record
// has a kind with a fixed numeric tag, the tag leads to a registry key, and a flag per kind says
// whether the image mode survives it. Records are appended to persistent lists, where branches
// share their common start and a list stops being mode-preserving once one record is not. The
// tags, counts and names are written as literals, so adding or reordering kinds means updating
// them here too.
TEST(PipelineOp, KindsTagsAndNames) {
    EXPECT_EQ(PipelineOp(PipelineOp::Resize{}).tag(), 0);
    EXPECT_EQ(PipelineOp(PipelineOp::BoxBlurXY{}).tag(), 14);
    EXPECT_EQ(PipelineOp(PipelineOp::EqualizeMask{}).tag(), 21);
    EXPECT_EQ(PipelineOp(PipelineOp::Paste{}).kind(), PipelineOpKind::Paste);
    EXPECT_EQ(PipelineOp(PipelineOp::Paste{}).tag(), 60);
    EXPECT_EQ(PipelineOp(PipelineOp::Color3DLut{}).tag(), 67);
    EXPECT_EQ(PipelineOp(PipelineOp::DrawPoint{}).tag(), 83);
    EXPECT_EQ(PipelineOp(PipelineOp::LogicalXor{}).name(), "LogicalXor");
    EXPECT_EQ(pipeline::op_kind_name(PipelineOpKind::LogicalXor), "LogicalXor");
    EXPECT_EQ(static_cast<int>(PipelineOpKind::LogicalXor), 50);
    const PipelineOp crop = PipelineOp::Crop{.left = 1, .upper = 2, .right = 5, .lower = 9};
    ASSERT_NE(crop.get_if<PipelineOp::Crop>(), nullptr);
    EXPECT_EQ(crop.get_if<PipelineOp::Crop>()->lower, 9u);
    EXPECT_EQ(crop.get_if<PipelineOp::Resize>(), nullptr);
}

// Three kinds borrow another kind's key: ResizeBox uses Resize, BoxBlurXY uses BoxBlur and
// EqualizeMask uses Equalize. That is how 84 kinds reach 84 - 3 = 81 keys.
TEST(Registry, EightyFourKindsOntoEightyOneKeys) {
    const auto& keys = compute::registry::registry_keys();
    EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), 81u);
    std::set<std::string_view> reached;
    // The casts rely on tags running from 0 to 83 without gaps. A new kind needs this bound
    // raised, or it goes untested.
    for (std::uint8_t t = 0; t < 84; ++t) {
        const auto kind = static_cast<PipelineOpKind>(t);
        const auto key = compute::registry::variant_key(kind);
        reached.insert(key);
        if (kind == PipelineOpKind::ResizeBox) EXPECT_EQ(key, "Resize");
        else if (kind == PipelineOpKind::BoxBlurXY) EXPECT_EQ(key, "BoxBlur");
        else if (kind == PipelineOpKind::EqualizeMask) EXPECT_EQ(key, "Equalize");
        else EXPECT_EQ(key, pipeline::op_kind_name(kind));
        EXPECT_EQ(compute::registry::variant_key_for_tag(t), key);
    }
    // Equality of the sets works both ways: no kind maps to an unregistered key, and no registered
    // key is left without a kind.
    EXPECT_EQ(reached, std::set<std::string_view>(keys.begin(), keys.end()));
    // 84 is the first tag past the end, and it yields an empty optional rather than some key.
    EXPECT_EQ(compute::registry::variant_key_for_tag(84), std::nullopt);
    EXPECT_EQ(compute::registry::variant_key(PipelineOp(PipelineOp::ResizeBox{})), "Resize");
}

TEST(PipelineOp, ModePreservingKinds) {
    int preserving = 0;
    // Each true adds 1, so 66 of the 84 kinds keep the mode and 18 do not. The lists below name
    // only a sample of each group, so the total is what catches a change to any other kind.
    for (std::uint8_t t = 0; t < 84; ++t) preserving += pipeline::is_mode_preserving(static_cast<PipelineOpKind>(t));
    EXPECT_EQ(preserving, 66);
    for (auto k : {PipelineOpKind::Convert, PipelineOpKind::Grayscale, PipelineOpKind::Merge,
                   PipelineOpKind::PutAlphaData, PipelineOpKind::ExtractBand, PipelineOpKind::Transform}) {
        EXPECT_FALSE(pipeline::is_mode_preserving(k)) << pipeline::op_kind_name(k);
    }
    for (auto k : {PipelineOpKind::Resize, PipelineOpKind::Paste, PipelineOpKind::PutPixel, PipelineOpKind::PutData,
                   PipelineOpKind::Eval, PipelineOpKind::DrawPoint}) {
        EXPECT_TRUE(pipeline::is_mode_preserving(k)) << pipeline::op_kind_name(k);
    }
}

TEST(PipelineOp, ClonesShareImagesAndArrays) {
    auto band = std::make_shared<const image::Image>(*image::Image::new_(2, 2, "L", 0));
    const auto bands = std::make_shared<const std::vector<pipeline::SharedImage>>(
        std::vector<pipeline::SharedImage>{band, band, band});
    const PipelineOp merge = PipelineOp::Merge{.target = 2, .bands = bands, .mode = "RGB"};
    PipelineOp copy = merge;
    const auto* m = copy.get_if<PipelineOp::Merge>();
    // Copying the record copies the pointer to the band list, not the list itself, while the mode
    // text is duplicated for each copy.
    EXPECT_EQ(m->bands.get(), bands.get());
    EXPECT_EQ(m->mode, "RGB");
    EXPECT_NE(m->mode.data(), merge.get_if<PipelineOp::Merge>()->mode.data());
    // One reference is the local variable and three are the vector's elements. The copied record
    // adds none because it shares the vector.
    EXPECT_EQ(band.use_count(), 4);

    const auto data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(1000, 7));
    const PipelineOp put = PipelineOp::PutData{.source_mode = PixelMode::RGB, .data = data};
    const PipelineOp put2 = put;
    // The same address shows that copying a record does not copy its 1000 bytes of pixel data.
    EXPECT_EQ(put2.get_if<PipelineOp::PutData>()->data.get(), data.get());
}

TEST(PixelMode, FromNameIsExact) {
    // Matching is case-sensitive: "LA" has its own mode but "La" falls to Other, as does "rgb".
    // "RGBa" and "RGBX" both fold into RGBA, so the original name cannot be recovered from the
    // enum value.
    const std::pair<const char*, PixelMode> cases[] = {
        {"L", PixelMode::L},       {"LA", PixelMode::LA},     {"RGB", PixelMode::RGB},   {"RGBA", PixelMode::RGBA},
        {"RGBa", PixelMode::RGBA}, {"RGBX", PixelMode::RGBA}, {"P", PixelMode::P},       {"PA", PixelMode::PA},
        {"CMYK", PixelMode::CMYK}, {"1", PixelMode::One},     {"YCbCr", PixelMode::YCbCr}, {"HSV", PixelMode::HSV},
        {"I", PixelMode::I},       {"F", PixelMode::F},       {"La", PixelMode::Other},  {"LAB", PixelMode::Other},
        {"I;16", PixelMode::Other}, {"rgb", PixelMode::Other}, {"", PixelMode::Other},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(pipeline::pixel_mode_from_name(name), want) << name;
    EXPECT_EQ(static_cast<std::uint32_t>(PixelMode::Other), 12u);
}

TEST(PipelineOps, PersistentListWithSharedFlattening) {
    const auto empty = image::PipelineOps::empty();
    EXPECT_EQ(empty.chain_length(), 0u);
    // With no records there is nothing that could change the mode, so an empty list counts as
    // preserving.
    EXPECT_TRUE(empty.mode_preserving());
    EXPECT_TRUE(empty.as_slice().empty());

    const auto a = image::PipelineOps::one(PipelineOp::Invert{});
    // Two branches grow from the same node: b and c continue with Convert and Flip, d with Mirror.
    // Convert in one branch must not affect the flag or records of the other.
    const auto b = a.append(PipelineOp::Convert{.target = 0});
    const auto c = b.append(PipelineOp::Flip{});
    const auto d = a.append(PipelineOp::Mirror{});
    EXPECT_TRUE(a.mode_preserving());
    EXPECT_FALSE(b.mode_preserving());
    EXPECT_FALSE(c.mode_preserving());  // stays false down the chain
    EXPECT_TRUE(d.mode_preserving());
    EXPECT_EQ(c.chain_length(), 3u);

    // The flattened view runs from the oldest record to the newest, which is the order they were
    // appended.
    const auto ops = c.as_slice();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].kind(), PipelineOpKind::Invert);
    EXPECT_EQ(ops[1].kind(), PipelineOpKind::Convert);
    EXPECT_EQ(ops[2].kind(), PipelineOpKind::Flip);
    EXPECT_EQ(c.as_slice().data(), ops.data());  // built once per node
    EXPECT_EQ(d.as_slice()[1].kind(), PipelineOpKind::Mirror);
    EXPECT_EQ(a.as_slice().size(), 1u);  // appending never changed the shared node
}

// Lists branching off one trunk at many depths: the records two lists share (as the same
// records) and the first records of a list, against the records themselves.
TEST(PipelineOps, SharedLengthAndFirstRecords) {
    // The x offset serves as an identity label, so a list can be compared by reading back its ids.
    const auto record = [](std::int32_t id) { return PipelineOp(PipelineOp::Offset{.x_offset = id, .y_offset = 0}); };
    const auto ids = [](const image::PipelineOps& list) {
        std::vector<std::int32_t> out;
        for (const auto& op : list.as_slice()) out.push_back(op.get_if<PipelineOp::Offset>()->x_offset);
        return out;
    };
    std::vector<image::PipelineOps> lists{image::PipelineOps::one(record(0))};
    // The list at index i holds records 0 to i, so the trunk supplies every length from 1 to 300.
    for (std::int32_t i = 1; i < 300; ++i) lists.push_back(lists.back().append(record(i)));
    const std::size_t trunk = lists.size();
    // The branch points sit at the start, on and around powers of two, and at the very end of the
    // trunk.
    for (std::size_t at : {0, 1, 2, 3, 6, 7, 31, 64, 100, 127, 128, 255, 298, 299}) {
        // This must be a copy: push_back below may reallocate the vector, which would leave a
        // reference to the element dangling.
        image::PipelineOps branch = lists[at];
        for (std::int32_t j = 0; j < static_cast<std::int32_t>(at % 5) + 1; ++j) {
            // Branch ids start at 1000, above every trunk id, and at most five per branch fit in
            // the step of 10. Branching at 7 adds 1070, 1071 and 1072. As no id is reused among
            // these lists, equal ids mean the same record.
            branch = branch.append(record(1000 + 10 * static_cast<std::int32_t>(at) + j));
            lists.push_back(branch);
        }
    }
    const auto apart = image::PipelineOps::one(record(0)).append(record(1));  // equal records, made apart
    for (std::size_t x = 0; x < lists.size(); ++x) {
        // Trunk lists are compared with every seventh list to limit the work, branch lists with
        // all of them.
        for (std::size_t y = 0; y < lists.size(); y += x < trunk ? 7 : 1) {
            const auto a = ids(lists[x]), b = ids(lists[y]);
            // The expected value is the length of the common id prefix. Trunk list 10 against the
            // first branch off 7 agrees on ids 0 to 7, so they share 8 records.
            const auto shared = static_cast<std::size_t>(std::ranges::mismatch(a, b).in1 - a.begin());
            ASSERT_EQ(lists[x].shared_length(lists[y]), shared) << x << " " << y;
        }
        // Sharing is judged by identity, not by value: the separately made list has ids 0 and 1 as
        // well, yet shares nothing.
        EXPECT_EQ(lists[x].shared_length(apart), 0u);
        // For a list of one record the middle value is 1 / 2 = 0, so taking an empty head is
        // covered too.
        for (std::size_t k : {std::size_t{1}, lists[x].chain_length() / 2, lists[x].chain_length()}) {
            const auto head = lists[x].first(k);
            const auto all = ids(lists[x]);
            ASSERT_EQ(ids(head), std::vector<std::int32_t>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k)));
            // The head must reuse the list's own records. Equal copies would give 0 here, as they
            // do for the list made apart.
            EXPECT_EQ(head.shared_length(lists[x]), k);
        }
    }
    EXPECT_EQ(image::PipelineOps::empty().append(record(0)).shared_length(lists[0]), 0u);
}

}  // namespace pipeline_test
