"""The module's shape: its attributes in order, exception types, classes and signatures."""

import inspect

import pytest

CLASSES = [
    "DecompressionBombError", "Image", "GpuBatchError", "GpuBatchExecutor", "GpuImage",
    "ImagePointTransform", "Iterator", "ImageDraw", "Outline", "ImageFont", "VekFont",
]

FUNCTIONS = """
transposed_font_bbox validate_transposed_font_length transposed_font_orientation ops_autocontrast
ops_equalize ops_validate_deform_resample ops_invert ops_flip ops_mirror ops_posterize ops_solarize
ops_grayscale ops_colorize ops_contain ops_cover ops_fit ops_pad ops_scale ops_expand ops_crop_border
ops_exif_transpose chops_add chops_subtract chops_multiply chops_screen chops_darker chops_lighter
chops_difference chops_duplicate chops_invert chops_add_modulo chops_subtract_modulo chops_constant
chops_hard_light chops_soft_light chops_overlay chops_logical_and chops_logical_or chops_logical_xor
chops_offset getrgb getcolor palette_getcolor_append palette_getcolor_validate palette_save_to_file
palette_to_text stat_from_histogram image_merge image_blend image_composite image_alpha_composite
image_linear_gradient image_radial_gradient image_effect_mandelbrot enable_backend disable_backend
available_backends parallel_feature_enabled active_backends backend_enabled set_pipeline_telemetry
take_pipeline_telemetry set_gpu_shader_coverage take_gpu_shader_coverage color3dlut_check_size
color3dlut_new color3dlut_generate color3dlut_transform color3dlut_repr kernel_validate_coefficients
align_row_to_32 fromarray imaging_core_to_bytes exif_compat_fields imagefont_normalize_bbox
imagefont_normalize_layout_engine transpose_from_int
""".split()


def test_attributes_are_the_classes_then_the_functions_in_order(core):
    assert len(FUNCTIONS) == 77
    names = [n for n in vars(core) if not (n.startswith("__") and n.endswith("__"))]
    assert names == CLASSES + FUNCTIONS
    assert core.__doc__ == ""


def test_exception_types(core):
    bomb, gpu = core.DecompressionBombError, core.GpuBatchError
    assert (bomb.__module__, bomb.__name__) == ("_core_parallel", "DecompressionBombError")
    assert (gpu.__module__, gpu.__name__) == ("_core", "GpuBatchError")
    assert bomb.__bases__ == (Exception,) and gpu.__bases__ == (RuntimeError,)
    assert bomb.__doc__ is None and gpu.__doc__ is None


@pytest.mark.parametrize(
    "cls, signature",
    [
        ("Image", "()"),
        ("GpuBatchExecutor",
         "(*, queue=True, gpu_bytes=536870912, host_bytes=268435456, max_jobs=64, max_in_flight=2)"),
        ("ImagePointTransform", "(scale, offset)"),
        ("Iterator", "(im)"),
        ("ImageDraw", "(image, mode=None)"),
        ("Outline", "()"),
        ("GpuImage", None),
        ("ImageFont", None),
        ("VekFont", None),
    ],
)
def test_class_text_signatures(core, cls, signature):
    assert getattr(core, cls).__text_signature__ == signature


@pytest.mark.parametrize("cls", ["ImageFont", "VekFont", "GpuImage"])
def test_classes_without_constructor_cannot_be_called(core, cls):
    with pytest.raises(TypeError, match="cannot create"):
        getattr(core, cls)()


def test_class_docstrings(core):
    assert core.Iterator.__doc__.endswith("image-sequence iterator state.")
    assert "``x + 1``" in core.ImagePointTransform.__doc__


@pytest.mark.parametrize(
    "owner, item, signature",
    [
        ("", "ops_exif_transpose", "(image, in_place=False)"),
        ("", "chops_add", "(image1, image2, scale, offset)"),
        ("", "align_row_to_32", "(data, width, bits_per_pixel=8)"),
        ("", "active_backends", "()"),
        ("Image", "new", "($cls, mode, size, color=None)"),
        ("Image", "frombytes", '(mode, size, data, decoder_name="raw")'),
        ("Image", "putpalette", '($self, data, rawmode="RGB")'),
        ("Image", "transform", "($self, size, method, data=None, resample=0, fill=1, fillcolor=None)"),
        ("ImageDraw", "multiline_textbbox",
         '($self, xy, text, font=None, spacing=4, align="left", direction=None, features=None, language=None, '
         "stroke_width=0.0, anchor=None, embedded_color=False, font_size=None)"),
        ("ImageFont", "truetype", '(fp, size, index=0, encoding="", layout_engine=None)'),
        ("GpuBatchExecutor", "submit", "($self, image, key=None, metadata_bytes=0)"),
    ],
)
def test_callable_text_signatures(core, owner, item, signature):
    obj = getattr(getattr(core, owner), item) if owner else getattr(core, item)
    assert obj.__text_signature__ == signature


def test_image_items(core):
    methods = [n for n, v in vars(core.Image).items() if callable(v) and not n.startswith("__")]
    assert len(methods) == 79
    assert methods[:3] == ["new", "effect_noise_from_size", "open"]
    assert methods[-2:] == ["compatibility_info", "converted_compatibility_info"]
    getters = [n for n, v in vars(core.Image).items() if inspect.isgetsetdescriptor(v)]
    assert getters == ["size", "width", "height", "mode", "format"]
    kinds = {n: type(v).__name__ for n, v in vars(core.Image).items()}
    assert [n for n, k in kinds.items() if k == "classmethod_descriptor"] == [
        "new", "open", "validate_open_source", "validate_open_inputs"]
    assert [n for n, k in kinds.items() if k == "staticmethod"] == ["effect_noise_from_size", "frombytes"]


@pytest.mark.parametrize(
    "item, doc",
    [
        ("getextrema_formatted", "Return extrema formatted as VEK expects."),
        ("putpixel_mode", "Mode-aware putpixel: expands values according to VEK's per-mode semantics."),
        ("lock_active_backend",
         "Lock a lazy image pipeline to the sole active compute backend.\n\nThis keeps an explicitly selected "
         "SIMD or GPU process from silently\nbenchmarking CPU fallback. Ordinary multi-backend routing is "
         "unchanged."),
    ],
)
def test_image_docstrings(core, item, doc):
    assert getattr(core.Image, item).__doc__ == doc


@pytest.mark.parametrize(
    "function, doc",
    [
        ("palette_getcolor_append",
         "VEK-compatible getcolor: search palette for (r,g,b[,a]), append if new. Returns index."),
        ("enable_backend",
         "Enable a backend route for future automatic image routing.\n\n"
         "Returns true if this call changed the backend from inactive to active."),
        ("image_linear_gradient", "Generate a 256\u00d7256 linear gradient image from black to white."),
        ("ops_invert", None),
    ],
)
def test_function_docstrings(core, function, doc):
    assert getattr(core, function).__doc__ == doc


def test_functions_are_bound_to_the_module(core):
    assert core.getrgb.__self__ is core
    assert core.getrgb.__module__ == core.__name__


def test_reimport_reuses_the_log_bridge_and_the_types(core):
    import importlib
    import sys

    del sys.modules["zarvel_rs._core_parallel"]
    try:
        again = importlib.import_module("zarvel_rs._core_parallel")
        assert again is not core
        assert again.Image is core.Image
        assert again.DecompressionBombError is core.DecompressionBombError
    finally:
        sys.modules["zarvel_rs._core_parallel"] = core
