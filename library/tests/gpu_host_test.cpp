// The GPU back end's host plumbing over the fake layer: pools and staging,
// uploads, readbacks and the pipeline cache.

#include <gtest/gtest.h>

#include <algorithm>

#include "compute/pool_gpu/device/layer_fake.hpp"
#include "compute/pool_gpu/mod.hpp"
#include "compute/pool_gpu/device/readback.hpp"
#include "compute/pool_gpu/shaders/shaders.hpp"
#include "compute/pool_gpu/device/transport.hpp"
#include "compute_test_util.hpp"
#include "log_capture.hpp"

namespace zarvel {
namespace gpu_host_test {

using namespace compute::pool_gpu;
using layer::FakeLayer;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace buffer = raster::buffer;

// The shared fixture: a fake layer, a device built on it and the initialised inner state the tests
// call. Members are constructed in declaration order, so fake must stay above device, whose
// initialiser reads it. If initialisation fails, the expectation is recorded and inner stays
// unset, so the tests that dereference it rely on success here.
struct Fake {
    std::shared_ptr<FakeLayer> fake = std::make_shared<FakeLayer>();
    GpuDevice device{fake};
    SharedInner inner;
    Fake() {
        auto r = device.ensure_init();
        EXPECT_TRUE(r);
        if (r) inner = *r;
    }
    // Returns a copy of the contents at this moment. A snapshot taken before an upload doesn't
    // change with it, so the tests call this again after each write they check.
    std::vector<std::uint8_t> bytes(layer::Buffer b) const { return fake->buffer(b)->bytes; }
};

// Lists the capacities in the order the pool stores them, not sorted, so that a test can also
// check where an entry ends up after a take or a recycle.
std::vector<std::uint32_t> capacities(GpuInner& g) {
    std::vector<std::uint32_t> out;
    g.buffer_pools().with([&](std::vector<BufferPool>& pools) {
        for (const BufferPool& p : pools) out.push_back(p.capacity);
    });
    return out;
}

// Pushes sets straight into the pool's list instead of going through recycle_buffers, so the order
// is exactly the one given and no ordering or shedding takes place. A failed ASSERT_TRUE leaves
// only this helper; the calling test goes on with a shorter pool.
void fill_pool(GpuInner& g, std::initializer_list<std::uint32_t> caps) {
    for (std::uint32_t c : caps) {
        auto set = BufferPool::new_(g.gpu_shared(), g.device(), c, false);
        ASSERT_TRUE(set);
        g.buffer_pools().with([&](std::vector<BufferPool>& pools) { pools.push_back(*std::move(set)); });
    }
}

// ---- pools ----

TEST(GpuPools, ASetHasTheBuffersUsagesAndSizesOfItsCapacity) {
    Fake f;
    // Both kinds of set are built from the same request, and the usages of buffer A differ only in
    // the lowest bit: 0x8C against 0x8D.
    for (const bool mappable : {false, true}) {
        auto set = BufferPool::new_(f.inner->gpu_shared(), f.inner->device(), 0, mappable);
        ASSERT_TRUE(set);
        const auto a = f.fake->buffer(set->buf_a.handle());
        EXPECT_EQ(a->label, "gpu_buf_a");
        EXPECT_EQ(a->bytes.size(), 4u);  // C = 0 still gets one word
        EXPECT_EQ(a->usages, mappable ? 0x8Du : 0x8Cu);
        EXPECT_EQ(f.fake->buffer(set->buf_b.handle())->usages, a->usages);
        EXPECT_EQ(f.fake->buffer(set->lut.handle())->usages, 0x88u);
        EXPECT_EQ(f.fake->buffer(set->histogram.handle())->bytes.size(), 4096u);
        EXPECT_EQ(f.fake->buffer(set->batch_params.buffer.handle())->usages, 0x88u);
        EXPECT_EQ(set->batch_lut.capacity, 1024u);
        EXPECT_FALSE(set->mapped_transpose_input);
        // The capacity part of the sum is 8 x C, which is 0 here, so the total is 5128 + 1036 =
        // 6164 bytes. The mapped transpose input adds nothing until a mapped upload creates it.
        EXPECT_EQ(set->retained_bytes(), 5128u + 4 + 4 + 4 + 1024);
    }
}

TEST(GpuPools, AcquireTakesTheSmallestSetInsideTheFitWindow) {
    Fake f;
    GpuInner& g = *f.inner;
    fill_pool(g, {500, 4000, 3000, 1000});
    // 4000, 3000 and 1000 are all large enough, and 3000 comes before 1000 in the list, so taking
    // the first one that fits would give the wrong set. The exact match at the end must win.
    auto set = g.acquire_buffers(1000);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->capacity, 1000u);
    // The last entry moved into the taken one's place.
    EXPECT_EQ(capacities(g), (std::vector<std::uint32_t>{500, 4000, 3000}));
    // A request of 0 still reuses a pooled set. A window that was purely a multiple of the request
    // would admit nothing above 0 here, yet the 500 set is accepted.
    auto zero = g.acquire_buffers(0);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->capacity, 500u);

    Fake other;
    fill_pool(*other.inner, {4001});
    // The only pooled set could hold the request but is too large for it, so a new set of exactly
    // 1000 is created and the 4001 set stays in the pool for a larger request.
    auto fresh = other.inner->acquire_buffers(1000);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->capacity, 1000u);
    EXPECT_EQ(capacities(*other.inner), (std::vector<std::uint32_t>{4001}));
}

