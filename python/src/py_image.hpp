#pragma once
// `_core::PyImage`: the Python object of class `Image`.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "binding/binding.hpp"
#include "errors.hpp"
#include "image/image.hpp"
#include "result.hpp"

namespace zarvel::_core {

// The image and its borrow flag as every native object holds them, then the `bytes` getexif()
// last made and the block they copy, which that keeps alive: a call that finds the same block
// gives them again, so an opened file's block (a TIFF's is the whole file) is copied once.
//
// `handed_by` (owned, or null) is the ImageDraw that handed this image out pending: while that
// still holds a copy of the image's list, a pass in place leaves the copy as it leaves the image
// (`list_twin`), so whether the pixels are copied is told when the pass runs, from who holds them
// then, and the ImageDraw living on is no holder of its own.
struct PyImage : binding::NativeObject<image::Image> {
    image::SharedBytes exif_block;
    PyObject* exif_bytes;  // owned; null until the first block
    PyObject* handed_by;
};

// The image of the ImageDraw that handed the image of `self` out, where it is still a copy of that
// image's pending list, with that ImageDraw's exclusive borrow held; none (and the link let go
// where the ImageDraw no longer holds the list) otherwise. The caller holds the exclusive borrow
// of `self` (draw.cpp).
struct ListTwin {
    std::optional<binding::Borrow> borrow;
    image::Image* image = nullptr;
};
[[nodiscard]] ListTwin list_twin(PyObject* self);
// Lets the ImageDraw of `handed_by` go once the image is no pending list any more.
void drop_finished_twin(PyObject* self) noexcept;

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

// The same for the image of `self`, with its list's twin (`list_twin`); with `alone`, for a call
// that evaluates nothing itself (copy()): only where the writes read no image that is not made
// yet, so that the call costs what the writes touch.
inline Status settle_image_writes(PyObject* self, bool alone) {
    Status s;
    {
        binding::Borrow b = binding::Borrow::try_exclusive(as_image(self)->flag);
        if (!b) return {};
        image::Image& im = as_image(self)->value;
        ListTwin twin = list_twin(self);
        if (!im.may_load_in_place(twin.image) || (alone && !im.may_load_in_place_alone(twin.image))) return {};
        Result<bool> r = binding::without_gil([&] { return im.load_in_place(twin.image); });
        if (!r) s = std::unexpected(std::move(r).error());
    }
    drop_finished_twin(self);
    return s;
}

inline Status settle_writes(PyObject* self) { return settle_image_writes(self, false); }
inline Status settle_writes_alone(PyObject* self) { return settle_image_writes(self, true); }

// What load() does to a held image (the caller holds its exclusive borrow): its pending writes
// written where they lie where `Image::load_in_place` may, else the concrete image built aside
// with the lock released and put in place once the lock is back; a failure leaves it as it was.
// `twin` as for `Image::load_in_place`.
inline Status load_held(image::Image& held, image::Image* twin = nullptr) {
    if (held.loaded() || held.paletted()) return {};
    auto r = binding::without_gil([&]() -> Result<std::optional<image::Image>> {
        if (ZV_TRY(held.load_in_place(twin))) return std::nullopt;
        return held.load_aside();
    });
    if (!r) return std::unexpected(std::move(r).error());
    if (*r) held = std::move(**r);
    return {};
}

// After a call that read the receiver: where the read left its pending list evaluated, it keeps
// only the pixels, as load() leaves it, and lets the list and the images the list holds go (the
// whole image a kept crop was cut from, which a write would otherwise find shared and copy). A
// pinned list keeps its pin for the images made of it later.
inline void keep_evaluated(PyObject* self) {
    binding::Borrow b = binding::Borrow::try_exclusive(as_image(self)->flag);
    image::Image& im = as_image(self)->value;
    const image::PipelineData* d = im.pipeline();
    if (!b || d == nullptr || d->backend_lock != image::BACKEND_LOCK_NONE || !im.evaluated_at_hand()) return;
    (void)load_held(im);
}

// How a method reads its receiver: all of its pixels, which it evaluates anyway, or to make an
// image of them, which evaluates nothing yet.
enum class Reads : std::uint8_t { Whole, Derives };

// The one road of every method that reads the receiver's pixels or makes an image of them: its
// pending writes go where its pixels lie first (`settle_writes`, or `settle_writes_alone` where
// the call evaluates nothing itself), so the read never evaluates them into a copy of pixels the
// image holds alone; then `keep_evaluated`. A read of the whole image reports a failure of the
// writes; a derivation leaves it to the image's evaluation.
template <binding::Impl Method, Reads How>
PyObject* reading(PyObject* self, const binding::Args& args) {
    if constexpr (How == Reads::Whole) {
        if (Status s = settle_writes(self); !s) return map_error(std::move(s).error());
    } else {
        (void)settle_writes_alone(self);
    }
    PyObject* out = Method(self, args);
    if (out != nullptr) keep_evaluated(self);
    return out;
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
