"""Iterator: frames through seek, the end of the sequence, and its thread binding."""

import re
import threading
import weakref

import pytest


class Frames:
    """An image-like object with `frames` frames that records every seek."""

    def __init__(self, frames, eof=EOFError, **attrs):
        self.frames, self.eof, self.seeks = frames, eof, []
        self.__dict__.update(attrs)

    def seek(self, n):
        self.seeks.append(n)
        if n >= self.frames:
            raise self.eof("no more frames")


@pytest.mark.parametrize("frames, min_frame, yielded, seeks", [
    (0, None, 0, [0]),
    (1, None, 1, [0, 1]),
    (3, None, 3, [0, 1, 2, 3]),
    (4, 2, 2, [2, 3, 4]),
])
def test_iteration_seeks_each_frame_until_eof(core, frames, min_frame, yielded, seeks):
    im = Frames(frames) if min_frame is None else Frames(frames, _min_frame=min_frame)
    got = list(core.Iterator(im))
    assert len(got) == yielded and all(f is im for f in got)
    assert im.seeks == seeks


def test_end_is_stop_iteration_and_repeats_the_same_frame(core):
    class Eof(EOFError):
        pass

    im = Frames(1, eof=Eof)
    it = core.Iterator(im)
    assert iter(it) is it
    assert next(it) is im
    for _ in range(2):
        with pytest.raises(StopIteration, match="^end of sequence$"):
            next(it)
    assert im.seeks == [0, 1, 1]


def test_other_seek_errors_propagate_and_do_not_advance(core):
    class Failing(Frames):
        def seek(self, n):
            self.seeks.append(n)
            if len(self.seeks) == 1:
                raise ValueError("bad frame")

    im = Failing(5)
    it = core.Iterator(im)
    with pytest.raises(ValueError, match="bad frame"):
        next(it)
    assert next(it) is im and im.seeks == [0, 0]


@pytest.mark.parametrize("im, error, message", [
    (object(), AttributeError, "^im must have seek method$"),
    (Frames(1, _min_frame=-1), OverflowError, None),
    (Frames(1, _min_frame=2**32), OverflowError, None),
    (Frames(1, _min_frame="1"), TypeError, "cannot be interpreted as an integer"),
], ids=["no seek", "negative", "too large", "str"])
def test_constructor_errors(core, im, error, message):
    with pytest.raises(error, match=message):
        core.Iterator(im)


def test_lookup_errors_other_than_attribute_error_are_raised(core):
    class Odd:
        seek = None

        @property
        def _min_frame(self):
            raise KeyError("min")

    class NoSeek:
        @property
        def seek(self):
            raise LookupError("seek")

    with pytest.raises(KeyError, match="min"):
        core.Iterator(Odd())
    with pytest.raises(LookupError, match="seek"):
        core.Iterator(NoSeek())
    assert core.Iterator(Frames(0, _min_frame=4294967295)) is not None


def test_keeps_the_object_alive_and_honours_subclasses(core):
    class Sub(core.Iterator):
        pass

    im = Frames(1)
    ref = weakref.ref(im)
    it = Sub(im)
    assert type(it) is Sub
    del im
    assert ref() is not None
    del it
    assert ref() is None


def test_seek_calling_next_again_is_refused(core):
    class Reentrant(Frames):
        def seek(self, n):
            next(self.it)

    im = Reentrant(3)
    im.it = core.Iterator(im)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        next(im.it)


def test_use_from_another_thread_is_refused(core):
    im = Frames(3)
    it = core.Iterator(im)
    errors = []

    def use():
        for step in (next, iter):
            try:
                step(it)
            except BaseException as e:  # noqa: B036 - the type is what is checked
                errors.append(e)

    worker = threading.Thread(target=use)
    worker.start()
    worker.join()
    message = "_core::PyImageSequenceIterator is unsendable, but sent to another thread"
    assert [(type(e).__name__, str(e)) for e in errors] == [("BindingPanic", message)] * 2
    assert not issubclass(type(errors[0]), Exception)
    assert im.seeks == [] and next(it) is im