// Recycling leaves the pool in ascending order of capacity, whatever order the sets arrive in.
// Once there are more than four, the largest is dropped, and that can be the very set just given
// back.
TEST(GpuPools, RecycleKeepsFourSetsAndShedsTheLargest) {
    Fake f;
    GpuInner& g = *f.inner;
    for (std::uint32_t c : {40u, 10u, 30u, 20u}) g.recycle_buffers(*BufferPool::new_(g.gpu_shared(), g.device(), c, false));
    EXPECT_EQ(capacities(g), (std::vector<std::uint32_t>{10, 20, 30, 40}));
    // With 10, 20, 30 and 40 held, the 50 is the largest of five and is dropped at once. The 15
    // that follows is kept and pushes out the 40 instead.
    g.recycle_buffers(*BufferPool::new_(g.gpu_shared(), g.device(), 50, false));
    EXPECT_EQ(capacities(g), (std::vector<std::uint32_t>{10, 20, 30, 40}));
    g.recycle_buffers(*BufferPool::new_(g.gpu_shared(), g.device(), 15, false));
    EXPECT_EQ(capacities(g), (std::vector<std::uint32_t>{10, 15, 20, 30}));
}

TEST(GpuPools, SetsAboveTheByteBoundAreNeverKept) {
    Fake f;
    GpuInner& g = *f.inner;
    // A default-constructed set owns no real buffers. The pool's accounting works from the
    // capacity field, so limits of many megabytes can be tested without allocating them.
    BufferPool big;
    big.capacity = 16'777'216;  // 8 x C alone is 128 MiB
    // 8 x 16,777,216 is exactly 134,217,728 bytes, and the fixed-size buffers counted on top carry
    // the set over the bound. Such a set is refused even by an empty pool.
    EXPECT_GT(big.retained_bytes(), POOL_RETAINED_BYTES_MAX);
    g.recycle_buffers(std::move(big));
    EXPECT_TRUE(capacities(g).empty());
    // Two sets of 48 MB fit together; a third would pass 128 MiB, so the largest goes.
    for (int i = 0; i < 3; ++i) {
        BufferPool p;
        p.capacity = 6'000'000;  // 48 MB each
        g.recycle_buffers(std::move(p));
    }
    // Three sets are below the limit of four, so it is the byte bound that drops one: two take
    // about 96 million bytes, while three would take 144 million against 134,217,728.
    EXPECT_EQ(capacities(g).size(), 2u);
}

TEST(GpuPools, AFailedDeviceReleasesWhatIsGivenBack) {
    Fake f;
    GpuInner& g = *f.inner;
    auto set = g.acquire_buffers(16);
    ASSERT_TRUE(set);
    // Counted while the set is out of the pool. Marking the device failed can't reach a set that a
    // caller holds, so it is the later recycle that must release its ten buffers rather than store
    // them.
    const std::size_t live = f.fake->live_buffer_count();
    g.mark_failed("lost");
    g.recycle_buffers(*std::move(set));
    EXPECT_TRUE(capacities(g).empty());
    EXPECT_EQ(f.fake->live_buffer_count(), live - 10);
}

TEST(GpuPools, PoisonedLocksFailTakesAndReleaseGivenBacks) {
    Fake f;
    GpuInner& g = *f.inner;
    // Both takes must come before the locks are poisoned, because afterwards a take fails and
    // there would be nothing to give back.
    auto set = g.acquire_buffers(4);
    auto staging = g.prepare_readback(false, 8);
    ASSERT_TRUE(set && staging);
    g.buffer_pools().poison_for_testing();
    g.staging_pool().poison_for_testing();
    const std::size_t live = f.fake->live_buffer_count();
    // The recycle calls have no result through which to report a poisoned lock, so they release
    // what they were given: ten buffers of the working set and one staging buffer, 11 in all.
    g.recycle_buffers(*std::move(set));
    g.recycle_staging(*std::move(staging->staging));
    EXPECT_EQ(f.fake->live_buffer_count(), live - 11);
    const auto a = g.acquire_buffers(4);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), error::VekErrorKind::InternalError);
    EXPECT_EQ(a.error().message(), "GPU working-buffer pool lock is poisoned");
    const auto s = g.prepare_readback(false, 4);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "GPU staging-buffer pool lock is poisoned");
    // A mappable result needs no staging buffer and takes no lock.
    EXPECT_TRUE(g.prepare_readback(true, 4));
}

TEST(GpuPools, StagingKeepsTwoBuffersWithinSixtyFourMebibytes) {
    Fake f;
    GpuInner& g = *f.inner;
    // Returns the staging buffer by value, so the caller owns it. A result that isn't passed to
    // recycle_staging is destroyed with its variable or at the end of the expression and never
    // returns to the pool.
    auto take = [&](std::uint64_t n) {
        auto t = g.prepare_readback(false, n);
        EXPECT_TRUE(t && t->staging);
        return *std::move(t->staging);
    };
    StagingBuffer five = take(5);
    EXPECT_EQ(five.size(), 5u);
    const auto b = f.fake->buffer(five.buffer.handle());
    EXPECT_EQ(b->label, "gpu_readback_staging");
    EXPECT_EQ(b->usages, 0x9u);
    StagingBuffer fifty = take(50);
    StagingBuffer hundred = take(100);
    // The largest goes back first, so it is already pooled when the third arrives. What is dropped
    // therefore depends on size and not on the order of arrival.
    g.recycle_staging(std::move(hundred));
    g.recycle_staging(std::move(five));
    g.recycle_staging(std::move(fifty));
    // Three given back: the largest (100) went.
    EXPECT_EQ(take(4).size(), 5u);
    // The 5-byte buffer from the check above was a temporary and is gone, so only the 50 is left.
    // Staging accepts it for a 4-byte request, although it is more than twelve times too large.
    EXPECT_EQ(take(4).size(), 50u);
    EXPECT_EQ(take(1).size(), 4u);  // empty pool: max(bytes, 4)
}

