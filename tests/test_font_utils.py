"""The font utility functions: bounding boxes to floats, the layout engine,
and the orientation, box and length rules of transposed fonts."""

import warnings

import pytest

RAQM = "Raqm layout was requested, but Raqm is not available. Falling back to basic layout."


class Tuple(tuple):
    pass


class Real:
    def __float__(self):
        return 2.5


def test_normalize_bbox(core):
    out = core.imagefont_normalize_bbox((1, 2, 3.5, Real()))
    assert out == (1.0, 2.0, 3.5, 2.5) and all(type(v) is float for v in out)
    assert core.imagefont_normalize_bbox(bbox=Tuple((0, 0, 1, 1))) == (0.0, 0.0, 1.0, 1.0)
    for bad in ([1, 2, 3, 4], (1, 2, 3), (1, 2, 3, "4"), None):
        with pytest.raises((TypeError, ValueError)) as e:
            core.imagefont_normalize_bbox(bad)
        assert "while processing 'bbox'" in getattr(e.value, "__notes__", [])


@pytest.mark.parametrize("engine, warns", [(None, False), (0, False), (1, True), (True, True), (2, False),
                                            ("1", False), (1.0, False), (object(), False)])
def test_normalize_layout_engine(core, engine, warns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert core.imagefont_normalize_layout_engine(engine) == "BASIC"
    assert [(w.category, str(w.message)) for w in caught] == ([(UserWarning, RAQM)] if warns else [])


def test_layout_engine_warning_as_error(core):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^Raqm layout"):
            core.imagefont_normalize_layout_engine(1)


@pytest.mark.parametrize("orientation, expected", [
    (None, None), (0, "FLIP_LEFT_RIGHT"), (2, "ROTATE_90"), (6, "TRANSVERSE"), (7, None), (-1, None),
    ("rotate_90", "rotate_90"), (2.0, None), (2**70, None), ([2], None),
])
def test_transposed_font_orientation(core, orientation, expected):
    assert core.transposed_font_orientation(orientation) == expected


@pytest.mark.parametrize("orientation, expected", [
    ("ROTATE_90", (0, 0, 30, 100)), ("ROTATE_270", (0, 0, 30, 100)), ("ROTATE_180", (0, 0, 100, 30)),
    ("TRANSPOSE", (0, 0, 100, 30)), ("TRANSVERSE", (0, 0, 100, 30)), ("rotate_90", (0, 0, 100, 30)),
    (None, (0, 0, 100, 30)),
])
def test_transposed_font_bbox(core, orientation, expected):
    assert core.transposed_font_bbox((10, 20, 110, 50), orientation) == expected


def test_transposed_font_bbox_refusals(core):
    # Sides wrap in 32 bits.
    assert core.transposed_font_bbox((-2**31, 0, 2**31 - 1, 0), None) == (0, 0, -1, 0)
    for bad in ((0, 0, 1.5, 3), [0, 0, 1, 3], (0, 0, 1), (0, 0, 2**31, 1)):
        with pytest.raises((TypeError, ValueError, OverflowError)) as e:
            core.transposed_font_bbox(bad, None)
        assert "while processing 'bbox'" in getattr(e.value, "__notes__", [])
    with pytest.raises(TypeError) as e:
        core.transposed_font_bbox((10, 20, 110, 50), 2)
    assert "while processing 'orientation'" in e.value.__notes__


def test_validate_transposed_font_length(core):
    for ok in ("ROTATE_180", "rotate_90", None, "FLIP_LEFT_RIGHT"):
        assert core.validate_transposed_font_length(ok) is None
    for rotated in ("ROTATE_90", "ROTATE_270"):
        with pytest.raises(ValueError, match="^text length is undefined for text rotated by 90 or 270 degrees$"):
            core.validate_transposed_font_length(orientation=rotated)
    with pytest.raises(TypeError):
        core.validate_transposed_font_length(4)
