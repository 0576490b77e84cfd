// Saving to a path: the replace road and the in-place road, and what decides between them.

#include "image/save_file.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "image/fd.hpp"
#include "random_seed.hpp"

namespace zarvel::image {

namespace {

// Closes the descriptor `fd` holds: 0, or the errno of what the close reports, a write-back error
// or EINTR. A close a signal cut short may have lost such an error, so it fails the save as
// Python's close raises; it has released the descriptor all the same on Linux, so it is never made
// again (the number may already be another file's).
int close_reporting(Fd& fd) { return ::close(fd.release()) == 0 ? 0 : errno; }

// The save's outcome from 0 or an errno.
Status status_of(int code) {
    if (code != 0) return std::unexpected(io_errno(code));
    return {};
}

// A target that is not a regular file (a device, a pipe) is written through the descriptor that
// opened it: replacing it by a regular file would be wrong, and nothing can be reserved on it.
Status write_stream(const Sys& sys, Fd& fd, std::span<const std::uint8_t> bytes) {
    const int code = write_all(sys, fd.get(), bytes);
    return status_of(code != 0 ? code : close_reporting(fd));
}

// Whether a call failed for want of room: blocks, inodes or quota. Met before a byte of the old
// file changed, it sends the save the way `open(path, "wb")` goes, which needs no more room than
// the new content, so the save fails only where that fails.
bool no_room(int code) { return code == ENOSPC || code == EDQUOT; }

// Whether the seals of a file (a memfd; other files have none) refuse what `open(path, "wb")` and
// its write do: emptying a file that has content (F_SEAL_SHRINK), then writing it and making it
// grow (F_SEAL_WRITE, F_SEAL_FUTURE_WRITE, F_SEAL_GROW).
bool sealed(const Sys& sys, int fd, const struct stat& old) {
    const int seals = sys(::fcntl, fd, F_GET_SEALS);
    if (seals < 0) return false;
    return (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE | F_SEAL_GROW)) != 0 ||
           ((seals & F_SEAL_SHRINK) != 0 && old.st_size > 0);
}

// Whether a file of `size` bytes passes the process's file-size limit.
bool within_size_limit(const Sys& sys, std::size_t size) {
    rlimit limit{};
    return sys(::getrlimit, RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || size <= limit.rlim_cur;
}

// The file system's block of the file open in `fd`: the unit its room is held in (1 where it does
// not tell, so nothing is rounded).
off_t block_of(const Sys& sys, int fd) {
    struct statvfs fs {};
    return sys(::fstatvfs, fd, &fs) == 0 && fs.f_frsize > 0 ? static_cast<off_t>(fs.f_frsize) : 1;
}

off_t round_up(off_t at, off_t block) {
    return at % block == 0 || at > std::numeric_limits<off_t>::max() - block ? at : at - at % block + block;
}

// Whether an extent FIEMAP tells in [from, to) of the file open in `fd` is one `wanted` picks, or
// nullopt where the file system keeps no extents to tell (tmpfs, FUSE).
template <class Wanted>
std::optional<bool> any_extent(const Sys& sys, int fd, std::uint64_t from, std::uint64_t to, Wanted wanted) {
    constexpr std::size_t COUNT = 32;
    alignas(fiemap) std::byte query[sizeof(fiemap) + COUNT * sizeof(fiemap_extent)];
    for (auto start = from; start < to;) {
        auto* map = new (query) fiemap{};
        map->fm_start = start;
        map->fm_length = to - start;
        map->fm_extent_count = COUNT;
        if (sys(::ioctl, fd, FS_IOC_FIEMAP, map) != 0) return std::nullopt;
        if (map->fm_mapped_extents == 0) return false;
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(map->fm_mapped_extents, COUNT); ++i) {
            const fiemap_extent& extent = map->fm_extents[i];
            if (wanted(extent)) return true;
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) return false;
            const std::uint64_t next = extent.fe_logical + extent.fe_length;
            if (next <= start) return false;  // no progress: an answer not to be walked on
            start = next;
        }
    }
    return false;
}

// Whether the file open in `fd` (status `st`, held in blocks of `block` bytes) holds room past
// `length` and its end: fallocate's, kept there (FALLOC_FL_KEEP_SIZE), which `open`'s truncation
// drops. FIEMAP tells; where the file system keeps no extents, more blocks than that length takes.
bool room_past(const Sys& sys, int fd, const struct stat& st, off_t length, off_t block) {
    const auto end = static_cast<std::uint64_t>(round_up(std::max(st.st_size, length), block));
    if (const auto past = any_extent(sys, fd, end, std::numeric_limits<std::uint64_t>::max(),
                                     [](const fiemap_extent&) { return true; }))
        return *past;
    return static_cast<std::uint64_t>(st.st_blocks) * 512 > end;
}