TEST(GpuPools, ReusableSlotsGrowToTheRoundedRequestOnly) {
    Fake f;
    GpuInner& g = *f.inner;
    ReusableGpuBuffer slot{*create_gpu_buffer(g.gpu_shared(), g.device(), "gpu_batch_params", 4, PARAMS_USAGE), 4};
    const layer::Buffer first = slot.buffer.handle();
    // A request for 0 bytes fits the existing 4, so the slot keeps its buffer, and the rounding
    // argument of 0 does no harm on this path.
    ASSERT_TRUE(slot.ensure_capacity(g.gpu_shared(), g.device(), "x", PARAMS_USAGE, 0, 0));
    EXPECT_EQ(slot.buffer.handle(), first);
    // 17 bytes round up to 256. Growing replaces the buffer and destroys the old one, so a handle
    // or binding taken before this call is stale; callers must read the handle again after
    // ensuring capacity.
    ASSERT_TRUE(slot.ensure_capacity(g.gpu_shared(), g.device(), "native_params", PARAMS_USAGE, 17, 256));
    EXPECT_EQ(slot.capacity, 256u);
    EXPECT_EQ(f.fake->buffer(slot.buffer.handle())->label, "native_params");
    EXPECT_TRUE(f.fake->buffer(first)->destroyed);
    // 100 bytes fit into the 256 already held, so the slot neither shrinks nor takes the new
    // label's buffer.
    ASSERT_TRUE(slot.ensure_capacity(g.gpu_shared(), g.device(), "x", PARAMS_USAGE, 100, 4));
    EXPECT_EQ(slot.capacity, 256u);
}

// ---- transports and uploads ----

TEST(GpuTransport, ModeCodesFollowTheModeThenTheStorage) {
    struct Case {
        DynamicVariant variant;
        std::optional<std::string_view> mode;
        std::uint32_t code;
    };
    for (const Case& c : std::initializer_list<Case>{
             {DynamicVariant::ImageLuma8, "L", 0},        {DynamicVariant::ImageLuma8, "P", 0},
             {DynamicVariant::ImageLumaA8, "LA", 1},      {DynamicVariant::ImageLumaA8, "PA", 1},
             {DynamicVariant::ImageRgb8, "LAB", 2},       {DynamicVariant::ImageRgba8, "RGBa", 3},
             {DynamicVariant::ImageRgba32F, std::nullopt, 3}, {DynamicVariant::ImageLuma16, std::nullopt, 5},
             {DynamicVariant::ImageRgba8, "YCbCr", 2},    {DynamicVariant::ImageLuma8, "YCbCr", 2},
             {DynamicVariant::ImageRgba8, "CMYK", 4},     {DynamicVariant::ImageLuma16, "I;16B", 5},
             {DynamicVariant::ImageRgba8, "RGBX", 6},     {DynamicVariant::ImageRgba8, "I", 7},
             {DynamicVariant::ImageRgba8, "F", 8},        {DynamicVariant::ImageLuma8, "1", 0}}) {
        EXPECT_EQ(execution_mode_code(c.variant, c.mode), c.code) << c.mode.value_or("none");
    }
}

TEST(GpuTransport, ArenaSlotsAreAlignedAndCoverTheRoundedSlot) {
    std::vector<std::uint32_t> arena{1, 2, 3};
    const std::uint32_t five[] = {9, 9, 9, 9, 9};
    // The arena holds 3 words, 12 bytes, so the slot starts at the next multiple of 256, which is
    // word 64. The five words take 20 bytes, and the slot is rounded up to 256 as well, so the
    // arena ends at byte 512, word 128. The gaps before and after the data are zero.
    const auto r = append_arena_slice(arena, five, 256);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (ByteRange{256, 256}));
    EXPECT_EQ(arena.size(), 128u);
    EXPECT_EQ(arena[63], 0u);
    EXPECT_EQ(arena[64], 9u);
    EXPECT_EQ(arena[69], 0u);
    // An empty slice still gets one aligned unit, 4 bytes at the arena's end. A zero-length range
    // couldn't be bound, because ranged_binding refuses it.
    EXPECT_EQ(*append_arena_slice(arena, {}, 4), (ByteRange{512, 4}));
}

// Auxiliary images go in as RGBA words, except 16-bit luma (a 16-bit paste
// source), which keeps its sample values.
TEST(GpuTransport, AuxiliaryImagesAreRgbaWordsOrSixteenBitValues) {
    std::vector<std::uint32_t> arena;
    const DynamicImage l(*raster::buffer::Luma8Buffer::from_raw(2, 1, {7, 200}));
    // The third argument limits the pixel count and the last is the alignment. Two luma pixels
    // become two words, with the grey value in the three low bytes and 255 in the top one: 7 gives
    // 0xFF070707.
    EXPECT_EQ(*append_dynamic_rgba(arena, l, 16, 4), (ByteRange{0, 8}));
    const DynamicImage wide(*raster::buffer::Luma16Buffer::from_raw(3, 1, {0x1234, 0, 0xFFFF}));
    EXPECT_EQ(*append_dynamic_rgba(arena, wide, 16, 4), (ByteRange{8, 12}));
    EXPECT_EQ(arena, (std::vector<std::uint32_t>{0xFF070707, 0xFFC8C8C8, 0x1234, 0, 0xFFFF}));
    EXPECT_FALSE(append_dynamic_rgba(arena, wide, 2, 4));  // beyond the capacity
}

