#pragma once
// `_core::PyImage`: the Python object of class `Image`.

#include <optional>
#include <string>
#include <utility>

#include "binding/binding.hpp"
#include "image/image.hpp"
#include "result.hpp"

namespace zarvel::_core {

// The image and its borrow flag as every native object holds them, then the `bytes` getexif()
// last made and the block they copy, which that keeps alive: a call that finds the same block
// gives them again, so an opened file's block (a TIFF's is the whole file) is copied once.
struct PyImage : binding::NativeObject<image::Image> {
    image::SharedBytes exif_block;
    PyObject* exif_bytes;  // owned; null until the first block
};

// The process-wide `Image` type, made on first use; null with the error set on failure.
[[nodiscard]] PyObject* image_type() noexcept;

[[nodiscard]] inline PyImage* as_image(PyObject* o) noexcept {
    return static_cast<PyImage*>(binding::native<image::Image>(o));
}

// A new object of class `Image` (never a subclass) holding `image`.
[[nodiscard]] PyObject* wrap_image(image::Image image);

// The image of a library call wrapped as by wrap_image, or null with its error raised.
[[nodiscard]] PyObject* image_result(Result<image::Image> r);

// Runs a library call with the interpreter lock released and wraps its image.
template <class F>
PyObject* released(F&& call) {
    Result<image::Image> r = binding::without_gil(std::forward<F>(call));
    return image_result(std::move(r));
}

// The size or mode of an image, for a caller holding the interpreter lock. Reading them from a
// pending image may evaluate it, or wait on a cell another thread is filling: that is done with
// the lock released, and an image that holds the answer is read at once.
inline Result<image::Size> size_of(const image::Image& im) {
    if (im.size_at_hand()) return im.size();
    return binding::without_gil([&] { return im.size(); });
}

inline Result<std::string> mode_of(const image::Image& im) {
    if (im.mode_at_hand()) return im.mode();
    return binding::without_gil([&] { return im.mode(); });
}

// Runs `body(image)` under a shared, or an exclusive, borrow of the receiver.
template <class F>
PyObject* with_shared(PyObject* self, F&& body) {
    binding::Borrow b = binding::Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    return body(as_image(self)->value);
}

template <class F>
PyObject* with_exclusive(PyObject* self, F&& body) {
    binding::Borrow b = binding::Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    return body(as_image(self)->value);
}

// Runs `change(copy)` on a copy of the receiver's image `held` (or of the drawing context that
// holds one; the caller holds its exclusive borrow) with the interpreter lock released, and on
// success puts the copy in its place once the lock is back; a failure leaves the image as it was.
// A fork is made by a thread that holds the lock, so it never comes while an image is half
// changed: a child, which may read the image once the borrow of a thread that did not come along
// counts as given back, finds it as it was or as changed. Every change of a held image made
// without the lock goes so, but for `Image::load_in_place`, which holds forks off instead.
template <class T, class F>
Status change_released(T& held, F&& change) {
    T work = held;
    Status s = binding::without_gil([&] { return std::forward<F>(change)(work); });
    if (s) held = std::move(work);
    return s;
}

// For a call about to read (and so evaluate) the receiver: where its pending records only write
// into pixels it alone holds, they are written there now, with the lock released, and it becomes
// the concrete image load() leaves (`Image::load_in_place`, which no fork splits). Only where no
// borrow of it is held; anything else is left to the read. `settle_held_writes` is the same for
// an image (or a drawing context's) whose exclusive borrow the caller holds.
template <class Held>
Status settle_held_writes(Held& im) {
    // Told keeping the lock, so no other thread meets the borrow unless the writes are made.
    if (!im.may_load_in_place()) return {};
    Result<bool> r = binding::without_gil([&] { return im.load_in_place(); });
    if (!r) return std::unexpected(std::move(r).error());
    return {};
}

inline Status settle_writes(PyObject* self) {
    binding::Borrow b = binding::Borrow::try_exclusive(as_image(self)->flag);
    return b ? settle_held_writes(as_image(self)->value) : Status{};
}

// As settle_writes, for a call that evaluates nothing itself (copy()): only where the writes read
// no image that is not made yet, so that the call costs what the writes touch.
inline Status settle_writes_alone(PyObject* self) {
    binding::Borrow b = binding::Borrow::try_exclusive(as_image(self)->flag);
    return b && as_image(self)->value.may_load_in_place_alone() ? settle_held_writes(as_image(self)->value)
                                                                : Status{};
}

// What load() does to a held image (the caller holds its exclusive borrow): its pending writes
// written where they lie where `Image::load_in_place` may, else the concrete image built aside
// with the lock released and put in place once the lock is back; a failure leaves it as it was.
inline Status load_held(image::Image& held) {
    if (held.loaded() || held.paletted()) return {};
    auto r = binding::without_gil([&]() -> Result<std::optional<image::Image>> {
        if (ZV_TRY(held.load_in_place())) return std::nullopt;
        return held.load_aside();
    });
    if (!r) return std::unexpected(std::move(r).error());
    if (*r) held = std::move(**r);
    return {};
}

// For a change made in place that first evaluates a pending image (a write into its pixels): a
// concrete image is changed at once, keeping the lock, so writes pixel by pixel never give it up.
// A pending one is made concrete aside with the lock released, its pixels leaving its own result
// where only it holds them (it stays whole, as `change_released` keeps it), changed there and put
// in its place once the lock is back: one image, where a copy of the result would make two.
template <class F>
Status change_in_place(image::Image& held, F&& change) {
    if (held.loaded() || held.paletted()) return std::forward<F>(change)(held);
    image::Image work;
    Status s = binding::without_gil([&]() -> Status {
        Result<image::Image> loaded = held.load_aside_for_writing();
        if (!loaded) return std::unexpected(std::move(loaded).error());
        work = *std::move(loaded);
        return std::forward<F>(change)(work);
    });
    if (s) held = std::move(work);
    return s;
}

// Extraction of an image argument: a clone of the image held by an `Image` (or
// subclass) object, or nullopt for any other object (no error set). When `obj`
// is the receiver of the running method, whose borrow the caller already holds,
// the receiver's image is cloned directly. A real borrow conflict sets
// RuntimeError "Already mutably borrowed" and sets `*failed`.
[[nodiscard]] std::optional<image::Image> image_from_python(PyObject* obj, PyObject* receiver, bool* failed);

}  // namespace zarvel::_core