// Whether the file open in `fd` (status `st`) holds room nothing was written to: extents FIEMAP
// tells unwritten or past its end, or, where its file system keeps no extents, more blocks than
// the data SEEK_DATA and SEEK_HOLE tell (which tell such room a hole). A reservation over it would
// be told from it by nothing, and giving that back would take the file's own room. Moves the
// offset.
bool holds_unwritten_room(const Sys& sys, int fd, const struct stat& st, off_t block) {
    const auto end = static_cast<std::uint64_t>(round_up(st.st_size, block));
    if (const auto told = any_extent(sys, fd, 0, std::numeric_limits<std::uint64_t>::max(),
                                     [end](const fiemap_extent& extent) {
                                         return (extent.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0 ||
                                                extent.fe_logical + extent.fe_length > end;
                                     }))
        return *told;
    std::uint64_t data = 0;
    for (off_t at = 0; at < st.st_size;) {
        const off_t from = sys(::lseek, fd, at, SEEK_DATA);
        if (from < 0 && errno == ENXIO) break;  // no data after `at`
        const off_t start = from < 0 ? at : from;
        off_t to = from < 0 ? -1 : sys(::lseek, fd, start, SEEK_HOLE);
        if (to <= start || to > st.st_size) to = st.st_size;  // no answer: all data to the end
        data += static_cast<std::uint64_t>(round_up(to, block) - (start - start % block));
        at = to;
    }
    return static_cast<std::uint64_t>(st.st_blocks) * 512 > data;
}

// Whether reserving room in the file open in `fd` would mark it for good as `open` and its write
// never do: XFS flags a file it allocates room to with `fallocate` as preallocated (even with the
// size kept), a flag nothing clears, and then keeps the room its writes take past their end where
// it would give that back at close. A file that has the flag already, or is on another file system,
// is not marked anew; one whose file system cannot be told is taken as marked.
bool reserving_marks(const Sys& sys, int fd) {
    struct statfs fs {};
    if (sys(::fstatfs, fd, &fs) != 0) return true;
    if (fs.f_type != XFS_SUPER_MAGIC) return false;
    fsxattr attributes{};
    return sys(::ioctl, fd, FS_IOC_FSGETXATTR, &attributes) != 0 || (attributes.fsx_xflags & FS_XFLAG_PREALLOC) == 0;
}

// Room a save asked `fallocate` (the size kept) to reserve in a file, [from, to), inside a hole the
// file told that ran to `hole_to` (its next data, or without end).
struct Reserved {
    off_t from;
    off_t to;
    off_t hole_to;
};

// Reserves (`fallocate`, the size kept) the room the file open in `fd` (status `st`, held in
// blocks of `block` bytes) lacks for `length` bytes inside its length: its holes below both
// (SEEK_HOLE, SEEK_DATA). Room it holds is not asked for again: XFS reserves such room anew, and on a full disk
// refuses what a write into it would take. Past its end nothing is reserved: ext4 gives room there
// back only by setting a length, which a save stopped before writing may not set; the writes that
// grow the file find out. A file holding room nothing was written to (`holds_unwritten_room`) has
// none reserved: the save could not tell its own from the file's when giving it back. A file
// system that cannot tell holes has all below the length reserved; one that reserves nothing
// (EOPNOTSUPP) is left so, nothing taken. 0, or the errno; either way the offset, which finding
// holes moves, is put back at the start. `taken` receives every range asked for, a refused one too
// (a call that runs out of room may keep what it allocated before).
int reserve(const Sys& sys, int fd, const struct stat& st, off_t length, off_t block, std::vector<Reserved>& taken) {
    int code = 0;
    const off_t limit = std::min(length, st.st_size);
    if (limit > 0 && !holds_unwritten_room(sys, fd, st, block))
        for (off_t at = 0; at < limit;) {
            off_t hole = sys(::lseek, fd, at, SEEK_HOLE);
            const bool told = hole >= 0;
            if (!told) hole = at;  // no answer
            if (hole >= limit) break;
            const off_t data = sys(::lseek, fd, hole, SEEK_DATA);
            const off_t hole_to = !told                         ? hole
                                  : data > hole                 ? data
                                  : data < 0 && errno == ENXIO ? std::numeric_limits<off_t>::max()
                                                                : hole;
            const off_t end = data > hole ? std::min(data, limit) : limit;  // none after the hole: ENXIO
            taken.push_back({hole, end, hole_to});
            if (sys(::fallocate, fd, FALLOC_FL_KEEP_SIZE, hole, end - hole) != 0) {
                if (errno == EOPNOTSUPP)
                    taken.pop_back();
                else
                    code = errno;
                break;
            }
            at = end;
        }
    return sys(::lseek, fd, off_t{0}, SEEK_SET) == 0 ? code : errno;
}

// Whether a block below `length` of the file open in `fd` is shared with another file (a reflinked
// copy, a snapshot), as FIEMAP tells where the file system keeps extents.
bool shares_blocks(const Sys& sys, int fd, off_t length) {
    return any_extent(sys, fd, 0, static_cast<std::uint64_t>(length), [](const fiemap_extent& extent) {
               return (extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0;
           }).value_or(false);
}

// Whether a write of `length` bytes over the file open in `fd` takes new room rather than its own:
// on btrfs for every file not set to be written in place (`chattr +C`, FS_NOCOW_FL), and anywhere
// over blocks shared with another file.
bool copies_on_write(const Sys& sys, int fd, off_t length) {
    struct statfs fs {};
    int flags = 0;
    if (sys(::fstatfs, fd, &fs) == 0 && fs.f_type == BTRFS_SUPER_MAGIC &&
        (sys(::ioctl, fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL) == 0))
        return true;
    return shares_blocks(sys, fd, length);
}

// Cuts the file open in `fd` to `length` where it is longer; a file system may refuse to set the
// length a file has (fusefat). 0, or the errno.
int cut_to(const Sys& sys, int fd, off_t length) {
    struct stat st {};
    if (sys(::fstat, fd, &st) != 0) return errno;
    return st.st_size <= length || sys(::ftruncate, fd, length) == 0 ? 0 : errno;
}

// Sets the length of the file open in `fd` (held in blocks of `block` bytes) for the `length`
// bytes being written over it from its start, where `open`'s truncation sets it, as the writing
// begins: a longer file is cut to them, and room held past them goes, as that truncation drops it,
// by setting that length (ext4 gives room past the end back only so), reached first by growing the
// file where it is shorter. Otherwise the writes make the length: no length is set beyond the
// file's without cause, so a write a file system fails only at close (a FUSE cached one) leaves
// none over bytes that never reached it. Nothing set here comes from a size read: bytes another
// writer puts past `length` once the rest is being written stay. 0, or the errno.
int set_length_for(const Sys& sys, int fd, off_t length, off_t block) {
    struct stat st {};
    if (sys(::fstat, fd, &st) != 0) return errno;
    if (st.st_size <= length && !room_past(sys, fd, st, length, block)) return 0;
    if (st.st_size < length && sys(::ftruncate, fd, length) != 0) return errno;
    return sys(::ftruncate, fd, length) == 0 ? 0 : errno;
}

// Where a save that wrote `written` bytes over the file open in `fd` from its start fails or is
// stopped by a signal handler, the file is cut to them, whatever a handler says: it holds a prefix
// of the new content, as `open` and its write leave it, never new bytes over the old tail. Where
// none was written, the old content stays whole.
void cut_to_written(int fd, std::size_t written) {
    const Sys always;
    if (written != 0) (void)cut_to(always, fd, static_cast<off_t>(written));
}

// Punches what the file open in `fd` tells as a hole in [from, to) now: room nobody wrote. Bytes
// someone wrote there since (another writer, through its own descriptor or another name) read as
// data and stay. Past the end nothing reads, and all is punched (ext4 punches nothing there).
void punch_holes(const Sys& sys, int fd, off_t from, off_t to) {
    while (from < to) {
        const off_t hole = sys(::lseek, fd, from, SEEK_HOLE);
        if (hole < 0 && errno != ENXIO) return;  // no answer: the room stays
        const off_t at = hole < 0 ? from : hole;  // ENXIO: at or past the end
        if (at >= to) return;
        off_t data = hole < 0 ? -1 : sys(::lseek, fd, at, SEEK_DATA);
        if (data < 0 && hole >= 0 && errno != ENXIO) return;
        const off_t end = data < 0 ? to : std::min(data, to);  // ENXIO: no data after it
        if (end > at) (void)sys(::fallocate, fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, end - at);
        from = std::max(end, at + 1);
    }
}

// Gives back, whatever a signal handler says, the room a failed save that wrote `written` bytes
// over the file open in `fd` (held in blocks of `block` bytes) reserved (`reserved`) and did not
// write, as `open` and its write never hold room they did not write: only the blocks `fallocate`
// was asked for past those bytes, and only where the file tells a hole now (`punch_holes`), so
// another writer's bytes inside or beyond them stay. No length is set: a punch keeps the size.
void give_back_room(int fd, std::size_t written, off_t block, const std::vector<Reserved>& reserved) {
    if (reserved.empty()) return;
    const Sys always;
    // ext4 and XFS tell reserved room whose zeros a read has cached as data, and a page of the cache
    // may span several megabytes: the file's clean cache goes first, so only written bytes read as
    // data (a page being written keeps its place).
    (void)always(
        [](int f) {
            const int code = ::posix_fadvise(f, 0, 0, POSIX_FADV_DONTNEED);  // answers the errno itself
            errno = code;
            return code == 0 ? 0 : -1;
        },
        fd);
    for (const Reserved& r : reserved) {
        const off_t from = round_up(std::max(r.from, static_cast<off_t>(written)), block);
        punch_holes(always, fd, from, std::min(round_up(r.to, block), r.hole_to));
    }
}

// A regular file we may write but not replace, open for writing in `fd` (status `old`). Seals and
// a file-size limit fail the save before the first byte changes, and the room the file lacks for
// the new content inside its length is reserved while the old is whole (`reserve`), except where
// reserving marks the file for good (`reserving_marks`: XFS). As the writing begins, once its first
// block is in, the length is set where `open`'s truncation sets it (`set_length_for`): a longer file
// is cut, room past the new length goes; nothing sets a length after the new bytes are written, nor
// from a size read. Where writing over the file takes new room (`copies_on_write`), keeping the old
// content would need room `open` does not: there it is emptied first, as `open` empties it. Where
// room lacks all the same (the reservation, a write or the cut: XFS reserves room a file holds
// anew, FUSE hides shared blocks, a file system may reserve nothing, a file grows where nothing was
// reserved), the file is emptied and written whole, as `open` writes it, so the save fails only
// where that fails, leaving what it leaves (never new bytes over an old tail). A write or cut that
// fails otherwise (EIO), or a signal handler that raises, once the new bytes have begun to go over
// the old leaves them too, cut to what was written (`cut_to_written`); one that fails or stops
// before its first write changes no length. A save that fails gives back the room it reserved and
// did not write (`give_back_room`).
Status overwrite_in_place(const Sys& sys, Fd& fd, const struct stat& old, std::span<const std::uint8_t> bytes) {
    const auto length = static_cast<off_t>(bytes.size());
    if (sealed(sys, fd.get(), old)) return std::unexpected(io_errno(EPERM));
    if (!within_size_limit(sys, bytes.size())) return std::unexpected(io_errno(EFBIG));
    const off_t block = block_of(sys, fd.get());
    std::vector<Reserved> reserved;
    std::size_t written = 0;
    const auto empty = [&] {
        reserved.clear();  // emptying drops every block
        const int cut = cut_to(sys, fd.get(), 0);
        return cut != 0 ? cut : sys(::lseek, fd.get(), off_t{0}, SEEK_SET) == 0 ? 0 : errno;
    };
    const bool copies = copies_on_write(sys, fd.get(), length);
    int code = copies                            ? empty()
               : reserving_marks(sys, fd.get()) ? 0
                                                 : reserve(sys, fd.get(), old, length, block, reserved);
    // Writes bytes [from, to), `written` then counting those before them too.
    const auto write_from = [&](std::size_t from, std::size_t to) {
        std::size_t more = 0;
        const int result = write_all(sys, fd.get(), bytes.subspan(from, to - from), more);
        written = from + more;
        return result;
    };
    // The length is set once the first block is written: a save that stops or fails before it
    // changes no length, and bytes another writer puts past the new ones while the rest is written
    // stay.
    const std::size_t first = std::min(bytes.size(), static_cast<std::size_t>(block));
    if (code == 0) code = write_from(0, first);
    if (code == 0 && !copies) code = set_length_for(sys, fd.get(), length, block);
    if (code == 0) code = write_from(first, bytes.size());
    if (!copies && no_room(code)) {
        code = empty();
        if (code == 0) code = write_from(0, bytes.size());
    }
    if (code != 0 || sys.stopped()) {
        cut_to_written(fd.get(), written);
        give_back_room(fd.get(), written, block, reserved);
    }
    return status_of(code != 0 ? code : close_reporting(fd));
}

constexpr const char* ACCESS_ACL = "system.posix_acl_access";

// The access ACL of the file open in `fd` as the kernel stores it: empty where it has none (or its
// file system keeps none), nullopt where it cannot be read.
std::optional<std::vector<char>> access_acl(const Sys& sys, int fd) {
    std::vector<char> acl;
    for (;;) {
        const ssize_t size = sys(::fgetxattr, fd, ACCESS_ACL, nullptr, std::size_t{0});
        if (size < 0) {
            if (errno == ENODATA || errno == EOPNOTSUPP) return acl;
            return std::nullopt;
        }
        acl.resize(static_cast<std::size_t>(size));
        const ssize_t n = sys(::fgetxattr, fd, ACCESS_ACL, acl.data(), acl.size());
        if (n >= 0) {
            acl.resize(static_cast<std::size_t>(n));
            return acl;
        }
        if (errno == ENODATA) return std::vector<char>();  // removed since it was measured
        if (errno != ERANGE) return std::nullopt;         // else it grew since it was measured
    }
}

// What decides who may reach a file: its owner, group and bits (in `st`) and its access ACL.
struct Access {
    struct stat st;
    std::vector<char> acl;
};

// The access of the file open in `fd` as it is now, or nullopt where it cannot be read.
std::optional<Access> access_of(const Sys& sys, int fd) {
    Access access{};
    if (sys(::fstat, fd, &access.st) != 0) return std::nullopt;
    std::optional<std::vector<char>> acl = access_acl(sys, fd);
    if (!acl) return std::nullopt;
    access.acl = std::move(*acl);
    return access;
}

bool same_owner_and_bits(const struct stat& a, const struct stat& b) {
    return a.st_uid == b.st_uid && a.st_gid == b.st_gid && (a.st_mode & 07777) == (b.st_mode & 07777);
}

bool same_access(const Access& a, const Access& b) { return same_owner_and_bits(a.st, b.st) && a.acl == b.acl; }

// Whether the file open in `fd` (status `now`) has the owner, group and bits of `want`.
bool has_owner_and_bits(const Sys& sys, int fd, const struct stat& want, struct stat& now) {
    return sys(::fstat, fd, &now) == 0 && same_owner_and_bits(now, want);
}

// Gives the replacement in `fd` the access `want` of the file it replaces: that ACL, or none where
// the folder's default ACL gave it one, its bits, then its owner and group. The ACL and bits are
// set while the process still owns the file, which needs no privilege; giving it away comes last,
// and clears set-ID bits, which only CAP_FOWNER may set again then. False where any of these
// cannot be carried.
bool carry_access(const Sys& sys, int fd, const Access& want) {
    if (want.acl.empty() ? sys(::fremovexattr, fd, ACCESS_ACL) != 0 && errno != ENODATA && errno != EOPNOTSUPP
                         : sys(::fsetxattr, fd, ACCESS_ACL, want.acl.data(), want.acl.size(), 0) != 0)
        return false;
    const mode_t mode = want.st.st_mode & 07777;
    if (sys(::fchmod, fd, mode) != 0) return false;
    struct stat now {};
    if (has_owner_and_bits(sys, fd, want.st, now)) return true;
    if ((now.st_uid != want.st.st_uid || now.st_gid != want.st.st_gid) &&
        sys(::fchown, fd, want.st.st_uid, want.st.st_gid) != 0)
        return false;
    // Set-ID bits a chown cleared, or a set-group-ID bit the kernel refused before the group was set.
    return has_owner_and_bits(sys, fd, want.st, now) ||
           (sys(::fchmod, fd, mode) == 0 && has_owner_and_bits(sys, fd, want.st, now));
}

// A name in a folder held open (O_PATH): everything is done relative to it, so the kernel's walk
// to the folder is not repeated (links are not met again) and only the name's own length counts.
struct Place {
    Fd folder;
    std::string name;
};

// The place `path` names, its folder reached from `at` as an inner component ("folder/."): the
// kernel checks a link in a shared sticky folder (fs.protected_symlinks) only where it ends a
// path, so a link to the folder is followed as `open(path)` follows it. Nullopt with errno.
std::optional<Place> place_of(const Sys& sys, int at, std::string_view path) {
    const std::size_t slash = path.rfind('/');
    std::string folder(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
    folder += '.';
    Place place{Fd(sys(::openat, at, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
                std::string(slash == std::string_view::npos ? path : path.substr(slash + 1))};
    if (place.folder.get() < 0) return std::nullopt;
    return place;
}

// Whether `name` in `folder` names, without following a link, the regular file `st` describes.
bool names(const Sys& sys, int folder, const std::string& name, const struct stat& st) {
    struct stat now {};
    return sys(::fstatat, folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
           now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

bool names(const Sys& sys, const Place& place, const struct stat& st) {
    return names(sys, place.folder.get(), place.name, st);
}

// Removes `name` from `folder` while it names the file `st` describes, each call made again
// whatever a signal handler says: a removal given up would leave the name.
void remove_while_named(int folder, const std::string& name, const struct stat& st) {
    const Sys always;
    if (names(always, folder, name, st)) (void)always(::unlinkat, folder, name.c_str(), 0);
}

// The text of the link `name` in `at` (the descriptor's own path for "/proc/self/fd/N"), or
// nullopt where it has none that fits a path.
std::optional<std::string> link_text(const Sys& sys, int at, const char* name) {
    std::string text(PATH_MAX, '\0');
    const ssize_t n = sys(::readlinkat, at, name, text.data(), text.size());
    if (n <= 0 || static_cast<std::size_t>(n) == text.size()) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// The place a candidate text names, believed only where it names the file `st` describes.
std::optional<Place> verified(const Sys& sys, int at, const std::optional<std::string>& text,
                              const struct stat& st) {
    if (!text) return std::nullopt;
    std::optional<Place> place = place_of(sys, at, *text);
    if (!place || !names(sys, *place, st)) return std::nullopt;
    return place;
}

// A name of the regular file open in `fd` (status `st`) in the folder the kernel reached when it
// opened it: the name asked for where that is the file itself; else the path the kernel gives for
// the descriptor, which is only text (a removed file's ends in " (deleted)", a memfd's names no
// folder, a path beyond PATH_MAX is not given); else the text of the link asked for, read in its
// folder. A text is believed only where its folder holds this very file under that name.
std::optional<Place> name_of(const Sys& sys, int fd, const struct stat& st, std::optional<Place>& requested) {
    if (requested && names(sys, *requested, st)) return std::move(requested);
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (auto place = verified(sys, AT_FDCWD, link_text(sys, AT_FDCWD, self), st)) return place;
    if (!requested) return std::nullopt;
    const int folder = requested->folder.get();
    return verified(sys, folder, link_text(sys, folder, requested->name.c_str()), st);
}

// Whether the file or folder open in `fd` is append-only (`chattr +a`): such a file is never
// truncated nor written over, and a name in such a folder never taken back. Nullopt where its file
// system does not tell (FUSE, a network one): a folder is then taken to be one, a file not.
std::optional<bool> append_only(const Sys& sys, int fd) {
    struct statx sx {};
    if (sys(::statx, fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0u, &sx) != 0 ||
        (sx.stx_attributes_mask & STATX_ATTR_APPEND) == 0)
        return std::nullopt;
    return (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
}

bool names_may_stay(const Sys& sys, int folder);  // with the rules for new files, below

// The new content on its way to its name: without a name (O_TMPFILE) where the file system makes
// such files and the process may link them, so nothing of it is left if the process dies, and
// linked to its name once whole; else under a random name beside it. A named one is removed
// unless it was published.
class Temporary {
public:
    Temporary(const Sys& sys, int folder) noexcept : sys_(sys), folder_(folder) {}
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        if (name_.empty()) return;
        // The name is only acted on while it is this file's. A file given away is taken back
        // through its descriptor first: its new owner could put another file under the name, and
        // in a sticky folder only the file's owner or the folder's may remove it. Every call is
        // made again whatever a signal handler says: a removal given up would leave the name.
        const Sys always;
        struct stat st {};
        if (always(::fstat, fd_.get(), &st) != 0) return;
        if (st.st_uid != ::geteuid() && always(::fchown, fd_.get(), ::geteuid(), static_cast<gid_t>(-1)) != 0) {
            // not taken back: the name can still go where the folder is not sticky
        }
        remove_while_named(folder_, name_, st);
    }

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

    // Whether a name made in the folder might never be taken back (`names_may_stay`), decided once
    // for the save: asked again, a file system could answer otherwise.
    bool names_may_stay() {
        if (!names_may_stay_) names_may_stay_ = image::names_may_stay(sys_, folder_);
        return *names_may_stay_;
    }

    // Makes the file, of `mode` less the umask as a plain create would: 0, or the errno.
    int create(mode_t mode) {
        fd_ = Fd(sys_(::openat, folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
        if (fd_.get() >= 0) {
            // Linked through /proc, which needs no privilege, or else by its descriptor, which
            // kernels before 6.10 allow only with CAP_DAC_READ_SEARCH: asked with the name ".",
            // which the kernel refuses (EEXIST) only once it has allowed the descriptor.
            by_proc_ = sys_(::faccessat, AT_FDCWD, self().c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
            if (by_proc_ || (sys_(::linkat, fd_.get(), "", folder_, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST))
                return 0;
            fd_ = Fd(-1);
        } else if (errno != EOPNOTSUPP && errno != EISDIR) {
            // A folder removed since it was reached takes no new name: `open` says ENOENT, where
            // the file system may refuse an unnamed file otherwise (ext4: EPERM).
            const int code = errno;
            struct stat st {};
            return sys_(::fstat, folder_, &st) == 0 && st.st_nlink == 0 ? ENOENT : code;
        }
        if (names_may_stay()) return EPERM;  // none is made: the refusal its removal would meet
        return with_random_name([&] {
            fd_ = Fd(sys_(::openat, folder_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
            return fd_.get();
        });
    }

    // Gives the whole file the name `name` in the folder: 0, or the errno, with the file still a
    // temporary. A new name (`over` false) is taken only while it is free, since it was judged as
    // one: EEXIST where another process made it meanwhile. Over a file, an unnamed one is linked
    // under a random name renamed over it; EEXIST where the name is taken in a folder that may be
    // append-only, where no name could go again. A duplicate of the descriptor is closed first: a
    // close reports a write-back error (a network or FUSE file system), and one a signal cut short
    // may have lost it, so either keeps the file from the name; the descriptor stays for taking the
    // file back, and `close` closes it once the file has the name.
    int publish(const std::string& name, bool over) {
        Fd copy(sys_(::dup, fd_.get()));
        if (copy.get() < 0) return errno;
        if (const int code = close_reporting(copy); code != 0) return code;
        if (name_.empty()) {
            if (link(name.c_str()) == 0) return 0;
            if (errno != EEXIST || !over || append_only(sys_, folder_).value_or(true)) return errno;
            if (const int code = with_random_name([&] { return link(name_.c_str()); }); code != 0) return code;
        }
        if (rename_to(name, over) != 0) return errno;
        name_.clear();
        return 0;
    }

    // Closes the file once published: 0, or what the close reports, as `open`'s close would.
    int close() { return close_reporting(fd_); }

private:
    [[nodiscard]] std::string self() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

    // Gives the unnamed file the name `name` in the folder: 0, or -1 with errno.
    int link(const char* name) const {
        return by_proc_ ? sys_(::linkat, AT_FDCWD, self().c_str(), folder_, name, AT_SYMLINK_FOLLOW)
                        : sys_(::linkat, fd_.get(), "", folder_, name, AT_EMPTY_PATH);
    }

    // Renames the named file to `name`: over a file there, or else only where the name is free, as
    // far as its file system can tell (one that knows no such rename, EINVAL, or a kernel or filter
    // without the call, ENOSYS, renames as over one). 0, or -1 with errno.
    int rename_to(const std::string& name, bool over) const {
        if (!over) {
            const int r = sys_(::renameat2, folder_, name_.c_str(), folder_, name.c_str(), RENAME_NOREPLACE);
            if (r == 0 || (errno != EINVAL && errno != ENOSYS)) return r;
        }
        return sys_(::renameat, folder_, name_.c_str(), folder_, name.c_str());
    }

    // Tries `make` (-1 with errno on failure) with random names no other process uses until one
    // is free: 0 with name_ set, or the errno. Asked only where the name can be taken back: an
    // unnamed file is given one once it has its owner, which may remove it (`publishable`).
    template <class F>
    int with_random_name(F make) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            char name[32];
            const std::uint64_t r = random_seed();
            std::snprintf(name, sizeof name, ".zv%08x%08x.tmp", static_cast<unsigned>(r >> 32),
                          static_cast<unsigned>(r));
            name_ = name;
            if (make() >= 0) return 0;
            const int code = errno;
            name_.clear();
            if (code != EEXIST) return code;
        }
        return EEXIST;
    }

    const Sys& sys_;
    int folder_;
    Fd fd_{-1};
    bool by_proc_ = false;
    std::string name_;                    // empty while it has none
    std::optional<bool> names_may_stay_;  // not asked yet
};

Status open_in_place(const Sys& sys, int at, const char* path, std::span<const std::uint8_t> bytes);

// A name that is not there yet gets the new file whole, so no reader sees it partial. It is
// created 0666 and the kernel applies the umask, as a plain create would. Where no unnamed file can
// be made or linked and a temporary name might stay for ever (`names_may_stay`), or the temporary
// cannot be made, filled or named for want of room, the name is created and written as `open`
// does, after the checks that may refuse the save without leaving anything: a reader may see it
// partial, and a failure past them leaves it, as `open` leaves it. A name another process makes
// meanwhile, found taken (EEXIST) by the direct create or by the link or rename that gives the
// temporary its name, is opened and written as `open` opens and writes it, the temporary gone:
// whether to replace was judged for a new name, not for that file (another user's, in a sticky
// folder, which only `open`'s rules may let the process write).
Status write_new_file(const Sys& sys, const Place& place, std::span<const std::uint8_t> bytes) {
    int code = 0;
    bool made = false;
    bool direct = false;
    {
        Temporary temp(sys, place.folder.get());
        code = temp.create(0666);
        made = code == 0;
        if (made) code = write_all(sys, temp.fd(), bytes);
        if (made && code == 0) code = temp.publish(place.name, false);
        if (made && code == 0) return status_of(temp.close());  // the name is the file's now
        direct = no_room(code) || (!made && code == EPERM && temp.names_may_stay());
    }  // a temporary that was not published goes first
    // The name another process made can be a pipe, whose open waits for a reader: a signal that
    // came meanwhile is acted on first.
    const auto as_open = [&]() -> Status {
        if (!sys.go_on()) return std::unexpected(io_errno(EINTR));
        return open_in_place(sys, place.folder.get(), place.name.c_str(), bytes);
    };
    if (made && code == EEXIST) return as_open();
    if (!direct) return std::unexpected(io_errno(code));
    if (!within_size_limit(sys, bytes.size())) return std::unexpected(io_errno(EFBIG));
    Fd fd(sys(::openat, place.folder.get(), place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        if (errno == EEXIST) return as_open();
        return std::unexpected(io_errno(errno));
    }
    struct stat st {};
    if (sys(::fstat, fd.get(), &st) != 0) return std::unexpected(io_errno(errno));
    return overwrite_in_place(sys, fd, st, bytes);
}

// Refusals after which a file we may write is written in place instead of replaced: a folder we
// may not create in (an idmapped mount that does not map the process's own ids: EOVERFLOW), a
// replacement that cannot be made, filled or published for want of room (`no_room`), and, where
// `publishable` foresaw them wrongly, a replacement that cannot take who may reach the file
// (EPERM), a file mounted over another, another user's file in a sticky folder.
bool refused(int code) {
    return code == EACCES || code == EPERM || code == EROFS || code == EBUSY || code == EOVERFLOW || no_room(code);
}

// The start of the small file at `path` (a /proc entry), or "" where it cannot be read.
std::string start_of(const Sys& sys, const char* path) {
    Fd fd(sys(::open, path, O_RDONLY | O_CLOEXEC));
    char text[256];
    const ssize_t n = fd.get() < 0 ? -1 : sys(::read, fd.get(), text, sizeof text);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// Whether the process's user namespace maps every id to itself, as the initial one does: its map
// at `path` is the one line "0 0 4294967295".
bool maps_every_id(const Sys& sys, const char* path) {
    const std::string map = start_of(sys, path);
    unsigned long long inside = 1, outside = 1, count = 0;
    int end = -1;
    return std::sscanf(map.c_str(), "%llu %llu %llu %n", &inside, &outside, &count, &end) == 3 && end >= 0 &&
           static_cast<std::size_t>(end) == map.size() && inside == 0 && outside == 0 && count == 4294967295ULL;
}

// The overflow id in the file at `path`, which stands for every id the namespace does not map.
std::uint64_t overflow_id(const Sys& sys, const char* path) {
    unsigned long long id = 65534;
    std::sscanf(start_of(sys, path).c_str(), "%llu", &id);
    return id;
}

// What the kernel lets the process do to files it does not own: its identity, its groups and the
// capabilities that give a file away (CAP_CHOWN), set bits on another's file or pass a sticky
// folder's rule (CAP_FOWNER), and keep a set-group-ID bit outside its groups (CAP_FSETID); and
// which of the ids it reads are the ids the file system stores. A user namespace shows an id it
// does not map as the overflow id, which can be an id it maps too, and in an ACL as -1, so outside
// a namespace that maps every id the overflow id tells nothing (nor anything where /proc is hidden).
struct Credentials {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    std::vector<gid_t> groups;
    std::uint32_t capabilities = 0;
    std::optional<std::uint64_t> hidden_uid, hidden_gid;  // the overflow ids, where they hide others

    explicit Credentials(const Sys& sys) {
        if (const int n = sys(::getgroups, 0, nullptr); n > 0) {
            groups.resize(static_cast<std::size_t>(n));
            groups.resize(static_cast<std::size_t>(std::max(sys(::getgroups, n, groups.data()), 0)));
        }
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        if (sys(::syscall, SYS_capget, &header, data) == 0) capabilities = data[0].effective;
        if (!maps_every_id(sys, "/proc/self/uid_map")) hidden_uid = overflow_id(sys, "/proc/sys/kernel/overflowuid");
        if (!maps_every_id(sys, "/proc/self/gid_map")) hidden_gid = overflow_id(sys, "/proc/sys/kernel/overflowgid");
    }
    [[nodiscard]] bool can(int capability) const { return (capabilities >> capability) & 1; }
    [[nodiscard]] bool in_group(gid_t g) const {
        return g == gid || std::find(groups.begin(), groups.end(), g) != groups.end();
    }
    [[nodiscard]] bool knows_user(std::uint32_t id) const { return id != UINT32_MAX && hidden_uid != id; }
    [[nodiscard]] bool knows_group(std::uint32_t id) const { return id != UINT32_MAX && hidden_gid != id; }
    // Whether the process knows every user and group an access ACL names (the kernel's form: a
    // version, then a little-endian tag, permissions and id per entry).
    [[nodiscard]] bool knows_ids_of(const std::vector<char>& acl) const {
        constexpr unsigned NAMED_USER = 0x02, NAMED_GROUP = 0x08;
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(acl[i])); };
        for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
            const std::uint32_t tag = byte(at) | byte(at + 1) << 8;
            const std::uint32_t id = byte(at + 4) | byte(at + 5) << 8 | byte(at + 6) << 16 | byte(at + 7) << 24;
            if ((tag == NAMED_USER && !knows_user(id)) || (tag == NAMED_GROUP && !knows_group(id))) return false;
        }
        return true;
    }
};

// The mount a descriptor's file lies on, or 0 where the kernel does not tell.
std::uint64_t mount_of(const Sys& sys, int fd) {
    struct statx sx {};
    if (sys(::statx, fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0 ||
        (sx.stx_mask & STATX_MNT_ID) == 0)
        return 0;
    return sx.stx_mnt_id;
}

// The owner and group a new file is made with.
struct Ids {
    uid_t uid;
    gid_t gid;
};

// The ids a new file in the folder open in `folder` (status `st`) can be made with, by its file
// system's rule where that is known: the process's uid, and a set-group-ID folder's group or else
// the process's. A `grpid` (`bsdgroups`) mount of ext2, ext3, ext4 or xfs gives the folder's group
// too, and the process cannot tell such a mount (the option can be the file system's own default),
// so there both are named. None where the file system has rules of its own (network, FUSE, an
// overlay over any of these): only the new file tells.
std::vector<Ids> new_file_ids(const Sys& sys, int folder, const struct stat& st, const Credentials& me) {
    struct statfs fs {};
    if (sys(::fstatfs, folder, &fs) != 0) return {};
    const bool set_group = (st.st_mode & S_ISGID) != 0;
    switch (fs.f_type) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case BTRFS_SUPER_MAGIC:
        return {{me.uid, set_group ? st.st_gid : me.gid}};
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
        if (set_group || st.st_gid == me.gid) return {{me.uid, st.st_gid}};
        return {{me.uid, me.gid}, {me.uid, st.st_gid}};
    default:
        return {};
    }
}

// Whether a temporary name made in `folder` might never be taken back: any in an append-only one,
// or one whose file system does not tell (FUSE); in a sticky one, where another's file is removed
// only by the folder's owner or with CAP_FOWNER, a new file whose owner is its file system's to
// choose (`new_file_ids` foresees none).
bool names_may_stay(const Sys& sys, int folder) {
    struct stat st {};
    if (append_only(sys, folder).value_or(true) || sys(::fstat, folder, &st) != 0) return true;
    if ((st.st_mode & S_ISVTX) == 0) return false;
    const Credentials me(sys);
    if ((st.st_uid == me.uid && me.knows_user(st.st_uid)) || me.can(CAP_FOWNER)) return false;
    return new_file_ids(sys, folder, st, me).empty();
}

// Whether a new file made with `made` can be given the owner and group of `old`: that takes ids
// the process can see (a file made with one cannot be given away), a file of its own unless it
// has CAP_FOWNER (the ACL and bits are set first, by the owner), and CAP_CHOWN to give it to
// another user, or to a group that is not one of its owner's.
bool can_take_owner(const Credentials& me, Ids made, const struct stat& old) {
    if (!me.knows_user(made.uid) || !me.knows_group(made.gid)) return false;
    if (made.uid != me.uid && !me.can(CAP_FOWNER)) return false;
    if (me.can(CAP_CHOWN)) return true;
    return made.uid == old.st_uid && (made.gid == old.st_gid || (made.uid == me.uid && me.in_group(old.st_gid)));
}

// Whether a replacement of the file open in `target` (access `old`) can take its owner, group,
// set-ID bits and ACL and then be renamed over it at `place`, judged before anything is written:
// learning it afterwards costs room for a second copy, and a replacement given away in another's
// sticky folder could no longer be removed. Asked before the replacement is made, with the ids
// its file system's rule gives a new file where that rule is known, and again with the ids of the
// replacement open in `made` once it is made.
bool publishable(const Sys& sys, int target, const Access& old, const Place& place, int made = -1) {
    struct stat folder {};
    if (sys(::fstat, place.folder.get(), &folder) != 0 || append_only(sys, place.folder.get()).value_or(true))
        return false;
    const std::uint64_t mount = mount_of(sys, target);
    if (mount != 0 && mount != mount_of(sys, place.folder.get())) return false;  // a file mounted over the name
    const Credentials me(sys);
    // An id the process cannot see can be neither compared nor given: the file is written in place.
    if (!me.knows_user(old.st.st_uid) || !me.knows_group(old.st.st_gid) || !me.knows_ids_of(old.acl)) return false;
    std::vector<Ids> ways;
    if (made < 0) {
        ways = new_file_ids(sys, place.folder.get(), folder, me);
    } else {
        struct stat st {};
        if (sys(::fstat, made, &st) != 0) return false;
        ways = {{st.st_uid, st.st_gid}};
    }
    if (!ways.empty() &&
        std::none_of(ways.begin(), ways.end(), [&](Ids ids) { return can_take_owner(me, ids, old.st); }))
        return false;
    const bool own = old.st.st_uid == me.uid;
    if ((old.st.st_mode & (S_ISUID | S_ISGID)) != 0 && !own && !me.can(CAP_FOWNER)) return false;
    if ((old.st.st_mode & S_ISGID) != 0 && !me.in_group(old.st.st_gid) && !me.can(CAP_FSETID)) return false;
    const bool own_folder = folder.st_uid == me.uid && me.knows_user(folder.st_uid);
    return (folder.st_mode & S_ISVTX) == 0 || own || own_folder || me.can(CAP_FOWNER);
}

// Gives the replacement in `fd` the access of the file open in `target` (first read as `want`, left
// as what was carried), where it has not that access already, read again after each carry until
// the two agree, so a chmod, chown or ACL change made while the save ran is kept rather than
// undone. False where that access cannot be carried or published, or keeps changing.
bool carry_current_access(const Sys& sys, int target, int fd, Access& want, const Place& place) {
    for (int round = 0; round < 8; ++round) {
        const std::optional<Access> has = access_of(sys, fd);
        if (!has || (!same_access(*has, want) && !carry_access(sys, fd, want))) return false;
        std::optional<Access> now = access_of(sys, target);
        if (!now) return false;
        if (same_access(*now, want)) return true;
        want = std::move(*now);
        if (!publishable(sys, target, want, place, fd)) return false;
    }
    return false;
}

// Replaces the regular file open in `target` by a new one, which stays private until it has the
// file's access ACL, bits, owner and group as they are then, published over `place`: true once
// done, false where the file is to be written in place instead. That is known from the start where
// it has no name or the new one could not take all of these and be published there; else once the
// temporary has gone, where carrying or publishing is refused all the same. Once it has replaced
// the file, only its close can fail the save, as `open`'s close would.
Result<bool> replace_file(const Sys& sys, int target, const std::optional<Place>& place,
                          std::span<const std::uint8_t> bytes) {
    std::optional<Access> access = access_of(sys, target);
    if (!place || !access || !publishable(sys, target, *access, *place)) return false;
    int code = 0;
    {
        Temporary temp(sys, place->folder.get());
        code = temp.create(0600);
        // Its file system chose its owner and group (a `grpid` mount gives the folder's group, a
        // network or FUSE one its own) and may ignore or refuse a carry (a FUSE one): all that can
        // be carried is settled while it is empty, and where anything cannot, it goes unwritten.
        if (code == 0 && !(publishable(sys, target, *access, *place, temp.fd()) &&
                           carry_current_access(sys, target, temp.fd(), *access, *place)))
            code = EPERM;
        if (code == 0) code = write_all(sys, temp.fd(), bytes);
        if (code == 0) {
            // A write clears set-ID bits where the process lacks CAP_FSETID, and the file's access
            // may have changed meanwhile: agreement is checked again.
            code = carry_current_access(sys, target, temp.fd(), *access, *place) ? temp.publish(place->name, true)
                                                                                  : EPERM;
        }
        if (code == 0) {
            if (const int closing = temp.close(); closing != 0) return std::unexpected(io_errno(closing));
            return true;
        }
    }  // a temporary that was not published goes before the file is written in place
    if (refused(code) || code == EEXIST) return false;  // EEXIST: a folder turned append-only
    return std::unexpected(io_errno(code));
}

// On an overlay, any open for writing but a truncating one copies a lower layer's file up whole.
// There a regular file is opened for reading only, with `open`'s other flags (O_CREAT keeps a
// shared sticky folder's fs.protected_regular), where the process's effective ids may write it
// (which refuses an immutable file and a read-only mount too) and it is not append-only, so the
// road is chosen without a copy; that a file is being run, which `open` refuses (ETXTBSY), cannot be
// told so. Else -1: the file is opened as elsewhere, and a refusal is `open`'s own.
Fd readable_on_overlay(const Sys& sys, const std::string& path) {
    struct stat st {};
    struct statfs fs {};
    if (sys(::stat, path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || sys(::statfs, path.c_str(), &fs) != 0 ||
        fs.f_type != OVERLAYFS_SUPER_MAGIC)
        return Fd(-1);
    // Not blocking, should a pipe have taken the name since.
    Fd fd(sys(::open, path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
    if (fd.get() < 0 || sys(::fstat, fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        sys(::faccessat, fd.get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH) != 0 ||
        append_only(sys, fd.get()).value_or(false))
        return Fd(-1);
    return fd;
}

// The in-place road for a file not yet open for writing, `path` from `at`: opened as
// `open(path, "wb")` opens it, emptied (an overlay copies up none of a lower layer's content then)
// once a length above the file-size limit has failed the save.
Status open_in_place(const Sys& sys, int at, const char* path, std::span<const std::uint8_t> bytes) {
    if (!within_size_limit(sys, bytes.size())) return std::unexpected(io_errno(EFBIG));
    Fd fd(sys(::openat, at, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    struct stat st {};
    if (fd.get() < 0 || sys(::fstat, fd.get(), &st) != 0) return std::unexpected(io_errno(errno));
    if (!S_ISREG(st.st_mode)) return write_stream(sys, fd, bytes);
    return overwrite_in_place(sys, fd, st, bytes);
}

// Whether `path` reaches, as `open` follows it, a regular file on a read-only mount. Nothing is
// opened for reading or writing; errno is kept.
bool regular_on_read_only_mount(const Sys& sys, const std::string& path) {
    const int code = errno;
    Fd fd(sys(::open, path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    struct statvfs fs {};
    const bool read_only = fd.get() >= 0 && sys(::fstat, fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                           sys(::fstatvfs, fd.get(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
    errno = code;
    return read_only;
}

// The file a failed save made at the end of a link to nothing, still open in `fd` (not closed: a
// closed one, even by a close cut short, holds what `open`, its write and its close leave), goes
// again where `place`, or else a name found now, still names it; each call made whatever a signal
// handler says, as the handler may be what failed the save.
void remove_made(int fd, const Place* place, std::optional<Place>& requested) {
    const Sys always;
    struct stat st {};
    if (always(::fstat, fd, &st) != 0) return;
    std::optional<Place> found;
    if (place == nullptr && (found = name_of(always, fd, st, requested))) place = &*found;
    if (place != nullptr) remove_while_named(place->folder.get(), place->name, st);
}

Status write_file(const Sys& sys, const std::string& path, std::span<const std::uint8_t> bytes) {
    // The folder is reached by the kernel's walk once; a name missing from it is created whole.
    // Any other target is opened as a plain `open(path, "wb")` opens it, without truncating: the
    // kernel follows a link at the end only where it may (its budget of links, mounts refusing
    // links, another user's link in a shared sticky folder), creates the file a link to nothing
    // names, and refuses what that open refuses (a read-only file of one's own); a regular file on
    // an overlay is opened for reading where that open would succeed (`readable_on_overlay`). The
    // walks below start at the folder, so a path too long for `open` is refused first, as `open`
    // refuses it.
    if (path.size() >= PATH_MAX) return std::unexpected(io_errno(ENAMETOOLONG));
    const std::size_t slash = path.rfind('/');
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    std::optional<Place> requested;
    bool to_nothing = false;
    if (!name.empty() && name != "." && name != "..") {
        requested = place_of(sys, AT_FDCWD, path);
        if (!requested) return std::unexpected(io_errno(errno));
        const int folder = requested->folder.get();
        struct stat st {};
        if (sys(::fstatat, folder, requested->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return std::unexpected(io_errno(errno));
            return write_new_file(sys, *requested, bytes);
        }
        to_nothing = S_ISLNK(st.st_mode) && sys(::fstatat, folder, requested->name.c_str(), &st, 0) != 0 &&
                     errno == ENOENT;
    }
    // Opening a pipe waits for its reader, so a signal that came while the image was encoded is
    // acted on first.
    if (!sys.go_on()) return std::unexpected(io_errno(EINTR));
    Fd target = readable_on_overlay(sys, path);
    const bool for_writing = target.get() < 0;
    if (for_writing) target = Fd(sys(::open, path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
    if (target.get() < 0 && errno != EROFS && regular_on_read_only_mount(sys, path)) {
        // The kernel refuses to truncate there (EROFS) before it checks permission, so `open`'s own
        // refusal is asked for: a truncating open is refused on a read-only mount (on one made
        // writable meanwhile, it truncates the file as `open` does).
        target = Fd(sys(::open, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    }
    if (target.get() < 0) return std::unexpected(io_errno(errno));
    struct stat st {};
    std::optional<Place> place;
    const auto write_target = [&]() -> Status {
        if (sys(::fstat, target.get(), &st) != 0) return std::unexpected(io_errno(errno));
        if (!S_ISREG(st.st_mode)) return write_stream(sys, target, bytes);
        place = name_of(sys, target.get(), st, requested);
        const Result<bool> replaced = replace_file(sys, target.get(), place, bytes);
        if (!replaced) return std::unexpected(replaced.error());
        if (*replaced) return {};
        return for_writing ? overwrite_in_place(sys, target, st, bytes)
                           : open_in_place(sys, AT_FDCWD, path.c_str(), bytes);
    };
    const Status done = write_target();
    // A file this save created (the end of a link to nothing) goes again with a save failed before
    // its close.
    if (!done && to_nothing && st.st_size == 0 && target.get() >= 0)
        remove_made(target.get(), place ? &*place : nullptr, requested);
    return done;
}

}  // namespace

Status write_file_replacing(const std::string& path, std::span<const std::uint8_t> bytes, SignalCheck on_signal) {
    const Sys sys(on_signal);
    Status done = write_file(sys, path, bytes);
    // A signal handler that raised ended the save there, whatever the calls after it answered.
    if (sys.stopped()) return std::unexpected(io_errno(EINTR));
    return done;
}

}  // namespace zarvel::image