TEST(GpuTransport, BindingsRefuseEmptyRangesAndMissingArenas) {
    // The handles are bare numbers with no layer behind them. These functions only combine a
    // handle with a range and never look the buffer up.
    const layer::Buffer arena{7}, fallback{8};
    // Without a range the binding's size is 0, so an explicit range of 0 bytes would look the same
    // as no range at all. That is why the next case is an error.
    EXPECT_EQ(ranged_binding(arena, std::nullopt)->size, 0u);
    EXPECT_EQ(ranged_binding(arena, ByteRange{0, 0}).error().message(), "GPU buffer binding range cannot be empty");
    // The fallback fills the slot only when there is neither an arena nor a range. A range without
    // an arena is an error, since its offset would otherwise be applied to the unrelated fallback
    // buffer.
    EXPECT_EQ(auxiliary_binding(std::nullopt, fallback, std::nullopt)->buffer, fallback);
    EXPECT_EQ(auxiliary_binding(std::nullopt, fallback, ByteRange{0, 4}).error().message(),
              "GPU auxiliary range has no backing buffer");
    const auto b = auxiliary_binding(arena, fallback, ByteRange{256, 16});
    EXPECT_EQ(b->buffer, arena);
    EXPECT_EQ(b->offset, 256u);
    EXPECT_EQ(b->size, 16u);
}

TEST(GpuTransport, UploadsWriteTheTransportsIntoBufferA) {
    Fake f;
    GpuInner& g = *f.inner;
    BufferPool set = *g.acquire_buffers(16);
    const layer::Buffer a = set.buf_a.handle();

    const DynamicImage rgb = test::image8(3, 1, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    ASSERT_TRUE(upload_standard_image(g, set, rgb));
    auto bytes = f.bytes(a);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 12),
              (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255}));

    const DynamicImage l = test::image8(5, 1, 1, {10, 20, 30, 40, 50});
    // Fills buffer A with a marker so that the bytes the next upload writes can be told from those
    // it leaves. Five luma bytes are padded with zeros to 8, and the ninth byte still shows 0xEE.
    std::fill(bytes.begin(), bytes.end(), 0xEE);
    f.fake->write_buffer(g.queue(), a, 0, bytes);
    ASSERT_TRUE(upload_packed_luma8(g, set, *l.as<buffer::Luma8Buffer>()));
    bytes = f.bytes(a);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 9),
              (std::vector<std::uint8_t>{10, 20, 30, 40, 50, 0, 0, 0, 0xEE}));

    // 16-bit storage holds values: every 16-bit mode uploads the sample as it is.
    const auto luma16 = *buffer::Luma16Buffer::from_raw(1, 1, {0x1234});
    // One sample fills a whole 32-bit word, low byte first: 0x1234 is stored as 34 12 00 00. The
    // byte order named by the mode doesn't swap anything, so I;16B gives the same bytes.
    for (const char* mode : {"I;16", "I;16L", "I;16B", "I;16N"}) {
        ASSERT_TRUE(upload_luma16(g, set, luma16, mode));
        bytes = f.bytes(a);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
                  (std::vector<std::uint8_t>{0x34, 0x12, 0, 0}))
            << mode;
    }

    // 17 pixels against a capacity of 16: the limit is counted in pixels, one word each, and one
    // too many is refused with a ValueError rather than cut off.
    const DynamicImage big = test::image8(17, 1, 4, std::vector<std::uint8_t>(68, 1));
    const auto over = upload_standard_image(g, set, big);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), error::VekErrorKind::ValueError);
    EXPECT_EQ(over.error().message(), "GPU buffer capacity 16 < image size 17");
}

TEST(GpuTransport, RgbExpansionRefusesPartialPixelsAndWrongViews) {
    std::vector<std::uint8_t> view(12);
    const std::vector<std::uint8_t> ten(10, 1);
    // Ten bytes are three whole pixels and one byte over. Three pixels would need exactly the 12
    // bytes the view has, so the length check alone would pass; only the test for a remainder
    // catches this.
    EXPECT_EQ(expand_rgb_to_rgba_transport(ten, view).error().message(), "GPU RGB source has a partial pixel");
    const std::vector<std::uint8_t> six{1, 2, 3, 4, 5, 6};
    // Two pixels need 8 bytes. A view that is larger than needed is refused too, because its tail
    // would be left unwritten.
    EXPECT_EQ(expand_rgb_to_rgba_transport(six, view).error().message(),
              "GPU RGB staging length 12 does not match expected 8");
    view.resize(8);
    ASSERT_TRUE(expand_rgb_to_rgba_transport(six, view));
    EXPECT_EQ(view, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
}

TEST(GpuTransport, NativeUploadsCheckTheirLayoutInOrder) {
    Fake f;
    GpuInner& g = *f.inner;
    BufferPool set = *g.acquire_buffers(2);
    const std::vector<std::uint8_t> la{1, 2, 3, 4, 5, 6};  // 3 x 1 LA
    auto message = [](const Status& s) { return s ? std::string("ok") : s.error().message(); };
    // The patch replaces two bytes, so at offset 5 it would cover bytes 5 and 6 of a 6-byte input.
    // Offset 4 is the last one that fits.
    EXPECT_EQ(message(upload_native_channel_bytes_with_la_patch(g, set, 3, 1, 2, la, std::pair{5ull, 0})),
              "GPU native LA patch does not match its checked dimensions");
    EXPECT_EQ(message(upload_native_channel_bytes_with_la_patch(g, set, 3, 1, 2, std::span(la).first(5), {})),
              "GPU native channel input does not match its checked dimensions");
    EXPECT_EQ(message(upload_native_channel_bytes_with_la_patch(g, set, 0, 1, 2, {}, {})),
              "image dimensions cannot be zero: 0\u00d71");
    // The patch value is written low byte first, so 0xBEEF at offset 4 turns bytes 4 and 5 into EF
    // BE. It changes only what is uploaded; the source vector is const and is used again below
    // with another offset.
    ASSERT_EQ(message(upload_native_channel_bytes_with_la_patch(g, set, 3, 1, 2, la, std::pair{4ull, 0xBEEF})), "ok");
    auto bytes = f.bytes(set.buf_a.handle());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 0xEF, 0xBE, 0, 0}));
    // A patch across two words.
    ASSERT_EQ(message(upload_native_channel_bytes_with_la_patch(g, set, 3, 1, 2, la, std::pair{3ull, 0xBEEF})), "ok");
    bytes = f.bytes(set.buf_a.handle());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<std::uint8_t>{1, 2, 3, 0xEF, 0xBE, 6, 0, 0}));
    // Nine bytes pad to 12, three words, while the set holds two. The capacity is compared with
    // the padded size.
    const std::vector<std::uint8_t> rgb(9, 7);  // 3 x 1 RGB: 3 words > capacity 2
    EXPECT_EQ(message(upload_native_channel_bytes_with_la_patch(g, set, 3, 1, 3, rgb, {})),
              "GPU native channel input exceeds its checked buffer");
    EXPECT_EQ(message(upload_packed_rgb(g, set, rgb, 9, 12)), "GPU packed RGB upload does not fit its checked working set");
    EXPECT_EQ(message(upload_packed_rgb(g, set, {}, 0, 0)), "GPU packed RGB upload is empty");
    const std::vector<std::uint8_t> five{9, 8, 7, 6, 5};
    std::vector<std::uint8_t> marked(8, 0xEE);
    // Marks the buffer first, so the zeros in bytes 5 to 7 prove that the upload clears its
    // padding and doesn't leave old contents in the last word.
    f.fake->write_buffer(g.queue(), set.buf_a.handle(), 0, marked);
    ASSERT_EQ(message(upload_packed_rgb(g, set, five, 5, 8)), "ok");
    bytes = f.bytes(set.buf_a.handle());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<std::uint8_t>{9, 8, 7, 6, 5, 0, 0, 0}));
    // Six bytes padded to 8 would fit this set, so the refusal comes from the device alone: this
    // fixture never asked for mappable storage.
    EXPECT_EQ(message(upload_native_transpose_mapped(g, la, 6, 8, set)),
              "GPU mapped transpose upload requires supported shared Metal storage");
}

