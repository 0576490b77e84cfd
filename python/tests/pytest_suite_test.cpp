// Runs pytest files inside the embedded interpreter, against the module built
// into this test binary. The module has no constructor for arbitrary pixel data
// yet, so a small test-only module `_zarvel_test_images` builds library images
// and wraps them as Image objects; the pytest files use it when it is present
// and fall back to the module's own constructors otherwise.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "binding/binding.hpp"
#include "failing_allocation.hpp"
#include "compute/mod.hpp"
#include "compute/pool_gpu/device/layer.hpp"
#include "image/image.hpp"
#include "lib.hpp"
#include "pending_op.hpp"
#include "py_image.hpp"
#include "py_test_util.hpp"

// The address sanitizer's runtime, present only in the sanitized binary (its test objects are the
// plain one's, so no compile-time macro tells them apart).
extern "C" void __asan_init() __attribute__((weak));

namespace zarvel::_core {
namespace {

using binding::PyRef;
namespace rb = raster::buffer;
using raster::dynamic::DynamicImage;

bool image_arg(PyObject* o, image::Image** out) {
    PyObject* type = image_type();
    if (!type || !PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type))) {
        PyErr_SetString(PyExc_TypeError, "expected an Image");
        return false;
    }
    *out = &as_image(o)->value;
    return true;
}

PyObject* raise_vek(const error::VekError& e) {
    PyErr_SetString(PyExc_ValueError, e.display().c_str());
    return nullptr;
}

// frombytes(mode, width, height, data): the library's raw constructor.
PyObject* t_frombytes(PyObject*, PyObject* args) {
    const char* mode = nullptr;
    unsigned int w = 0, h = 0;
    const char* data = nullptr;
    Py_ssize_t n = 0;
    if (!PyArg_ParseTuple(args, "sIIy#", &mode, &w, &h, &data, &n)) return nullptr;
    auto im = image::Image::frombytes_with_data(
        mode, w, h, std::span(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n)));
    if (!im) return raise_vek(im.error());
    return wrap_image(std::move(*im));
}

template <class B>
PyObject* layout_of(unsigned w, unsigned h, const std::uint8_t* data, std::size_t n, const char* mode) {
    using S = typename B::Subpixel;
    std::vector<S> samples(n / sizeof(S));
    std::memcpy(samples.data(), data, samples.size() * sizeof(S));  // little-endian host
    auto buf = B::from_raw(w, h, std::move(samples));
    if (!buf) {
        PyErr_SetString(PyExc_ValueError, "sample count does not match the size");
        return nullptr;
    }
    std::optional<std::string> explicit_mode;
    if (mode) explicit_mode = mode;
    return wrap_image(image::Image::from_dynamic(DynamicImage(std::move(*buf)), explicit_mode));
}

// layout(variant, width, height, samples, mode=None): a Loaded image over a buffer
// of one of the 16-bit or float layouts, samples given little-endian.
PyObject* t_layout(PyObject*, PyObject* args) {
    const char* variant = nullptr;
    unsigned int w = 0, h = 0;
    const char* data = nullptr;
    Py_ssize_t n = 0;
    const char* mode = nullptr;
    if (!PyArg_ParseTuple(args, "sIIy#|z", &variant, &w, &h, &data, &n, &mode)) return nullptr;
    const auto* d = reinterpret_cast<const std::uint8_t*>(data);
    const auto len = static_cast<std::size_t>(n);
    const std::string v = variant;
    if (v == "ImageLuma16") return layout_of<rb::Luma16Buffer>(w, h, d, len, mode);
    if (v == "ImageLumaA16") return layout_of<rb::LumaA16Buffer>(w, h, d, len, mode);
    if (v == "ImageRgb16") return layout_of<rb::Rgb16Buffer>(w, h, d, len, mode);
    if (v == "ImageRgba16") return layout_of<rb::Rgba16Buffer>(w, h, d, len, mode);
    if (v == "ImageRgb32F") return layout_of<rb::Rgb32FBuffer>(w, h, d, len, mode);
    if (v == "ImageRgba32F") return layout_of<rb::Rgba32FBuffer>(w, h, d, len, mode);
    PyErr_SetString(PyExc_ValueError, "unknown layout");
    return nullptr;
}

