"""Back-end switches, pinning an image to the sole active back end, pipeline
telemetry and the GPU shader-coverage collector."""

import threading

import pytest

NAMES = ("cpu", "gpu", "simd")
TELEMETRY_KEYS = [
    "requested_backend", "actual_backend", "operation_count", "route_ns", "validation_ns", "backend_ns",
    "dispatch_count", "fallback_reason", "resize_coeff_cache_hits", "resize_coeff_cache_misses",
    "operation_telemetry", "resource",
]
OPERATION_KEYS = ["operation", "path", "vector_block_count", "scalar_tail_count", "mode_conversion_count",
                  "handoff_count"]
RESOURCE_KEYS = [
    "upload_bytes", "readback_bytes", "auxiliary_bytes", "parameter_bytes", "retained_cache_bytes",
    "full_frame_copy_count", "mode_conversion_count", "host_buffer_count", "host_buffer_bytes",
    "peak_live_host_bytes", "fused_operation_count",
]


@pytest.fixture
def backends(core):
    """Restores the active set and switches telemetry off after the test."""
    before = core.active_backends()
    yield core
    for name in NAMES:
        (core.enable_backend if name in before else core.disable_backend)(name)
    core.set_pipeline_telemetry(False)
    core.set_gpu_shader_coverage(False)


def evaluate(im):
    return im.tobytes_encoded(im.mode, "raw", [])


def small(core):
    return core.Image.frombytes("L", (2, 2), bytes([1, 2, 3, 4]))


def only(core, name):
    for other in NAMES:
        (core.enable_backend if other == name else core.disable_backend)(other)


def test_switches_count_changes_in_any_letter_case(backends):
    core = backends
    assert core.active_backends() == ["cpu"]
    assert [core.enable_backend("SIMD"), core.enable_backend("simd"), core.backend_enabled("Simd")] == [
        True, False, True]
    assert core.disable_backend("gpu") is False
    assert core.enable_backend(name="GPU") is True
    assert core.active_backends() == ["simd", "gpu", "cpu"]
    assert core.available_backends() == ["gpu", "simd", "cpu"]
    assert [core.disable_backend("cpu"), core.disable_backend("cpu")] == [True, False]
    assert core.active_backends() == ["simd", "gpu"]
    assert core.available_backends() == ["gpu", "simd", "cpu"]
    assert core.parallel_feature_enabled() is True


@pytest.mark.parametrize("fn", ["enable_backend", "disable_backend", "backend_enabled"])
@pytest.mark.parametrize("name", ["metal", " cpu", "CPU ", ""])
def test_unknown_names_leave_the_set_alone(backends, fn, name):
    with pytest.raises(ValueError) as info:
        getattr(backends, fn)(name)
    assert str(info.value) == f"unknown backend: {name}"
    assert backends.active_backends() == ["cpu"]


@pytest.mark.parametrize("fn,param", [("enable_backend", "name"), ("backend_enabled", "name"),
                                      ("set_pipeline_telemetry", "enabled"),
                                      ("set_gpu_shader_coverage", "enabled")])
def test_wrong_argument_types_name_the_parameter(backends, fn, param):
    with pytest.raises(TypeError) as info:
        getattr(backends, fn)(1)
    assert f"'{param}'" in " ".join(getattr(info.value, "__notes__", [])) + str(info.value)
    with pytest.raises(TypeError):
        getattr(backends, fn)()


@pytest.mark.parametrize("fn,doc", [
    ("enable_backend", "enable_backend(name)\n--\n\nEnable a backend route for future automatic image routing."
                       "\n\nReturns true if this call changed the backend from inactive to active."),
    ("active_backends", "active_backends()\n--\n\nList currently active backends (priority order)."),
    ("set_pipeline_telemetry", "set_pipeline_telemetry(enabled)\n--\n\n"
                               "Enable or disable bounded image-pipeline execution telemetry."),
])
def test_text_signatures(core, fn, doc):
    f = getattr(core, fn)
    assert f.__text_signature__ == doc.split("\n", 1)[0][len(fn):]
    assert f.__doc__ == doc.split("\n--\n\n", 1)[1]