TEST(GpuTransport, TheMappedUploadWritesThroughAGrowOnlyInput) {
    auto fake = std::make_shared<FakeLayer>();
    // The layer must offer mappable storage and the device must request it, both before
    // ensure_init, which settles whether the inner state has it.
    fake->offers_mappable_storage = true;
    GpuDevice device(fake);
    device.request_mappable_storage_for_testing();
    SharedInner g = *device.ensure_init();
    ASSERT_TRUE(g->mappable_storage());
    BufferPool set = *g->acquire_buffers(4);
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
    auto message = [](const Status& s) { return s ? std::string("ok") : s.error().message(); };
    // The set's buffer A holds 16 bytes, so 12 would fit. It is still refused for 5 bytes of data,
    // whose size rounded up to a whole word is 8.
    EXPECT_EQ(message(upload_native_transpose_mapped(*g, bytes, 5, 12, set)),
              "GPU mapped transpose upload does not fit its checked working set");
    ASSERT_EQ(message(upload_native_transpose_mapped(*g, bytes, 5, 8, set)), "ok");
    // The input buffer is created by the first mapped upload, with the padded size of 8 bytes. It
    // must be unmapped again before the upload returns, or the GPU couldn't use it.
    const auto input = fake->buffer(set.mapped_transpose_input->buffer.handle());
    EXPECT_EQ(input->label, "gpu_mapped_transpose_input");
    EXPECT_EQ(input->usages, 0x82u);
    EXPECT_FALSE(input->mapped);
    EXPECT_EQ(input->bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
    // The new input counts towards what the set retains: 32 bytes for a capacity of 4, 5128 + 1036
    // as in a fresh set, and 8 for the input, 6204 in all. The pool's byte bound therefore sees
    // it.
    EXPECT_EQ(set.retained_bytes(), 8 * 4 + 5128u + 4 + 4 + 4 + 1024 + 8);
    fake->map_script.outcome = FakeLayer::MapOutcome::Error;
    EXPECT_EQ(message(upload_native_transpose_mapped(*g, bytes, 5, 8, set)),
              "GPU native transpose upload map_async failed: BufferAsyncError");
}

// ---- readbacks ----

TEST(GpuReadback, ImagesComeBackFromEachTransport) {
    Fake f;
    GpuInner& g = *f.inner;
    BufferPool set = *g.acquire_buffers(8);
    const layer::Buffer a = set.buf_a.handle();
    const std::vector<std::uint8_t> words{10, 20, 30, 40, 50, 60, 70, 80, 1, 2, 3, 4, 5, 6, 7, 8};
    // One byte pattern serves all the readbacks below. They differ only in how they interpret it:
    // as RGBA words, packed bytes, or one 16-bit value in each word.
    g.gpu().write_buffer(g.queue(), a, 0, words);

    const DynamicImage rgba = *readback_to_image(g, 2, 1, a, false);
    EXPECT_EQ(rgba.as_bytes().size(), 8u);
    EXPECT_TRUE(std::ranges::equal(rgba.as_bytes(), std::span(words).first(8)));
    // With the last argument true, the fourth byte of each word is dropped, so 40 and 80 disappear
    // and the image is RGB.
    const DynamicImage rgb = *readback_to_image(g, 2, 1, a, true);
    EXPECT_EQ(rgb.variant(), DynamicVariant::ImageRgb8);
    EXPECT_TRUE(std::ranges::equal(rgb.as_bytes(), std::vector<std::uint8_t>{10, 20, 30, 50, 60, 70}));
    const DynamicImage l = *readback_to_luma8(g, 1, 1, a);
    EXPECT_TRUE(std::ranges::equal(l.as_bytes(), std::vector<std::uint8_t>{10}));
    const DynamicImage l5 = *readback_to_luma8(g, 5, 1, a);
    EXPECT_TRUE(std::ranges::equal(l5.as_bytes(), std::span(words).first(5)));
    // Luma and alpha come from the first and fourth bytes of each word: 10 and 40, then 50 and 80.
    // The two bytes between them are ignored.
    const DynamicImage la = *readback_to_luma_alpha_from_rgba_transport(g, 2, 1, a);
    EXPECT_TRUE(std::ranges::equal(la.as_bytes(), std::vector<std::uint8_t>{10, 40, 50, 80}));
    for (const char* mode : {"I;16", "I;16B"}) {
        const DynamicImage w = *readback_to_luma16(g, 1, 1, a, mode);
        // Only the low half of the word is used: 10 is the low byte and 20 the high one, which
        // gives 5130. The mode's byte order makes no difference here, matching the upload.
        EXPECT_EQ(w.as<buffer::Luma16Buffer>()->samples()[0], 20 * 256 + 10);
    }
    const DynamicImage native = *readback_to_native_channels(g, 3, 1, 2, a);
    EXPECT_EQ(native.variant(), DynamicVariant::ImageLumaA8);
    EXPECT_TRUE(std::ranges::equal(native.as_bytes(), std::span(words).first(6)));
    // Rows of 3 words for a 2-pixel RGB row: 6 data bytes of every 12.
    const CoverPackedLayout cover{.transfer_bytes = 12, .row_words = 3, .total_words = 3, .channels = 3};
    // Two RGB pixels would fit in two words, but the layout's rows are three words long, so the
    // copy must follow row_words and drop the 6 bytes of padding.
    const DynamicImage c = *readback_to_cover_native_bytes(g, 2, 1, cover, a);
    EXPECT_TRUE(std::ranges::equal(c.as_bytes(), std::span(words).first(6)));
    // One row of 3 words can't make a total of 4, and the mismatch is reported before any pixels
    // are returned.
    const CoverPackedLayout bad{.transfer_bytes = 12, .row_words = 3, .total_words = 4, .channels = 3};
    EXPECT_EQ(readback_to_cover_native_bytes(g, 2, 1, bad, a).error().message(),
              "GPU packed Cover readback does not match its row layout");
    // Mapped buffers must be released on the refused path as well as on the good ones, so the two
    // counts have to agree over the whole test.
    EXPECT_EQ(f.fake->count("map_async read"), f.fake->count("unmap"));
}

// A readback unmaps what it mapped, whatever the length; a mapping that failed or that the layer
// dropped leaves nothing to unmap (unmapping a buffer that is not mapped is a device error, which
// retired the device), and a wait that fails while its mapping is pending (short of memory) ends it,
// so the buffer maps again. The device stays healthy throughout.
TEST(GpuReadback, EveryFailureLeavesTheBufferUnmappedAndTheDeviceHealthy) {
    Fake f;
    GpuInner& g = *f.inner;
    // Four bytes are too few for the 2 x 1 RGBA image, which needs 8, and for the 5 x 1 luma image
    // read after it. Both calls map the buffer, fail on the length and must still unmap it, which
    // makes the two unmaps counted below.
    const layer::Buffer small = *f.fake->create_buffer(g.device(), "short", 4, 0x9, false);
    const auto r = readback_to_image(g, 2, 1, small, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::VekErrorKind::ValueError);
    EXPECT_EQ(r.error().message(), "GPU readback byte length 0 does not match image size 8");
    EXPECT_FALSE(f.fake->buffer(small)->mapped);
    EXPECT_EQ(readback_to_native_channels(g, 5, 1, 1, small).error().message(),
              "GPU native image readback has an unexpected byte length");
    EXPECT_EQ(f.fake->count("unmap"), 2u);
    f.fake->map_script.outcome = FakeLayer::MapOutcome::DropCallback;
    EXPECT_EQ(readback_to_luma8(g, 1, 1, small).error().message(), "GPU readback channel closed before completion");
    f.fake->map_script.outcome = FakeLayer::MapOutcome::Error;
    EXPECT_EQ(readback_bytes(g, 4, small).error().message(), "GPU readback map_async failed: BufferAsyncError");
    EXPECT_EQ(f.fake->count("unmap"), 2u);
    // The mapping would succeed, but only after two polls, and polling runs out of memory first.
    // The wait is thus abandoned while the mapping is pending, the one failure here that needs an
    // unmap: the count goes from 2 to 3.
    f.fake->map_script =
        FakeLayer::MapScript{.outcome = FakeLayer::MapOutcome::Success, .polls = 2, .not_before = std::nullopt};
    f.fake->host_out_of_memory_polling = true;
    // Running out of memory leaves as an exception and not as an error result, so the cleanup has
    // to happen while the stack unwinds.
    EXPECT_THROW((void)readback_bytes(g, 4, small), std::bad_alloc);
    f.fake->host_out_of_memory_polling = false;
    EXPECT_EQ(f.fake->count("unmap"), 3u);
    // The same buffer maps again with the same script, which would fail if the abandoned mapping
    // were still pending.
    EXPECT_EQ(readback_bytes(g, 4, small).value().size(), 4u);
    EXPECT_FALSE(f.fake->buffer(small)->mapped);
    EXPECT_TRUE(g.poll_device("the check"));
    EXPECT_EQ(g.failure_detail(), std::nullopt);
}

TEST(GpuReadback, ColourTypesAndPutAlphaShapes) {
    EXPECT_EQ(gpu_output_color_type(9), std::nullopt);
    EXPECT_EQ(gpu_output_color_type(4), OutputColorType::Rgba);
    EXPECT_EQ(gpu_output_color_type(5), OutputColorType::Rgb);
    const DynamicImage px = test::image8(1, 1, 4, {10, 20, 30, 40});
    EXPECT_TRUE(std::ranges::equal(gpu_result_as_color_type(px, 1)->as_bytes(), std::vector<std::uint8_t>{10, 40}));
    EXPECT_TRUE(std::ranges::equal(gpu_result_as_color_type(px, 0)->as_bytes(), std::vector<std::uint8_t>{10}));
    EXPECT_EQ(gpu_result_as_color_type(px, 2)->variant(), DynamicVariant::ImageRgb8);
    // Code 4 is refused here although gpu_output_color_type(4) gives Rgba, so the codes the two
    // functions accept are not interchangeable.
    EXPECT_EQ(gpu_result_as_color_type(px, 4).error().message(), "unsupported GPU output color type");
    EXPECT_EQ(put_alpha_output(px, 2)->variant(), DynamicVariant::ImageRgba8);
    // Code 0 gives luma with alpha, 10 and 40, where gpu_result_as_color_type gives luma alone for
    // the same code. An image that has just been given alpha must not lose it.
    EXPECT_TRUE(std::ranges::equal(put_alpha_output(px, 0)->as_bytes(), std::vector<std::uint8_t>{10, 40}));
    // An image without pixels is no error: the result has width 0 but already has the variant that
    // carries alpha.
    const auto empty = put_alpha_output(DynamicImage(), 4);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->variant(), DynamicVariant::ImageLumaA8);
    EXPECT_EQ(empty->width(), 0u);
    EXPECT_EQ(*compact_luma8_transfer_bytes(5, 1), 8u);
    EXPECT_EQ(*compact_native_channel_transfer_bytes(3, 1), 8u);
    EXPECT_EQ(compact_luma8_transfer_bytes(0, 3).error().message(), "image dimensions cannot be zero: 0\u00d73");
}

