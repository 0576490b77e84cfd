"""Filter methods of Image: argument forms, checks and their messages, and the
filter-object protocol of Image.filter. Records and pixels are checked by the
C++ tests of the Python layer (python/tests/image_filters_test.cpp)."""

import re

import pytest


@pytest.fixture
def im(core):
    return core.Image()  # 1 x 1 "RGB"


def notes(exc_info):
    return getattr(exc_info.value, "__notes__", [])


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda im: im.box_blur(-1), ValueError, "radius must be >= 0"),
        (lambda im: im.box_blur(float("nan")), ValueError, "radius must be >= 0"),
        (lambda im: im.min_filter(4), ValueError, "bad filter size"),
        (lambda im: im.min_filter(-1), ValueError, "bad kernel size"),
        (lambda im: im.max_filter(2**32), OverflowError, "Python int too large to convert to C ssize_t"),
        (lambda im: im.median_filter(65537), ValueError, "bad filter size"),
        (lambda im: im.rank_filter(3, 9), ValueError, "bad rank value"),
        (lambda im: im.rank_filter(3, -1), ValueError, "bad rank value"),
        (lambda im: im.rank_filter(3, 2**32), OverflowError, "Python int too large to convert to C ssize_t"),
        (lambda im: im.mode_filter(2**32), OverflowError, "Python int too large to convert to C ssize_t"),
        (lambda im: im.kernel_filter(None, None, 0, (3, 5)), ValueError, "bad kernel size"),
        (lambda im: im.kernel_filter(None, None, 0, (4, 4)), ValueError, "bad kernel size"),
        (lambda im: im.kernel_filter([1] * 10, None, 0, (3, 3)), ValueError, "not enough coefficients in kernel"),
        (lambda im: im.filter_name("blur"), NotImplementedError, "Filter 'blur' not yet implemented"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_checks_and_messages(im, call, exc, message):
    with pytest.raises(exc, match=f"^{re.escape(message)}$") as info:
        call(im)
    assert notes(info) == []


@pytest.mark.parametrize(
    "call, exc, param",
    [
        (lambda im: im.box_blur((1, 2, 3)), TypeError, "radius"),
        (lambda im: im.gaussian_blur("2"), TypeError, "radius"),
        (lambda im: im.min_filter(1.5), TypeError, "size"),
        (lambda im: im.mode_filter("3"), TypeError, "size"),
        (lambda im: im.rank_filter(3, 2**70), OverflowError, "rank"),
        (lambda im: im.kernel_filter("abc", None, 0, (3, 3)), TypeError, "kernel"),
        (lambda im: im.kernel_filter(None, "1", 0, (3, 3)), TypeError, "scale"),
        (lambda im: im.kernel_filter(None, None, None, (3, 3)), TypeError, "offset"),
        (lambda im: im.kernel_filter(None, None, 0, [3, 3]), TypeError, "size"),
        (lambda im: im.kernel_filter(None, None, 0, (3, 3, 3)), ValueError, "size"),
        (lambda im: im.kernel_filter(None, None, 0, (-3, -3)), OverflowError, "size"),
        (lambda im: im.unsharp_mask(None, 2**31, None), OverflowError, "percent"),
        (lambda im: im.unsharp_mask(None, None, -(2**31) - 1), OverflowError, "threshold"),
        (lambda im: im.unsharp_mask("2", None, None), TypeError, "radius"),
        (lambda im: im.filter_name(3), TypeError, "filter_type"),
        (lambda im: im.validate_filter(None), TypeError, "filter_name"),
    ],
)
def test_conversion_errors_name_the_parameter(im, call, exc, param):
    with pytest.raises(exc) as info:
        call(im)
    assert notes(info) == [f"while processing '{param}'"]


@pytest.mark.parametrize(
    "radius, message",
    [
        ((1, 2, 3), "argument 1 must be sequence of length 2, not 3"),
        (object(), "radius must be a number or a sequence of two numbers"),
    ],
    ids=["length", "type"],
)
def test_blur_radius_messages(im, radius, message):
    for method in (im.box_blur, im.gaussian_blur):
        with pytest.raises(TypeError) as info:
            method(radius)
        assert str(info.value) == message


def test_lazy_filters_return_new_images(im):
    calls = [
        im.gaussian_blur(),
        im.gaussian_blur((1, 3)),
        im.box_blur(),
        im.box_blur(radius=(0.5, 2)),
        im.kernel_filter(None, None, 0, (3, 3)),
        im.kernel_filter(range(25), 0, 0.5, (5, 5)),
        im.filter_name("SHARPEN"),
        im.min_filter(None),
        im.max_filter(1),
        im.median_filter(5),
        im.rank_filter(None, None),
    ]
    for out in calls:
        assert type(out).__name__ == "Image" and out is not im
        assert (out.mode, out.size) == ("RGB", (1, 1))


def test_eager_filters(im):
    assert (im.mode_filter(-5).mode, im.mode_filter(None).size) == ("RGB", (1, 1))
    out = im.unsharp_mask(None, None, None)
    assert (out.mode, out.size) == ("RGB", (1, 1))
    assert im.unsharp_mask(radius=0.5, percent=-300, threshold=-1).mode == "RGB"


def test_validators(core, im):
    assert core.kernel_validate_coefficients(None, (7, 7)) is None
    assert core.kernel_validate_coefficients([0] * 12, (3, 4)) is None
    with pytest.raises(ValueError, match="^not enough coefficients in kernel$"):
        core.kernel_validate_coefficients([0] * 5, (3, 3))
    with pytest.raises(ValueError, match="^not enough coefficients in kernel$"):
        core.kernel_validate_coefficients([0], (2**32 - 1, 2**32 - 1))
    for name in ("Kernel", "UnsharpMask", "GaussianBlur", "anything"):
        assert im.validate_filter(name) is None


class Identity:
    name = "Kernel"

    def __init__(self):
        self.seen = None

    def _apply(self, image):
        self.seen = image
        return image


def test_filter_object_protocol(core, im):
    f = Identity()
    out = im.filter(f)
    assert type(f.seen) is core.Image and f.seen is not im
    assert out is not f.seen and out.size == (1, 1)
    # A class is instantiated first.
    assert im.filter(Identity).mode == "RGB"


def test_filter_object_errors(im):
    class NoApply:
        pass

    with pytest.raises(TypeError, match="^filter argument should be ImageFilter.Filter instance or class$"):
        im.filter(NoApply)

    class Boom(Identity):
        def _apply(self, image):
            raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        im.filter(Boom())

    class NotAnImage(Identity):
        def _apply(self, image):
            return 3

    with pytest.raises(TypeError, match="^'int' object is not an instance of 'Image'$"):
        im.filter(NotAnImage)

    class Failing:
        def __init__(self):
            raise RuntimeError("cannot make")

    with pytest.raises(RuntimeError, match="cannot make"):
        im.filter(Failing)

    # A filter's apply lookup that fails otherwise is raised as it is.
    class BadLookup:
        name = "Kernel"

        def __getattr__(self, attr):
            raise LookupError(attr)

    with pytest.raises(LookupError, match="_apply"):
        im.filter(BadLookup())
