"""The Image object: construction, representation, getters and the plain methods."""

import pytest


def test_new_image_is_black_1x1_rgb(core):
    im = core.Image()
    assert repr(im) == "<Image size=1x1 mode=RGB format=Unknown>"
    assert (im.size, im.width, im.height, im.mode, im.format) == ((1, 1), 1, 1, "RGB", None)


def test_constructor_honours_subclasses_and_results_do_not(core):
    class Sub(core.Image):
        pass

    s = Sub()
    assert type(s) is Sub
    assert type(s.copy()) is core.Image
    assert type(s._clone_handle()) is core.Image


def test_plain_methods(core):
    im = core.Image()
    assert im.tell() == 0
    assert im.close() is None
    assert im.size == (1, 1)  # still usable after close
    assert im.getxmp() == {} and im.get_child_images() == []
    capsule = im.getim()
    assert type(capsule).__name__ == "PyCapsule"
    assert '"VEK Imaging"' in repr(capsule)


def test_copy_and_clone_are_independent_objects(core):
    im = core.Image()
    for other in (im.copy(), im._clone_handle()):
        assert other is not im
        assert repr(other) == repr(im)