// ---- the pipeline cache ----

// Test-only shader texts: the cache reads only their binding lines.
constexpr std::string_view FIVE_BINDINGS = R"(
@group(0) @binding(0) var<storage, read> a: array<u32>;
@group(0) @binding(1) var<storage, read> b: array<u32>;
@group(0) @binding(2) var<storage, read> c: array<u32>;
@group(0) @binding(3) var<storage, read_write> out: array<u32>;
@group(0) @binding(4) var<storage, read> params: vec4<u32>;
@compute @workgroup_size(64) fn main() {}
)";
constexpr std::string_view ONE_BINDING = "@group(0) @binding(0) var<storage, read_write> d: array<u32>;\n";
constexpr std::string_view SIX_BINDINGS = "// @binding(5) counts even in a comment\n@binding(0) var<storage, read_write> x;";

TEST(GpuPipelineCache, TheBindingScanReadsTheFirstMarkOfEachLine) {
    struct Case {
        std::string_view text;
        std::uint32_t count;
    };
    // The count is the highest index found plus one. A sign of + and spaces are accepted; a
    // negative number, a missing one or 4294967296, one more than 32 bits can hold, contributes
    // nothing. Of two marks on a line only the first counts, so indices 1 and 7 give 2.
    for (const Case& c : std::initializer_list<Case>{{"@binding(+2)", 3},
                                                     {"@binding( 3 )", 4},
                                                     {"@binding(x)", 0},
                                                     {"@binding(", 0},
                                                     {"@binding()", 0},
                                                     {"@binding(-1)", 0},
                                                     {"@binding(4294967296)", 0},
                                                     {"@binding(1) @binding(7)", 2},
                                                     {"@binding(1)\r\n@binding(2)\r", 3},
                                                     {"", 0}}) {
        EXPECT_EQ(wgsl_binding_count(c.text), c.count) << c.text;
    }
    // Three bindings are declared, but the highest index is 3, so the count is 4 and the layout
    // gets an entry for the undeclared slot 2 as well.
    const BindingShape four = wgsl_binding_shape(
        "@binding(0) var<storage, read> a;\n@binding(1) var<storage, read_write> b;\n@binding(3) var<storage, read> d;");
    EXPECT_EQ(four.count, 4u);
    EXPECT_TRUE(four.binding1_read_write);
    using K = layer::BindingKind;
    const auto entries = binding_layout_entries(four);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].kind, K::ReadOnlyStorage);
    EXPECT_EQ(entries[1].kind, K::Storage);
    EXPECT_EQ(entries[2].kind, K::ReadOnlyStorage);  // the parameter block
    EXPECT_EQ(entries[3].kind, K::ReadOnlyStorage);
    const BindingShape two = wgsl_binding_shape("@binding(0) var<storage, read_write> a;\n@binding(1) var<storage, read> p;");
    EXPECT_TRUE(two.binding0_read_write);
    EXPECT_EQ(binding_layout_entries(two)[1].kind, K::ReadOnlyStorage);
    EXPECT_EQ(binding_layout_entries(wgsl_binding_shape(FIVE_BINDINGS))[3].kind, K::Storage);
}

