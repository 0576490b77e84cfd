#pragma once
// Bytes inside one shared, never-changing buffer: a whole font file, or a table of it. A face
// keeps views instead of copies, so opening one costs no copy of its file, and copies of a
// face's tables share the buffer. Nothing writes through a view: a table is built as a byte
// vector and then viewed (or copied into a buffer of its own).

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
    // The whole buffer (none reads as empty).
    explicit BufferView(Buffer buffer) : bytes_(buffer ? std::span<const std::uint8_t>(*buffer) : std::span<const std::uint8_t>()) {
        buffer_ = std::move(buffer);
    }
    // Bytes that live as long as `owner` (FileBytes hands out its read ranges so).
    [[nodiscard]] static BufferView owned_by(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
        BufferView v;
        v.buffer_ = std::move(owner);
        v.bytes_ = bytes;
        return v;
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

    // By content.
    friend bool operator==(const BufferView& a, const BufferView& b) noexcept { return std::ranges::equal(a.bytes_, b.bytes_); }
    friend bool operator==(const BufferView& a, const std::vector<std::uint8_t>& b) noexcept { return std::ranges::equal(a.bytes_, b); }

private:
    std::shared_ptr<const void> buffer_;
    std::span<const std::uint8_t> bytes_;
};

}  // namespace glyphmill