// source(width, height, data): an undecoded opened file (an "L" header record).
PyObject* t_source(PyObject*, PyObject* args) {
    unsigned int w = 0, h = 0;
    const char* data = nullptr;
    Py_ssize_t n = 0;
    if (!PyArg_ParseTuple(args, "IIy#", &w, &h, &data, &n)) return nullptr;
    auto enc = std::make_shared<image::EncodedSource>();
    enc->bytes = std::make_shared<const std::vector<std::uint8_t>>(data, data + n);
    enc->info.width = w;
    enc->info.height = h;
    enc->info.mode = tarnwick::types::ImageMode::L8;
    enc->info.format = tarnwick::types::ImageFormat::Png;
    image::SourceData s;
    s.info = std::make_shared<const image::SourceInfo>(enc->info);
    s.source = enc;
    s.decoded = std::make_shared<image::DynamicCell>();
    s.source_format = tarnwick::types::ImageFormat::Png;
    return wrap_image(image::Image(std::move(s)));
}

// inverted(im): `im` with a pending inversion (255 - v).
PyObject* t_inverted(PyObject*, PyObject* o) {
    image::Image* im = nullptr;
    if (!image_arg(o, &im)) return nullptr;
    return wrap_image(im->push_op(pipeline::PipelineOp(pipeline::PipelineOp::InvertChops{})));
}

// state(im): "Loaded", "Paletted", "Source" or "Pipeline".
PyObject* t_state(PyObject*, PyObject* o) {
    image::Image* im = nullptr;
    if (!image_arg(o, &im)) return nullptr;
    static constexpr const char* NAMES[] = {"Loaded", "Paletted", "Source", "Pipeline"};
    return PyUnicode_FromString(NAMES[static_cast<int>(im->state())]);
}

// evaluated(im): whether a Pipeline image has computed its result, or a Source
// image its verification.
PyObject* t_evaluated(PyObject*, PyObject* o) {
    image::Image* im = nullptr;
    if (!image_arg(o, &im)) return nullptr;
    bool done = false;
    if (const auto* p = im->pipeline()) done = p->result_cache->is_initialized();
    if (const auto* s = im->source()) done = s->source->verified->is_initialized();
    return PyBool_FromLong(done);
}

// writable_copies(): how many copies of a whole image the library has made so far so that a
// record could write into it.
PyObject* t_writable_copies(PyObject*, PyObject*) {
    return PyLong_FromUnsignedLongLong(compute::testing::writable_copies());
}

// record_kinds(): (name, writes into its input) of every record kind, in tag order.
PyObject* t_record_kinds(PyObject*, PyObject*) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < pipeline::PIPELINE_OP_KIND_COUNT; ++i) {
        const auto kind = static_cast<pipeline::PipelineOpKind>(i);
        const std::string_view name = pipeline::op_kind_name(kind);
        PyRef item(Py_BuildValue("(s#O)", name.data(), static_cast<Py_ssize_t>(name.size()),
                                 pipeline::writes_into_input(kind) ? Py_True : Py_False));
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
}
// The record kinds, by tag, whose records read another image: its image, mask or bands, or the
// alpha plane taken from one.
template <std::size_t... I>
constexpr std::array<bool, sizeof...(I)> reading_by_tag(std::index_sequence<I...>) {
    using Payload = pipeline::PipelineOp::Payload;
    return {(requires(const std::variant_alternative_t<I, Payload>& p) { p.image; } ||
             requires(const std::variant_alternative_t<I, Payload>& p) { p.mask; } ||
             requires(const std::variant_alternative_t<I, Payload>& p) { p.bands; } ||
             std::is_same_v<std::variant_alternative_t<I, Payload>, pipeline::PipelineOp::PutAlphaData>)...};
}