TEST(GpuPipelineCache, AVariantCompilesOnceAndIsShared) {
    test::LogCapture* capture = test::log_capture();
    const test::LogLevelScope level(log::Level::Debug);
    // Throws away lines logged earlier, so the count below covers only this test. The capture may
    // be null, in which case the log checks are skipped.
    if (capture) (void)capture->take();
    Fake f;
    GpuInner& g = *f.inner;
    const auto first = g.resolve_pipeline("AlphaComposite", "alpha_composite.wgsl", FIVE_BINDINGS);
    const auto second = g.resolve_pipeline("AlphaComposite", "alpha_composite.wgsl", FIVE_BINDINGS);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(f.fake->count("create_shader_module AlphaComposite"), 1u);
    EXPECT_EQ((*first)->binding_count, 5u);
    EXPECT_TRUE((*first)->in_place_overlay);
    // The overlay flag follows the variant's name, since the shader text is the same as above. The
    // returned handle is dropped at the end of this statement, which leaves the cache as the sole
    // owner of this pipeline.
    EXPECT_FALSE((*g.resolve_pipeline("AlphaCompositeX", "a.wgsl", FIVE_BINDINGS))->in_place_overlay);
    if (capture) {
        std::size_t compiling = 0;
        for (const std::string& l : capture->take()) compiling += l.ends_with("[GPU] compiling shader on first use: AlphaComposite");
        EXPECT_EQ(compiling, 1u);
    }
    // A failed device empties the cache; handles in use keep their objects.
    const std::size_t released = f.fake->count("release_compute_pipeline");
    g.mark_failed("lost");
    EXPECT_EQ(f.fake->count("release_compute_pipeline"), released + 1);  // AlphaCompositeX had no other handle
}

