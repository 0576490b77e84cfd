// Font file bytes read on demand: page flags, coalesced reads and the process-wide bound on
// descriptors. See file_bytes.hpp.

#include "file_bytes.hpp"
#include "glyphmill_once_cell.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace glyphmill {

namespace {

std::atomic<int> open_files{0};

// The FileWaits this thread holds, innermost.
thread_local FileWaits* t_waits = nullptr;

// Pages closer than this are read in one call: a call costs about as much as copying a few pages.
constexpr std::size_t MERGE_GAP_PAGES = 4;

FontError read_failure(std::string why) { return FontError::invalid_truetype_font("file read failed: " + std::move(why)); }

FontError interrupted_read() { return read_failure("interrupted by a signal"); }

// Faults the pages in writable at once, ahead of a read that would take a fault per page; a
// room the allocator reused is resident already, which its last page tells.
void populate_write(std::uint8_t* p, std::size_t n) noexcept {
#if defined(__linux__)
#if defined(MADV_POPULATE_WRITE)
    constexpr int POPULATE_WRITE = MADV_POPULATE_WRITE;
#else
    constexpr int POPULATE_WRITE = 23;  // older headers
#endif
    constexpr std::size_t PAGE = FileBytes::PAGE;
    unsigned char resident = 0;
    const std::size_t whole = (n + PAGE - 1) / PAGE * PAGE;
    if (n > PAGE && ::mincore(p + whole - PAGE, PAGE, &resident) == 0 && (resident & 1) == 0)
        (void)::madvise(p, whole, POPULATE_WRITE);
#endif
}

std::size_t page_count(std::size_t size) { return size / FileBytes::PAGE + (size % FileBytes::PAGE != 0); }

}  // namespace

FileWaits::FileWaits(bool interruptible) noexcept : outer_(t_waits), interruptible_(interruptible) { t_waits = this; }

FileWaits::~FileWaits() { t_waits = outer_; }

bool FileBytes::reads_interrupted() noexcept { return t_waits != nullptr && t_waits->interrupted_; }

template <class F>
Status FileBytes::waiting(F&& read) {
    FileWaits* const waits = t_waits;
    if (waits == nullptr) return read();
    if (waits->interrupted_) return std::unexpected(interrupted_read());
    // The waits' own lock is taken back on every path, an allocation failure's too.
    struct After {
        FileWaits* waits;
        ~After() { waits->after_wait(); }
    };
    waits->before_wait();
    const After after{waits};
    return read();
}

FileBytes::Shared FileBytes::of(std::vector<std::uint8_t> bytes) {
    return viewing(BufferView(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))));
}

namespace {
constinit Lazy<FileBytes::Shared> g_no_file_bytes;  // never destroyed: calls may still run at exit
}  // namespace

const FileBytes::Shared& FileBytes::none() {
    return g_no_file_bytes.get([] { return of({}); });
}

FileBytes::Shared FileBytes::viewing(BufferView bytes) {
    std::shared_ptr<FileBytes> f(new FileBytes());
    f->memory_ = std::move(bytes);
    f->data_ = f->memory_.data();
    f->size_ = f->memory_.size();
    f->complete_.store(true, std::memory_order_release);
    return f;
}