// reading_kinds(): the names of the record kinds whose records read another image.
PyObject* t_reading_kinds(PyObject*, PyObject*) {
    constexpr auto reads =
        reading_by_tag(std::make_index_sequence<std::variant_size_v<pipeline::PipelineOp::Payload>>());
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (!reads[i]) continue;
        const std::string_view name = pipeline::op_kind_name(static_cast<pipeline::PipelineOpKind>(i));
        PyRef item(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
}
// counters(): the process's cost counters, by name: copies made for writes, pending lists
// evaluated, steps of the walks over lists, bytes moved between the host and a device, and the C++
// allocations' bytes (asked for so far, held now, the most held since mark_peak()), and the passes
// over a palette image's whole index plane to tell the indices it holds.
PyObject* t_counters(PyObject*, PyObject*) {
    const test::AllocatedBytes a = test::allocated_bytes();
    return Py_BuildValue("{s:K,s:K,s:K,s:K,s:K,s:L,s:L,s:K}", "copies",
                         static_cast<unsigned long long>(compute::testing::writable_copies()), "evaluations",
                         static_cast<unsigned long long>(image::testing::evaluations()), "walk_steps",
                         static_cast<unsigned long long>(image::testing::walk_steps()), "device_bytes",
                         static_cast<unsigned long long>(compute::pool_gpu::layer::testing::device_bytes()),
                         "allocated_bytes", static_cast<unsigned long long>(a.total), "live_bytes",
                         static_cast<long long>(a.live), "peak_bytes", static_cast<long long>(a.peak),
                         "index_scans", static_cast<unsigned long long>(image::testing::index_scans()));
}
// sanitized(): whether this is the sanitized suite (its test objects are the plain suite's, so
// only the address sanitizer's runtime, linked there alone, tells them apart).
PyObject* t_sanitized(PyObject*, PyObject*) { return PyBool_FromLong(&__asan_init != nullptr); }
// mark_peak(): starts counters()'s "peak_bytes" afresh from the bytes held now.
PyObject* t_mark_peak(PyObject*, PyObject*) {
    test::mark_allocation_peak();
    Py_RETURN_NONE;
}
// index_planes(): how many index planes the library has copied so far (`image::testing::index_planes`).
PyObject* t_index_planes(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(image::testing::index_planes()); }
// fail_allocation(n): the n-th C++ allocation from now on fails (MemoryError), once; 0 disarms.
PyObject* t_fail_allocation(PyObject*, PyObject* o) {
    const long long n = PyLong_AsLongLong(o);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    test::fail_allocation(n);
    Py_RETURN_NONE;
}

// allocation_failed(): disarms, and tells whether the armed allocation failed since.
PyObject* t_allocation_failed(PyObject*, PyObject*) { return PyBool_FromLong(test::allocation_failed()); }
// allocated_bytes(): the bytes C++ has allocated so far (`test::allocated_bytes`).
PyObject* t_allocated_bytes(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(test::allocated_bytes().total); }

// record_allocation_sites(on): from now on each allocation notes the key of its site, or no more.
PyObject* t_record_allocation_sites(PyObject*, PyObject* o) {
    const int on = PyObject_IsTrue(o);
    if (on < 0) return nullptr;
    test::record_allocation_sites(on != 0);
    Py_RETURN_NONE;
}

// allocation_sites(): the keys noted since recording began, in order.
PyObject* t_allocation_sites(PyObject*, PyObject*) {
    const auto sites = test::recorded_allocation_sites();
    PyRef list(PyList_New(static_cast<Py_ssize_t>(sites.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        PyObject* key = PyLong_FromUnsignedLongLong(sites[i]);
        if (!key) return nullptr;
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), key) != 0) return nullptr;
    }
    return list.release();
}

// fail_allocation_at_site(site, k): the k-th allocation from now on made at `site` fails, once.
PyObject* t_fail_allocation_at_site(PyObject*, PyObject* args) {
    unsigned long long site = 0;
    long long k = 0;
    if (!PyArg_ParseTuple(args, "KL", &site, &k)) return nullptr;
    test::fail_allocation_at_site(site, k);
    Py_RETURN_NONE;
}

