"""Argument binding: every callable binds by position and keyword with the same texts."""

import re

import pytest


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.chops_add(1, 2),
         "chops_add() missing 2 required positional arguments: 'scale' and 'offset'"),
        (lambda c: c.chops_add(),
         "chops_add() missing 4 required positional arguments: 'image1', 'image2', 'scale', and 'offset'"),
        (lambda c: c.getrgb(), "getrgb() missing 1 required positional argument: 'color'"),
        (lambda c: c.getrgb(1, 2), "getrgb() takes 1 positional arguments but 2 were given"),
        (lambda c: c.active_backends(1), "active_backends() takes 0 positional arguments but 1 was given"),
        (lambda c: c.align_row_to_32(1, 2, 3, 4),
         "align_row_to_32() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda c: c.getrgb(colour=1), "getrgb() got an unexpected keyword argument 'colour'"),
        (lambda c: c.getrgb(1, color=1), "getrgb() got multiple values for argument 'color'"),
        (lambda c: c.Image().save(1), "Image.save() missing 1 required positional argument: 'format'"),
        (lambda c: c.Image().save(1, 2, 3), "Image.save() takes 2 positional arguments but 3 were given"),
        (lambda c: c.Image().copy(1), "Image.copy() takes 0 positional arguments but 1 was given"),
        (lambda c: c.Image.new("RGB"), "Image.new() missing 1 required positional argument: 'size'"),
        (lambda c: c.Image(1), "Image.__new__() takes 0 positional arguments but 1 was given"),
        (lambda c: c.GpuBatchExecutor(True),
         "GpuBatchExecutor.__new__() takes 0 positional arguments but 1 was given"),
        (lambda c: c.ImagePointTransform(1.0), "ImagePointTransform.__new__() missing 1 required positional "
                                               "argument: 'offset'"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_argument_errors(core, call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call(core)


def test_keyword_calls_use_the_table_names(core):
    # Binding succeeds: the arguments reach the callables' own checks.
    with pytest.raises(TypeError, match="'None' is not an instance of 'Image'"):
        core.ops_exif_transpose(image=None, in_place=False)
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'Image'"):
        core.chops_add(image1=1, image2=2, scale=1, offset=0)


def test_none_for_a_none_default_is_the_same_as_leaving_it_out(core, tmp_path):
    # None passes the mode and formats checks, so the call gets as far as the file.
    with pytest.raises(FileNotFoundError):
        core.Image.open(str(tmp_path / "x"), mode=None, formats=None)