TEST(GpuPipelineCache, RejectedVariantsLeaveNoTraceAndAreTriedAgain) {
    test::LogCapture* capture = test::log_capture();
    const test::LogLevelScope level(log::Level::Debug);
    if (capture) (void)capture->take();
    Fake f;
    GpuInner& g = *f.inner;
    // One binding is too few and six are too many. Each text is tried twice, to show that a
    // rejection isn't remembered: the second attempt goes through the same steps and logs the same
    // line again.
    for (const auto& [text, bindings] : {std::pair{ONE_BINDING, 1}, std::pair{SIX_BINDINGS, 6}}) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto r = g.resolve_pipeline("__internal_test", "test.wgsl", text);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), error::VekErrorKind::ValueError);
            EXPECT_EQ(r.error().message(), "GPU operation '__internal_test' has no validated executable pipeline");
        }
        if (capture) {
            const auto lines = capture->take();
            EXPECT_EQ(std::ranges::count(lines, "4 compute::gpu [GPU] shader rejected: variant=__internal_test "
                                                "file=test.wgsl: bindings=" + std::to_string(bindings)),
                      2);
        }
    }
    // Two texts tried twice make four modules. The shape is judged only after the module exists,
    // so each rejection must also release it.
    EXPECT_EQ(f.fake->count("create_shader_module __internal_test"), 4u);
    EXPECT_EQ(f.fake->count("release_shader_module"), 4u);
    // Compilation fails at the module first and at the pipeline next. The caller gets the same
    // kind of refusal for both; only the log tells which stage failed and why.
    f.fake->shader_error = "bad token";
    EXPECT_EQ(g.resolve_pipeline("Invert", "invert.wgsl", FIVE_BINDINGS).error().message(),
              "GPU operation 'Invert' has no validated executable pipeline");
    f.fake->shader_error.reset();
    f.fake->pipeline_error = "no entry point";
    EXPECT_FALSE(g.resolve_pipeline("Invert", "invert.wgsl", FIVE_BINDINGS));
    if (capture) {
        const auto lines = capture->take();
        EXPECT_EQ(std::ranges::count(lines, "4 compute::gpu [GPU] shader module validation failed: variant=Invert "
                                            "file=invert.wgsl: bad token"),
                  1);
        EXPECT_EQ(std::ranges::count(lines, "4 compute::gpu [GPU] shader validation failed: variant=Invert "
                                            "file=invert.wgsl: no entry point"),
                  1);
    }
    f.fake->pipeline_error.reset();
    // The same name succeeds once the layer stops failing, so no failed attempt has blocked it.
    // The cache then holds this one entry and nothing for the rejected names.
    EXPECT_TRUE(g.resolve_pipeline("Invert", "invert.wgsl", FIVE_BINDINGS));
    std::size_t cached = 0;
    g.pipeline_cache().with([&](auto& cache) { cached = cache.size(); });
    EXPECT_EQ(cached, 1u);
    g.pipeline_cache().poison_for_testing();
    // This pipeline is already cached, but even a hit has to take the lock, so a poisoned lock
    // fails the lookup too.
    EXPECT_EQ(g.resolve_pipeline("Invert", "invert.wgsl", FIVE_BINDINGS).error().message(),
              "GPU pipeline-cache lock is poisoned");
}

// A caller's name may be a temporary: once its bytes are reused for another
// name of the same length, that name must still get its own pipeline.
TEST(GpuPipelineCache, KeepsItsOwnCopyOfEachName) {
    Fake f;
    GpuInner& g = *f.inner;
    std::string name = "__internal_max_filter_3x3_rgb_packed";
    const auto max = g.resolve_pipeline(name, "max.wgsl", FIVE_BINDINGS);
    // Swaps three characters for three, so the length stays the same and the string can keep its
    // storage. A cache key that only viewed the caller's bytes would now read as the min name, and
    // the next lookup would wrongly return the max pipeline.
    name.replace(name.find("max"), 3, "min");
    const auto min = g.resolve_pipeline(name, "min.wgsl", FIVE_BINDINGS);
    ASSERT_TRUE(max && min);
    EXPECT_NE(max->get(), min->get());
    EXPECT_EQ((*max)->variant, "__internal_max_filter_3x3_rgb_packed");
    EXPECT_EQ((*min)->file, "min.wgsl");
    EXPECT_EQ(f.fake->count("create_shader_module __internal_min_filter_3x3_rgb_packed"), 1u);
}

TEST(GpuShaders, EveryEmbeddedFileIsNamedAndLookupIsByName) {
    // An unknown file gives an empty text and not an error, so a caller must treat empty as
    // missing. The loop over the variants relies on this to find a file that isn't embedded.
    EXPECT_EQ(embedded_wgsl("no_such_shader.wgsl"), "");
    EXPECT_EQ(internal_variant("__internal_no_such_shader"), std::nullopt);
    // Every variant the back end knows has its file embedded.
    for (const ShaderVariant& v : internal_variants()) EXPECT_NE(embedded_wgsl(v.file), "") << v.variant;
    // Looking up an entry by its own name must return its own text. Two entries with the same name
    // but different texts would fail here, because a lookup can return only one of them.
    for (const EmbeddedShader& s : embedded_shaders()) EXPECT_EQ(embedded_wgsl(s.file), s.wgsl);
}

}  // namespace gpu_host_test
}  // namespace zarvel
