#pragma once
// The bytes of a font file, complete or read on demand. A face opened from a file fetches only
// the byte ranges it parses (one coalesced read at opening, a glyph's bytes at its load); every
// other reader asks for the whole file, which reads what is missing once. Nothing reaches the
// bytes but through those two calls, so no reader can see a byte that was not read. The file
// is read, not mapped: a mapped file cut short by another process would stop the process with
// SIGBUS; here a read that comes up short fails the one consumer that needed it.
//
// The room is reserved for the file's size, page-aligned (the kernel's copy is
// about a third slower into a buffer whose address is not the file offset modulo 64); pages no
// read touched stay unbacked. The descriptor stays open until every page is read, and at most
// MAX_ON_DEMAND_FILES files are open so at once: past that a file is read whole on opening.
// See also: image::read_font_file (library/src/image/io.cpp), which opens the file.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "buffer_view.hpp"
#include "glyphmill_result.hpp"

namespace glyphmill {

// What a caller does around this thread's waits on font files while it holds one (for a call of
// its own): `before_wait` runs ahead of a read of pages not read yet, before the file's own lock is
// taken, and `after_wait` once that lock is given back, so the caller may give up a lock of its own
// (the interpreter's) while the thread waits, and never waits for it holding the file's. Where the
// waits are `interruptible`, a read a signal cuts short (EINTR) is not made again: it fails, and so
// does every read of a page not read yet after it until the scope ends, so the call unwinds at once,
// and its caller can run its signal handlers with no lock of the engine held and then make the call
// again or end it. A value made from reads that failed so is never kept (`reads_interrupted`). Outside
// a scope, or in one that is not interruptible, such a read is made again.
class FileWaits {
public:
    explicit FileWaits(bool interruptible = true) noexcept;
    virtual ~FileWaits();
    FileWaits(const FileWaits&) = delete;
    FileWaits& operator=(const FileWaits&) = delete;
    // Whether a read was cut short while this scope lived.
    [[nodiscard]] bool interrupted() const noexcept { return interrupted_; }

protected:
    virtual void before_wait() noexcept {}
    virtual void after_wait() noexcept {}

private:
    friend class FileBytes;
    FileWaits* outer_;
    bool interruptible_;
    bool interrupted_ = false;
};

class FileBytes : public std::enable_shared_from_this<FileBytes> {
public:
    using Shared = std::shared_ptr<const FileBytes>;
    struct Range {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    static constexpr int MAX_ON_DEMAND_FILES = 64;  // a sixteenth of the usual descriptor limit
    static constexpr std::size_t PAGE = 4096;

    // Bytes already in memory: complete.
    [[nodiscard]] static Shared of(std::vector<std::uint8_t> bytes);
    [[nodiscard]] static Shared copy_of(std::span<const std::uint8_t> bytes);
    // No bytes (one shared instance).
    [[nodiscard]] static const Shared& none();
    // The bytes of a view, shared.
    [[nodiscard]] static Shared viewing(BufferView bytes);
    // The `size` bytes of the regular file open on `fd`, which this takes over (and closes on
    // failure), read on demand; read whole now when MAX_ON_DEMAND_FILES are open already.
    [[nodiscard]] static Result<Shared> on_demand(int fd, std::uint64_t size);

    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool is_complete() const noexcept { return complete_.load(std::memory_order_acquire); }
    // The whole file, read first where it was not.
    [[nodiscard]] Result<std::span<const std::uint8_t>> complete() const;
    // [offset, offset + length), read first where it was not; it must lie inside the file.
    [[nodiscard]] Result<std::span<const std::uint8_t>> fetch(std::uint64_t offset, std::uint64_t length) const;
    // The same as a view sharing these bytes.
    [[nodiscard]] Result<BufferView> view(std::uint64_t offset, std::uint64_t length) const;
    // Reads the parts of the ranges (clamped to the file) not read yet, in as few reads as the
    // gaps between them allow.
    [[nodiscard]] Status prefetch(std::vector<Range> ranges) const;

    // How many files are being read on demand now, process-wide.
    [[nodiscard]] static int on_demand_count() noexcept;

    // Whether a read of this thread was cut short by a signal in the FileWaits it holds: what the
    // call makes now stands on bytes it could not read, and is not to be kept.
    [[nodiscard]] static bool reads_interrupted() noexcept;

    // Same bytes: the same object, or two complete ones of equal content. A file not read whole
    // compares unequal to any other object (its unread bytes could be anything).
    [[nodiscard]] static bool same_bytes(const Shared& a, const Shared& b) noexcept;

private:
    FileBytes() = default;
    [[nodiscard]] bool pages_present(std::size_t first, std::size_t last) const noexcept;
    [[nodiscard]] Status read_pages_locked(std::size_t first, std::size_t last) const;
    // Runs `read`, which takes the file's lock, between this thread's waits (FileWaits).
    template <class F>
    [[nodiscard]] static Status waiting(F&& read);
    void finish_locked() const;

    BufferView memory_;                // bytes from memory
    std::uint8_t* room_ = nullptr;     // bytes from a file: the allocation
    std::uint8_t* map_ = nullptr;      // its first page boundary: size_ rounded up to pages
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    mutable std::atomic<bool> complete_{false};
    // One flag a page, set (release) once the page is read; read pages never change.
    mutable std::unique_ptr<std::atomic<std::uint8_t>[]> present_;
    mutable std::mutex mutex_;  // guards fd_ and the reads
    mutable int fd_ = -1;
    mutable bool counted_ = false;  // holds one of the MAX_ON_DEMAND_FILES slots
    mutable std::size_t missing_ = 0;  // pages not read, under mutex_
};

// A part of a file (a table the glyph loads read a little of at a time) whose bytes are
// fetched by range.
class FileRange {
public:
    FileRange() = default;
    // [offset, offset + size) must lie inside the file.
    FileRange(FileBytes::Shared file, std::uint64_t offset, std::size_t size)
        : file_(std::move(file)), offset_(offset), size_(size) {}
    // A copy of the bytes (tests build tables so).
    [[nodiscard]] static FileRange copy_of(std::span<const std::uint8_t> bytes) {
        return FileRange(FileBytes::copy_of(bytes), 0, bytes.size());
    }
    // Bytes the caller keeps alive as long as the range and whatever read from it.
    [[nodiscard]] static FileRange borrowing(std::span<const std::uint8_t> bytes) {
        return FileRange(FileBytes::viewing(BufferView::owned_by(nullptr, bytes)), 0, bytes.size());
    }
    // [at, at + length) of this part; it must lie inside.
    [[nodiscard]] FileRange part(std::uint64_t at, std::size_t length) const {
        return FileRange(file_, offset_ + at, length);
    }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    // [at, at + length) of the part, read first where it was not; it must lie inside.
    [[nodiscard]] Result<std::span<const std::uint8_t>> fetch(std::uint64_t at, std::uint64_t length) const {
        if (at > size_ || length > size_ - at)
            return std::unexpected(FontError::invalid_truetype_font("file read failed: range outside the file"));
        if (length == 0) return std::span<const std::uint8_t>();
        return file_->fetch(offset_ + at, length);
    }
    // The big-endian u16 at `at`, read first where it was not; it must lie inside.
    [[nodiscard]] Result<std::uint16_t> u16(std::uint64_t at) const {
        const auto b = GM_TRY(fetch(at, 2));
        return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    }

    // The same part of the same file.
    friend bool operator==(const FileRange&, const FileRange&) = default;

private:
    FileBytes::Shared file_;
    std::uint64_t offset_ = 0;
    std::size_t size_ = 0;
};

}  // namespace glyphmill