PyMethodDef FACTORY_METHODS[] = {
    {"frombytes", t_frombytes, METH_VARARGS, nullptr},
    {"layout", t_layout, METH_VARARGS, nullptr},
    {"source", t_source, METH_VARARGS, nullptr},
    {"inverted", t_inverted, METH_O, nullptr},
    {"state", t_state, METH_O, nullptr},
    {"evaluated", t_evaluated, METH_O, nullptr},
    {"writable_copies", t_writable_copies, METH_NOARGS, nullptr},
    {"record_kinds", t_record_kinds, METH_NOARGS, nullptr},
    {"reading_kinds", t_reading_kinds, METH_NOARGS, nullptr},
    {"counters", t_counters, METH_NOARGS, nullptr},
    {"mark_peak", t_mark_peak, METH_NOARGS, nullptr},
    {"sanitized", t_sanitized, METH_NOARGS, nullptr},
    {"index_planes", t_index_planes, METH_NOARGS, nullptr},
    {"fail_allocation", t_fail_allocation, METH_O, nullptr},
    {"allocation_failed", t_allocation_failed, METH_NOARGS, nullptr},
    {"record_allocation_sites", t_record_allocation_sites, METH_O, nullptr},
    {"allocation_sites", t_allocation_sites, METH_NOARGS, nullptr},
    {"fail_allocation_at_site", t_fail_allocation_at_site, METH_VARARGS, nullptr},
    {"allocated_bytes", t_allocated_bytes, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef FACTORY_DEF = {PyModuleDef_HEAD_INIT, "_zarvel_test_images", nullptr, -1, FACTORY_METHODS,
                           nullptr, nullptr, nullptr, nullptr};

// Puts this binary's module and the factory into sys.modules.
bool install_modules() {
    PyRef machinery(PyImport_ImportModule("importlib.machinery"));
    if (!machinery) return false;
    PyRef spec(PyObject_CallMethod(machinery.get(), "ModuleSpec", "sO", "zarvel_rs._core_parallel", Py_None));
    if (!spec) return false;
    auto* def = reinterpret_cast<PyModuleDef*>(module_definition());
    PyRef core(PyModule_FromDefAndSpec(def, spec.get()));
    if (!core || PyModule_ExecDef(core.get(), def) < 0) return false;
    PyRef package(PyModule_New("zarvel_rs"));
    PyRef path(PyList_New(0));
    PyRef factory(PyModule_Create(&FACTORY_DEF));
    if (!package || !path || !factory) return false;
    PyObject_SetAttrString(package.get(), "__path__", path.get());
    PyObject_SetAttrString(package.get(), "_core_parallel", core.get());
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    return PyDict_SetItemString(modules, "zarvel_rs", package.get()) == 0 &&
           PyDict_SetItemString(modules, "zarvel_rs._core_parallel", core.get()) == 0 &&
           PyDict_SetItemString(modules, "_zarvel_test_images", factory.get()) == 0;
}

bool modules_installed() {
    return PyDict_GetItemString(PyImport_GetModuleDict(), "zarvel_rs._core_parallel") || install_modules();
}

// Runs pytest over the files of tests/ in this interpreter; 0 when they pass.
long run_pytest(std::initializer_list<const char*> files) {
    PyRef pytest(PyImport_ImportModule("pytest"));
    if (!pytest) {
        PyErr_Clear();
        return -1;
    }
    const auto tests = std::filesystem::path(ZARVEL_PYTEST_DIR);
    PyRef argv(PyList_New(0));
    for (const char* file : files) {
        PyRef s(PyUnicode_FromString((tests / file).c_str()));
        PyList_Append(argv.get(), s.get());
    }
    for (const char* opt : {"-q", "-rs", "-p", "no:cacheprovider", "--rootdir"}) {
        PyRef s(PyUnicode_FromString(opt));
        PyList_Append(argv.get(), s.get());
    }
    PyRef root(PyUnicode_FromString(tests.parent_path().c_str()));
    PyList_Append(argv.get(), root.get());
    PyRef rc(PyObject_CallMethod(pytest.get(), "main", "O", argv.get()));
    if (!rc) {
        PyErr_Print();
        return -2;
    }
    return PyLong_AsLong(rc.get());
}

// Runs pytest over the files of tests/ in this interpreter and expects them to pass.
void expect_files_pass(std::initializer_list<const char*> files) {
    ASSERT_TRUE(modules_installed()) << "cannot install the modules";
    const long rc = run_pytest(files);
    if (rc == -1) GTEST_SKIP() << "pytest is not importable in the embedded interpreter";
    EXPECT_EQ(rc, 0) << "pytest reported failures (see its output above)";
}

TEST(PytestSuite, PixelReadbackAndStatisticsFilesPass) {
    expect_files_pass({"test_pixels.py", "test_stats.py", "test_readback.py", "test_draw_labels.py"});
}

TEST(PytestSuite, PaletteCostsPass) { expect_files_pass({"test_palette_costs.py"}); }

TEST(PytestSuite, PassInPlaceFilePasses) { expect_files_pass({"test_pass_in_place.py"}); }

TEST(PytestSuite, ShortagesRaiseFilePasses) { expect_files_pass({"test_shortages_raise.py"}); }

TEST(PytestSuite, WriteCostsTablePasses) { expect_files_pass({"test_write_costs_table.py"}); }

// The death tests here start the binary anew: the default style forks this process, and a child
// refuses a GPU runtime its parent loaded (an earlier row's), so it would have no device. The style
// in force before is put back.
class FreshProcess {
public:
    FreshProcess() : before_(GTEST_FLAG_GET(death_test_style)) { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    ~FreshProcess() { GTEST_FLAG_SET(death_test_style, before_); }
    FreshProcess(const FreshProcess&) = delete;
    FreshProcess& operator=(const FreshProcess&) = delete;

private:
    std::string before_;
};

bool pytest_importable() {
    PyRef pytest(PyImport_ImportModule("pytest"));
    if (!pytest) PyErr_Clear();
    return static_cast<bool>(pytest);
}

[[noreturn]] void run_pytest_and_exit(const char* file) {
    const long rc = modules_installed() ? run_pytest({file}) : -3;
    test::exit_forked_child(rc == 0 ? 0 : 1);
}

// In a process of its own: the device starts there under the failing allocations, and neither
// an earlier row's device nor one these rows would retire reaches another row.
TEST(PytestSuite, GpuShortagesFilePasses) {
    if (!pytest_importable()) GTEST_SKIP() << "pytest is not importable in the embedded interpreter";
    const FreshProcess fresh;
    EXPECT_EXIT(run_pytest_and_exit("test_gpu_shortages.py"), ::testing::ExitedWithCode(0), "");
}

// Runs the shortage table; started by the table itself with ZARVEL_SHORTAGE_SERVER naming two
// descriptors, the same binary is the server that runs its cases instead (write_shortages.serve).
TEST(PytestSuite, WriteShortagesTablePasses) {
    ASSERT_TRUE(modules_installed()) << "cannot install the modules";
    if (const char* fds = std::getenv("ZARVEL_SHORTAGE_SERVER")) {
        PyObject* sys_path = PySys_GetObject("path");  // borrowed
        PyRef dir(PyUnicode_FromString(ZARVEL_PYTEST_DIR));
        ASSERT_TRUE(sys_path && dir && PyList_Insert(sys_path, 0, dir.get()) == 0);
        PyRef cases(PyImport_ImportModule("write_shortages"));
        PyRef done(cases ? PyObject_CallMethod(cases.get(), "serve", "s", fds) : nullptr);
        if (!done) PyErr_Print();
        EXPECT_TRUE(done) << "the shortage server failed";
        return;
    }
    expect_files_pass({"test_write_shortages_table.py"});
}

// The interpreter ends, in a forked child, while a daemon thread is inside a call: in Python code
// the call runs (a file's write) or computing without the lock. A slow finalizer holds the exiting
// interpreter until the thread takes the lock back and is ended there; the child's exit status is
// its own, with no report of the sanitizers.
TEST(ModuleExit, DaemonThreadsInsideCallsLetTheInterpreterEnd) {
    ASSERT_TRUE(modules_installed()) << "cannot install the modules";
    for (const char* call : {
             "im.save(WaitInTheWrite(), 'PNG')",
             "im.gaussian_blur(3.0).load()",
         }) {
        SCOPED_TRACE(call);
        PyRef globals(PyDict_New());
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        PyRef text(PyUnicode_FromString(call));
        PyDict_SetItemString(globals.get(), "call", text.get());
        PyRef builtins(PyImport_ImportModule("builtins"));
        PyRef done(PyObject_CallMethod(builtins.get(), "exec", "sO", R"(
import gc, os, threading, time
from zarvel_rs import _core_parallel as core
pid = os.fork()
if pid == 0:
    started = threading.Event()
    class WaitInTheWrite:
        def write(self, data):
            time.sleep(0.05)
            return len(data)
    def work():
        im = core.Image.new("L", (300, 200), 7)
        started.set()
        while True:
            eval(call)
    class FreedSlowly:
        def __del__(self, sleep=time.sleep):
            sleep(0.2)
    gc.disable()
    cycle = FreedSlowly()
    cycle.self = cycle
    del cycle
    threading.Thread(target=work, daemon=True).start()
    started.wait()
    time.sleep(0.1)
)",
                                       globals.get()));
        ASSERT_TRUE(done) << test::raised();
        const long pid = PyLong_AsLong(PyDict_GetItemString(globals.get(), "pid"));
        if (pid == 0) {
            alarm(20);
            test::exit_forked_child(Py_FinalizeEx() == 0 ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    }
}

// Daemon threads compile, submit and poll on the device while the script ends. Each device call
// is held open a few milliseconds (`set_runtime_call_hook`), so that the exit finds calls under
// way; it must wait for those and let no later one in, since the runtime's and the driver's exit
// handlers would run beside them (a compiler torn down under a compilation crashed the process).
// A call under way, or let in, once the exit's wait is over ends the process at once with status
// 86; the process must end with the script's own.
std::atomic<bool> g_exit_wait_over{false};

void hold_device_call() noexcept {
    for (int step = 0; step < 5; ++step) {
        if (g_exit_wait_over.load()) _exit(86);
        usleep(1000);
    }
    if (g_exit_wait_over.load()) _exit(86);
}

// Registered before the module's own exit callback, so it runs after that callback's wait; the
// threads' batches, slowed by the held calls, are still under way then.
PyObject* note_exit_wait_over(PyObject*, PyObject*) noexcept {
    g_exit_wait_over.store(true);
    usleep(300'000);
    Py_RETURN_NONE;
}

constexpr const char* DEVICE_WORK = R"(
import threading
from zarvel_rs import _core_parallel as core
core.enable_backend("gpu")
def image(mode, size=(61, 47)):
    channels = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}[mode]
    return core.Image.frombytes(mode, size, bytes(i * 29 % 256 for i in range(size[0] * size[1] * channels)))
FIRST_USES = [lambda im: im.gaussian_blur(1.5), lambda im: im.box_blur(2.0), lambda im: im.resize((40, 30), 2),
              lambda im: im.rotate(30.0, 2, True), lambda im: core.ops_posterize(im, 3), lambda im: im.convert("L")]
running = [threading.Event() for _ in range(3)]
def compile_first_uses():
    for mode in ("RGBA", "RGB", "LA", "L"):
        for use in FIRST_USES:
            use(image(mode)).load()
            running[0].set()
def run_batches():
    im = image("RGB")
    while True:
        core.chops_invert(im.transpose(1)).load()
        running[1].set()
def stream():
    im = image("RGB")
    while True:
        ex = core.GpuBatchExecutor(max_jobs=3)
        for key in range(3):
            ex.submit(core.chops_invert(im), key=key)
        while ex.next_result() is not None:
            pass
        ex.close()
        running[2].set()
for work in (compile_first_uses, run_batches, stream):
    threading.Thread(target=work, daemon=True).start()
for event in running:
    event.wait(20)
)";

[[noreturn]] void end_while_daemon_threads_use_the_device() {
    alarm(90);  // an exit that waits on a call for ever never ends
    static PyMethodDef marker{"_note_exit_wait_over", note_exit_wait_over, METH_NOARGS, nullptr};
    PyRef atexit(PyImport_ImportModule("atexit"));
    PyRef callback(PyCFunction_New(&marker, nullptr));
    PyRef registered(atexit && callback ? PyObject_CallMethod(atexit.get(), "register", "O", callback.get()) : nullptr);
    if (!registered || !modules_installed()) test::exit_forked_child(2);
    (void)compute::pool_gpu::layer::testing::set_runtime_call_hook(&hold_device_call);
    PyRef globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyRef builtins(PyImport_ImportModule("builtins"));
    PyRef done(PyObject_CallMethod(builtins.get(), "exec", "sO", DEVICE_WORK, globals.get()));
    if (!done) test::exit_forked_child(3);
    globals = PyRef();
    done = PyRef();
    Py_FinalizeEx();
    std::exit(7);
}

TEST(ModuleExit, DaemonThreadsOnTheDeviceLetTheScriptEndWithItsStatus) {
    PyRef util(PyImport_ImportModule("importlib.util"));
    PyRef spec(util ? PyObject_CallMethod(util.get(), "find_spec", "s", "wgpu") : nullptr);
    ASSERT_TRUE(spec) << test::raised();
    if (spec.get() == Py_None) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "the wgpu package is not installed in CI";
        GTEST_SKIP() << "the wgpu package is not installed";
    }
    const FreshProcess fresh;
    // The exit comes amid the first compilations, and among batches and streams of compiled pipelines.
    EXPECT_EXIT(end_while_daemon_threads_use_the_device(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace zarvel::_core