def test_pinned_simd_pipeline_never_falls_back(backends):
    core = backends
    core.enable_backend("simd")
    im = small(core)

    def bicubic_shear():
        return im.transform((2, 2), 0, (1, 0.5, 0, 0, 1, 0), 3)

    expected = evaluate(bicubic_shear())
    # Two back ends active: an unpinned copy that runs on the CPU back end (SIMD does not
    # transform bicubically).
    assert evaluate(bicubic_shear().lock_active_backend()) == expected
    core.disable_backend("cpu")
    pinned = bicubic_shear().lock_active_backend()
    with pytest.raises(NotImplementedError) as info:
        evaluate(pinned)
    assert str(info.value).startswith("SIMD does not support Transform")
    # The pin survives later changes of the active set; the receiver stays unpinned.
    core.enable_backend("cpu")
    with pytest.raises(NotImplementedError):
        evaluate(pinned)
    assert evaluate(bicubic_shear()) == expected


def test_pinning_to_cpu_still_evaluates(backends):
    core = backends
    pending = core.ops_invert(small(core))
    locked = pending.lock_active_backend()
    assert locked is not pending
    assert evaluate(locked.lock_active_backend()) == bytes([254, 253, 252, 251])


def test_telemetry_record_of_one_cpu_pipeline(backends):
    core = backends
    assert core.set_pipeline_telemetry(True) is False
    assert core.set_pipeline_telemetry(True) is True
    assert core.take_pipeline_telemetry() is None
    evaluate(core.ops_flip(core.ops_invert(small(core))))
    record = core.take_pipeline_telemetry()
    assert list(record) == TELEMETRY_KEYS
    assert {k: record[k] for k in ("requested_backend", "actual_backend", "operation_count", "dispatch_count",
                                   "fallback_reason", "resize_coeff_cache_hits",
                                   "resize_coeff_cache_misses")} == {
        "requested_backend": None, "actual_backend": "cpu", "operation_count": 2, "dispatch_count": None,
        "fallback_reason": None, "resize_coeff_cache_hits": 0, "resize_coeff_cache_misses": 0}
    assert [list(op) for op in record["operation_telemetry"]] == [OPERATION_KEYS, OPERATION_KEYS]
    assert record["operation_telemetry"][0]["operation"] == "Invert"
    assert list(record["resource"]) == RESOURCE_KEYS
    assert all(isinstance(record[k], int) for k in ("route_ns", "validation_ns", "backend_ns"))
    assert core.take_pipeline_telemetry() is None


def test_switching_telemetry_off_clears_and_other_threads_see_nothing(backends):
    core = backends
    core.set_pipeline_telemetry(True)
    evaluate(core.ops_invert(small(core)))
    seen = []
    worker = threading.Thread(target=lambda: seen.append(core.take_pipeline_telemetry()))
    worker.start()
    worker.join()
    assert seen == [None]
    assert core.set_pipeline_telemetry(False) is True
    assert core.set_pipeline_telemetry(True) is False
    assert core.take_pipeline_telemetry() is None
    # Off: nothing is recorded.
    core.set_pipeline_telemetry(False)
    evaluate(core.ops_invert(small(core)))
    assert core.take_pipeline_telemetry() is None


def test_shader_coverage_without_a_device(backends):
    core = backends
    assert core.take_gpu_shader_coverage() == []
    assert core.set_gpu_shader_coverage(True) is False
    core.enable_backend("gpu")
    # An operation the GPU refuses (a blur radius past its shaders' windows) runs on the CPU back end and
    # records nothing.
    evaluate(small(core).gaussian_blur(100.0))
    assert core.take_gpu_shader_coverage() == []
    assert core.set_gpu_shader_coverage(False) is True
    assert core.set_gpu_shader_coverage(False) is False


@pytest.mark.parametrize("mode,size", [("1", 1), ("L", 1), ("P", 1), ("LA", 2), ("RGB", 3), ("RGBA", 4),
                                       ("CMYK", 4), ("I", 4), ("F", 4), ("I;16", 2)])
def test_simd_enabled_evaluates_like_cpu(backends, mode, size):
    core = backends
    w, h = 17, 5
    data = bytes((i * 37 + 11) & 0xFF for i in range(w * h * size))
    if mode == "1":
        data = bytes(255 if b & 1 else 0 for b in data[: w * h])
    if mode == "F":
        data = bytes(b & 0x3F for b in data)  # finite floats only

    def chain():
        im = core.Image.frombytes(mode, (w, h), data)
        im = im.transpose(2).transpose(4).transpose(0).crop((1, 1, 16, 4))
        return evaluate(core.ops_mirror(core.ops_flip(im)))

    only(core, "cpu")
    expected = chain()
    core.enable_backend("simd")
    assert chain() == expected
