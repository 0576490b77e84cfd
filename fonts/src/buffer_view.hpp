#pragma once
// Bytes inside one shared, never-changing buffer: a whole font file, or a table of it. A face
// keeps views instead of copies, so opening one costs no copy of its file, and copies of a
// face's tables share the buffer. Writing through a view (how tests build tables) first gives
// it a buffer of its own, so no other view ever sees a change.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace glyphmill {

class BufferView {
public:
    using Buffer = std::shared_ptr<const std::vector<std::uint8_t>>;

    BufferView() = default;
    BufferView(const BufferView& other) : buffer_(other.buffer_), bytes_(other.bytes_) {}
    BufferView& operator=(const BufferView& other) {
        buffer_ = other.buffer_;
        bytes_ = other.bytes_;
        own_ = nullptr;
        return *this;
    }
    // The whole buffer (none reads as empty).
    explicit BufferView(Buffer buffer) : buffer_(std::move(buffer)) {
        if (buffer_) bytes_ = *buffer_;
    }
    BufferView(std::initializer_list<std::uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
    BufferView& operator=(std::span<const std::uint8_t> bytes) {
        assign(bytes.begin(), bytes.end());
        return *this;
    }
    // A buffer of its own holding a copy of the bytes.
    template <class It>
    void assign(It first, It last) {
        *this = BufferView(std::make_shared<const std::vector<std::uint8_t>>(first, last));
    }
    [[nodiscard]] static BufferView copy_of(std::span<const std::uint8_t> bytes) {
        BufferView v;
        v.assign(bytes.begin(), bytes.end());
        return v;
    }
    // `inside` must lie within these bytes; the view shares their buffer.
    [[nodiscard]] BufferView view(std::span<const std::uint8_t> inside) const {
        BufferView v;
        v.buffer_ = buffer_;
        v.bytes_ = inside;
        return v;
    }

    // A view converts to std::span<const std::uint8_t> as any contiguous range does.
    [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return bytes_; }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
    [[nodiscard]] const std::uint8_t* begin() const noexcept { return bytes_.data(); }
    [[nodiscard]] const std::uint8_t* end() const noexcept { return bytes_.data() + bytes_.size(); }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }
    std::uint8_t& operator[](std::size_t i) { return own()[i]; }
    template <class It>
    void insert(const std::uint8_t* at, It first, It last) {
        const auto offset = at - begin();
        auto& bytes = own();
        bytes.insert(bytes.begin() + offset, first, last);
        bytes_ = bytes;
    }

    // By content.
    friend bool operator==(const BufferView& a, const BufferView& b) noexcept { return std::ranges::equal(a.bytes_, b.bytes_); }
    friend bool operator==(const BufferView& a, const std::vector<std::uint8_t>& b) noexcept { return std::ranges::equal(a.bytes_, b); }

private:
    // This view's own buffer, copied from the bytes unless it holds it alone already.
    std::vector<std::uint8_t>& own() {
        if (own_ == nullptr || buffer_.use_count() != 1) {
            auto bytes = std::make_shared<std::vector<std::uint8_t>>(bytes_.begin(), bytes_.end());
            own_ = bytes.get();
            bytes_ = *bytes;
            buffer_ = std::move(bytes);
        }
        return *own_;
    }
    Buffer buffer_;
    std::span<const std::uint8_t> bytes_;
    std::vector<std::uint8_t>* own_ = nullptr;  // buffer_'s vector when this view made it
};

}  // namespace glyphmill