FileBytes::Shared FileBytes::copy_of(std::span<const std::uint8_t> bytes) {
    return of(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Result<FileBytes::Shared> FileBytes::on_demand(int fd, std::uint64_t size) {
    if (size == 0) {
        ::close(fd);
        return of({});
    }
    // Closed here where the object cannot be made, by its destructor once it is.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    std::shared_ptr<FileBytes> f(new FileBytes());
    f->fd_ = std::exchange(closer.fd, -1);
    if (size > SIZE_MAX - PAGE) return std::unexpected(read_failure("file too large"));
    f->size_ = static_cast<std::size_t>(size);
    const std::size_t pages = page_count(f->size_);
    // Reserved, not touched: a fresh room's untouched pages cost nothing (a large one is mapped
    // by the allocator), and a warm process reuses resident memory, which is cheaper than fresh
    // pages. Aligned by hand: the allocator maps every aligned request of a size it mapped
    // before, but serves a plain one from its heap once such a block was freed. A size the
    // caller's limit allowed fails here only if the address space is exhausted: a shortage, no
    // fault of the file.
    f->room_ = static_cast<std::uint8_t*>(std::malloc(pages * PAGE + PAGE));
    if (f->room_ == nullptr) throw std::bad_alloc();
    f->map_ = f->room_ + (PAGE - reinterpret_cast<std::uintptr_t>(f->room_) % PAGE) % PAGE;
    f->data_ = f->map_;
    f->present_ = std::make_unique<std::atomic<std::uint8_t>[]>(pages);
    f->missing_ = pages;
    f->counted_ = open_files.fetch_add(1, std::memory_order_relaxed) < MAX_ON_DEMAND_FILES;
    if (!f->counted_) {
        // Thousands of open fonts must not exhaust the descriptors: read this one whole now.
        open_files.fetch_sub(1, std::memory_order_relaxed);
        GM_TRY_VOID(waiting([&] {
            std::lock_guard lock(f->mutex_);
            return f->read_pages_locked(0, pages - 1);
        }));
    }
    return f;
}

FileBytes::~FileBytes() {
    finish_locked();
    std::free(room_);
}

int FileBytes::on_demand_count() noexcept { return open_files.load(std::memory_order_relaxed); }

bool FileBytes::pages_present(std::size_t first, std::size_t last) const noexcept {
    for (std::size_t p = first; p <= last; ++p)
        if (present_[p].load(std::memory_order_acquire) == 0) return false;
    return true;
}

Status FileBytes::read_pages_locked(std::size_t first, std::size_t last) const {
    for (std::size_t p = first; p <= last;) {
        if (present_[p].load(std::memory_order_relaxed) != 0) {
            ++p;
            continue;
        }
        std::size_t q = p;
        while (q + 1 <= last && present_[q + 1].load(std::memory_order_relaxed) == 0) ++q;
        const std::size_t begin = p * PAGE, end = std::min(size_, (q + 1) * PAGE);
        if (fd_ < 0) return std::unexpected(read_failure("the file is closed"));
        populate_write(map_ + begin, end - begin);
        for (std::size_t at = begin; at < end;) {
            const ssize_t n = ::pread(fd_, map_ + at, end - at, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) {
                if (t_waits == nullptr || !t_waits->interruptible_) continue;
                t_waits->interrupted_ = true;
                return std::unexpected(interrupted_read());
            }
            if (n < 0) return std::unexpected(read_failure(std::strerror(errno)));
            if (n == 0) return std::unexpected(read_failure("the file was cut short"));
            at += static_cast<std::size_t>(n);
        }
        for (std::size_t i = p; i <= q; ++i) present_[i].store(1, std::memory_order_release);
        missing_ -= q - p + 1;
        p = q + 1;
    }
    if (missing_ == 0) finish_locked();
    return {};
}

void FileBytes::finish_locked() const {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (counted_) open_files.fetch_sub(1, std::memory_order_relaxed);
    counted_ = false;
    complete_.store(true, std::memory_order_release);
}

Result<std::span<const std::uint8_t>> FileBytes::complete() const {
    if (!is_complete()) {
        GM_TRY_VOID(waiting([&]() -> Status {
            std::lock_guard lock(mutex_);
            if (is_complete()) return {};
            return read_pages_locked(0, page_count(size_) - 1);
        }));
    }
    return std::span<const std::uint8_t>(data_, size_);
}

Result<std::span<const std::uint8_t>> FileBytes::fetch(std::uint64_t offset, std::uint64_t length) const {
    if (offset > size_ || length > size_ - offset) return std::unexpected(read_failure("range outside the file"));
    const std::span<const std::uint8_t> bytes(data_ + offset, static_cast<std::size_t>(length));
    if (length == 0 || is_complete()) return bytes;
    const std::size_t first = static_cast<std::size_t>(offset) / PAGE;
    const std::size_t last = static_cast<std::size_t>(offset + length - 1) / PAGE;
    if (!pages_present(first, last)) {
        GM_TRY_VOID(waiting([&] {
            std::lock_guard lock(mutex_);
            return read_pages_locked(first, last);
        }));
    }
    return bytes;
}

Result<BufferView> FileBytes::view(std::uint64_t offset, std::uint64_t length) const {
    const auto bytes = GM_TRY(fetch(offset, length));
    return BufferView::owned_by(shared_from_this(), bytes);
}

Status FileBytes::prefetch(std::vector<Range> ranges) const {
    if (is_complete()) return {};
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // first and last page
    for (const Range& r : ranges) {
        if (r.offset >= size_ || r.length == 0) continue;
        const std::uint64_t end = std::min<std::uint64_t>(size_, r.offset + std::min<std::uint64_t>(r.length, size_));
        runs.emplace_back(static_cast<std::size_t>(r.offset) / PAGE, static_cast<std::size_t>(end - 1) / PAGE);
    }
    std::sort(runs.begin(), runs.end());
    return waiting([&]() -> Status {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < runs.size();) {
            auto [first, last] = runs[i];
            for (++i; i < runs.size() && runs[i].first <= last + 1 + MERGE_GAP_PAGES; ++i)
                last = std::max(last, runs[i].second);
            if (is_complete()) break;
            GM_TRY_VOID(read_pages_locked(first, last));
        }
        return {};
    });
}

bool FileBytes::same_bytes(const Shared& a, const Shared& b) noexcept {
    if (!a || !b) return false;
    if (a == b) return true;
    if (!a->is_complete() || !b->is_complete() || a->size_ != b->size_) return false;
    return a->size_ == 0 || std::memcmp(a->data_, b->data_, a->size_) == 0;
}

}  // namespace glyphmill
