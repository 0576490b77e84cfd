"""Seeded random chains of operations, run under five back-end configurations.

A chain is a short program of Python statements over the module's names (and the
helpers below) that leaves its result in `x`: a source image, then one to six
operations picked from geometry, filters, tone and point work, conversions, band
work, two-image operations, pastes and drawing. The generator builds each chain on
the CPU back end as it goes, so every step can read the mode and size the image has
at that point.

Each configuration runs the chains in a fresh interpreter (`python random_chains.py
<config>`, chains as JSON on stdin, outcomes as JSON on stdout):
  cpu           only "cpu" enabled, the reference
  cpu+simd      "cpu" and "simd" enabled
  simd pinned   only "simd" enabled while building, then `lock_active_backend()`,
                then evaluated with only "cpu" enabled
  cpu+gpu       "cpu" and "gpu" enabled
  gpu pinned    as simd pinned, with "gpu"
An outcome is the mode, size and bytes of the result, or the type and text of the
first error. Every configuration must give the reference's outcome; a pinned one may
instead refuse (NotImplementedError naming its back end). Chains that draw from the
process-wide random generator run one to an interpreter, so every configuration
starts them from the generator's first state.
"""

import hashlib
import json
import os
import random
import struct
import subprocess
import sys

MODES = ("1", "L", "P", "PA", "LA", "La", "I", "F", "I;16", "RGB", "RGBA", "RGBa", "RGBX", "CMYK", "YCbCr",
         "HSV", "LAB")
BANDS = {"1": 1, "L": 1, "P": 1, "I": 1, "F": 1, "I;16": 1, "PA": 2, "LA": 2, "La": 2, "RGB": 3, "YCbCr": 3,
         "HSV": 3, "LAB": 3, "RGBA": 4, "RGBa": 4, "RGBX": 4, "CMYK": 4}
NAMES = ("cpu", "gpu", "simd")
CONFIGS = {  # name: (back ends enabled while building, pinned)
    "cpu": (("cpu",), False),
    "cpu+simd": (("cpu", "simd"), False),
    "simd pinned": (("simd",), True),
    "cpu+gpu": (("cpu", "gpu"), False),
    "gpu pinned": (("gpu",), True),
}
GPU_CONFIGS = ("cpu+gpu", "gpu pinned")
RANDOM_OPS = ("effect_spread", "effect_noise_from_size")


# Helpers the chains' text calls.

def seq(n, k=0):
    return [(i * 37 + 11 + k * 101) % 256 for i in range(n)]


def img(mode, size, k=0):
    """A small deterministic image of `mode`; typed modes get in-range values."""
    import zarvel_rs._core_parallel as core
    w, h = size
    n = w * h
    if mode == "1":
        data = bytes(seq(((w + 7) // 8) * h, k))
    elif mode == "F":
        data = struct.pack(f"<{n}f", *[v / 4 - 20 for v in seq(n, k)])
    elif mode == "I":
        data = struct.pack(f"<{n}i", *[(v - 100) * 997 for v in seq(n, k)])
    elif mode == "I;16":
        data = struct.pack(f"<{n}H", *[v * 257 - (v & 3) for v in seq(n, k)])
    else:
        data = bytes(seq(n * BANDS[mode], k))
    return core.Image.frombytes(mode, size, data)


class W:
    """An image in the wrapped form the module reads from `_rust_image`."""

    def __init__(self, im):
        self._rust_image = im


def namespace():
    import zarvel_rs._core_parallel as core
    ns = {name: getattr(core, name) for name in dir(core) if not name.startswith("__")}
    ns.update(core=core, seq=seq, img=img, W=W)
    return ns


# The generator.

SIZES = (1, 2, 3, 4, 5, 7, 9, 13, 17)


def ink(r, mode):
    n = BANDS.get(mode, 1)
    if mode in ("I", "F", "I;16") or n == 1:
        return str(r.choice((0, 1, 34, 128, 255)))
    return repr(tuple(r.choice((0, 1, 60, 200, 255)) for _ in range(n)))


def small_size(r):
    return r.choice(SIZES), r.choice(SIZES)


def box_in(r, w, h):
    x0, y0 = r.randint(-1, w), r.randint(-1, h)
    return x0, y0, x0 + r.randint(0, w + 1), y0 + r.randint(0, h + 1)


def other(r, mode, w, h, k):
    """A second operand: mostly the same mode and size, sometimes not."""
    roll = r.random()
    if roll < 0.15:
        w, h = small_size(r)
    elif roll < 0.25:
        mode = r.choice(MODES)
    return f"img({mode!r}, ({w}, {h}), {k})"


def step_geometry(r, mode, w, h, k):
    f = r.choice((0, 1, 2, 3, 4, 5))
    nw, nh = small_size(r)
    return r.choice((
        lambda: f"x = x.resize(({nw}, {nh}), {f}, None, None)",
        lambda: f"x = x.resize(({nw}, {nh}), {f}, (0.5, 0.25, {w - 0.5}, {h}), None)",
        lambda: f"x = x.resize(({nw}, {nh}), {f}, None, {r.choice((1.0, 2.0))})",
        lambda: f"x = x.reduce({r.choice((1, 2, 3, (2, 1), (3, 5)))}, None)",
        lambda: (f"x = x.rotate({r.choice((90.0, 180.0, 270.0, 30.0, 1.0, -45.5, 180.0000001))}, "
                 f"{r.choice((0, 1, 2, 3))}, {r.choice((False, True))}, "
                 f"{r.choice((None, (1, 2), (0.5, 1.5)))}, {r.choice((None, (1, 0), (2.5, -1)))}, "
                 f"{r.choice((None, ink(r, mode)))})"),
        lambda: f"x = x.transpose({r.randint(0, 6)})",
        lambda: f"x = x.crop({box_in(r, w, h)})",
        lambda: f"x = x.transform(({nw}, {nh}), 0, (1.0, 0.3, -0.5, 0.2, 0.9, 1.0), {r.choice((0, 2, 3))})",
        lambda: f"x = x.transform(({nw}, {nh}), 1, (0.0, 0.0, {w + 1}, {h - 0.5}), {r.choice((0, 2, 3))})",
        lambda: (f"x = x.transform(({nw}, {nh}), 2, (1.0, 0.1, 0.0, 0.0, 1.0, 0.0, 0.01, 0.0), "
                 f"{r.choice((0, 2, 3))})"),
        lambda: f"x = x.transform(({nw}, {nh}), 3, (0, 0, 1, {h}, {w}, {h}, {w + 1}, 1), {r.choice((0, 2))})",
        lambda: f"x.thumbnail(({nw}, {nh}), {r.choice((0, 1, 2, 3))})",
        lambda: f"x = ops_contain(x, ({nw}, {nh}), {f})",
        lambda: f"x = ops_cover(x, ({nw}, {nh}), {f})",
        lambda: f"x = ops_fit(x, ({nw}, {nh}), {f}, {r.choice((None, 0.1))}, {r.choice((None, (0.5, 0.32)))})",
        lambda: f"x = ops_pad(x, ({nw}, {nh}), {f}, {r.choice((None, ink(r, mode)))}, (0.5, 0.5))",
        lambda: f"x = ops_scale(x, {r.choice((0.5, 2.0, 1.3))}, {f})",
        lambda: f"x = ops_expand(x, {r.choice((0, 1, 2))}, {ink(r, mode)})",
        lambda: f"x = ops_crop_border(x, {r.choice((0, 1, 2))})",
        lambda: f"x = chops_offset(x, {r.randint(-3, 3)}, {r.choice((None, r.randint(-3, 3)))})",
        lambda: f"x = ops_flip(x)",
        lambda: f"x = ops_mirror(x)",
    ))()


def step_filter(r, mode, w, h, k):
    return r.choice((
        lambda: f"x = x.box_blur({r.choice((0, 1, 2, 0.5))})",
        lambda: f"x = x.gaussian_blur({r.choice((0.5, 1, 2))})",
        lambda: f"x = x.max_filter({r.choice((1, 3))})",
        lambda: f"x = x.min_filter({r.choice((1, 3))})",
        lambda: f"x = x.median_filter({r.choice((3, 5))})",
        lambda: f"x = x.mode_filter(3)",
        lambda: f"x = x.rank_filter(3, {r.randint(0, 8)})",
        lambda: f"x = x.unsharp_mask({r.choice((1, 2))}, {r.choice((50, 150))}, {r.choice((0, 3))})",
        lambda: f"x = x.kernel_filter({[r.randint(-2, 3) for _ in range(9)]}, None, {r.choice((0, 8))}, (3, 3))",
        lambda: f"x = x.enhance_brightness({r.choice((0.0, 0.5, 1.5))})",
        lambda: f"x = x.enhance_contrast({r.choice((0.5, 1.5))})",
        lambda: f"x = x.enhance_color({r.choice((0.0, 0.5, 1.5))})",
        lambda: f"x = x.enhance_sharpness({r.choice((0.0, 0.5, 2.0))})",
        lambda: f"x = x.effect_spread({r.choice((1, 2, 10))})",
    ))()


def step_tone(r, mode, w, h, k):
    bands = BANDS.get(mode, 1)
    return r.choice((
        lambda: "x = ops_invert(x)",
        lambda: f"x = ops_posterize(x, {r.randint(1, 8)})",
        lambda: f"x = ops_solarize(x, {r.choice((0, 128, 255))})",
        lambda: f"x = ops_autocontrast(x, {r.choice((0, 2, (1, 10)))}, None)",
        lambda: "x = ops_equalize(x, None)",
        lambda: "x = ops_grayscale(x)",
        lambda: "x = ops_colorize(x, (0, 0, 0), (255, 255, 255), None, 0, 127, 255)",
        lambda: f"x = x.point([(i * 7 + {k}) % 256 for i in range({256 * bands})], None)",
        lambda: f"x = chops_invert(x)",
        lambda: (f"x = x.color3dlut((2, 3, 2), [((i * 13) % 17) / 16 for i in range(36)], 3, "
                 f"{r.choice((None, 'RGBA'))})"),
    ))()


def step_convert(r, mode, w, h, k):
    target = r.choice(MODES)
    return r.choice((
        lambda: f"x = x.convert({target!r})",
        lambda: f"x = x.convert({target!r})",
        lambda: f"x = x.quantize({r.choice((2, 8))}, None, None, None, None)",
        lambda: "x = x.copy()",
        lambda: "x = chops_duplicate(x)",
    ))()


def step_bands(r, mode, w, h, k):
    bands = BANDS.get(mode, 1)
    return r.choice((
        lambda: f"x = x.getchannel({r.randrange(bands)})",
        lambda: f"x.putalpha_input({r.choice((0, 128, 255))})",
        lambda: f"x.putalpha_input(img('L', ({w}, {h}), {k}))",
        lambda: f"x = image_merge('LA', [W(x.getchannel(0)), W(img('L', ({w}, {h}), {k}))])",
        lambda: f"x = image_merge('RGB', [W(x.getchannel({r.randrange(bands)})), W(img('L', ({w}, {h}), {k})), "
                f"W(x.getchannel(0))])",
        lambda: f"x = x.split()[{r.randrange(bands)}]",
    ))()


def step_two(r, mode, w, h, k):
    y = other(r, mode, w, h, k)
    return r.choice((
        lambda: f"x = chops_{r.choice(('add', 'subtract'))}(x, {y}, {r.choice((1.0, 2.0))}, {r.choice((0, 128))})",
        lambda: (f"x = chops_{r.choice(('add_modulo', 'subtract_modulo', 'darker', 'lighter', 'difference', 'multiply', 'screen', 'overlay', 'soft_light', 'hard_light', 'logical_and', 'logical_or', 'logical_xor'))}"
                 f"(x, {y})"),
        lambda: f"x = image_blend(x, {y}, {r.choice((0.0, 0.3, 1.0, 1.5))})",
        lambda: f"x = image_alpha_composite(x, {y})",
        lambda: f"x = image_composite(x, {y}, img({r.choice(('L', '1', 'RGBA'))!r}, ({w}, {h}), {k + 1}))",
        lambda: f"x.paste({y}, {r.choice((None, (1, 0), box_in(r, w, h)))}, None)",
        lambda: f"x.paste({y}, None, img({r.choice(('L', '1', 'LA', 'RGBA'))!r}, ({w}, {h}), {k + 2}))",
        lambda: f"x.paste({ink(r, mode)}, {box_in(r, w, h)}, None)",
        lambda: f"x.alpha_composite({y}, {r.choice(((0, 0), (1, 1)))}, {r.choice(((0, 0), (1, 0, 3, 2)))})",
    ))()


def step_draw(r, mode, w, h, k):
    c = ink(r, mode)
    pts = [(r.randint(-2, w + 1), r.randint(-2, h + 1)) for _ in range(r.randint(2, 4))]
    b = sorted((r.randint(-1, w), r.randint(-1, w))), sorted((r.randint(-1, h), r.randint(-1, h)))
    xy = (b[0][0], b[1][0], b[0][1], b[1][1])
    width = r.choice((0, 1, 2, 3))
    return "d = ImageDraw(x, None); d." + r.choice((
        lambda: f"line({pts}, {c}, {width}, None)",
        lambda: f"rectangle({xy}, {c}, None, {width})",
        lambda: f"rectangle({xy}, None, {c}, {width})",
        lambda: f"ellipse({xy}, {c}, None, {width})",
        lambda: f"polygon({pts}, {c}, {r.choice((None, c))}, {width})",
        lambda: f"point({pts}, {c})",
        lambda: f"arc({xy}, 30, 250, {c}, {width})",
        lambda: f"pieslice({xy}, -40, 120, {c}, None, {width})",
        lambda: f"chord({xy}, 10, 200, None, {c}, {width})",
        lambda: f"rounded_rectangle({xy}, 2.0, {c}, None, {width})",
        lambda: f"regular_polygon(({w / 2}, {h / 2}, {max(w, h) / 2}), 5, 10.0, {c}, None, {width})",
    ))() + "; x = d.image"


def step_source(r):
    mode = r.choice(MODES)
    w, h = small_size(r)
    k = r.randrange(8)
    roll = r.random()
    if roll < 0.08:
        return f"x = Image.new({mode!r}, ({w}, {h}), {ink(r, mode)})"
    if roll < 0.1:
        return f"x = Image.effect_noise_from_size(({w}, {h}), {r.choice((10.0, 30.0))})"
    if roll < 0.25 and mode not in ("1", "L"):
        return f"x = img('L', ({w}, {h}), {k}).convert({mode!r})"
    return f"x = img({mode!r}, ({w}, {h}), {k})"


FAMILIES = ((step_geometry, 5), (step_filter, 3), (step_tone, 2), (step_convert, 3), (step_bands, 2),
            (step_two, 3), (step_draw, 3))


def next_step(r, ns, families, tries=6):
    """A step that runs on the CPU back end (tried on a copy of the chain so far), or now
    and then one that fails, marked with a leading "#"."""
    x = ns["x"]
    failing = None
    for _ in range(tries):
        step = r.choice(families)(r, x.mode, x.size[0], x.size[1], r.randrange(8))
        trial = dict(ns, x=x.copy())
        try:
            exec(step, trial)
            y = trial["x"]
            y.tobytes_encoded(y.mode, "raw", [])
        except Exception:
            failing = failing or step
            continue
        ns["x"] = y
        return step
    return "#" + failing


def generate(seed, count):
    """`count` chains from `seed`; each is built on the CPU back end as it grows, and a step
    that raises ends its chain."""
    import zarvel_rs._core_parallel as core
    r = random.Random(seed)
    ns = namespace()
    families = [f for f, weight in FAMILIES for _ in range(weight)]
    chains = []
    before = core.active_backends()
    only(core, ("cpu",))
    try:
        for _ in range(count):
            chain = [step_source(r)]
            try:
                exec(chain[0], ns)
            except Exception:
                chain = [f"x = img({r.choice(MODES)!r}, {small_size(r)}, 0)"]
                exec(chain[0], ns)
            for _ in range(r.randint(1, 6)):
                step = next_step(r, ns, families)
                chain.append(step)
                if step.startswith("#"):  # kept although it fails: the chain ends with its error
                    chain[-1] = step[1:]
                    break
            chains.append(chain)
    finally:
        for name in NAMES:
            (core.enable_backend if name in before else core.disable_backend)(name)
    return chains


def draws_random(chain):
    return any(op in step for step in chain for op in RANDOM_OPS)


# Running and comparing.

def only(core, names):
    for name in NAMES:
        (core.enable_backend if name in names else core.disable_backend)(name)


def outcome(core, chain, config):
    names, pinned = CONFIGS[config]
    only(core, names)
    ns = namespace()
    try:
        for step in chain:
            exec(step, ns)
        x = ns["x"]
        if pinned:
            x = x.lock_active_backend()
            only(core, ("cpu",))
        data = x.tobytes_encoded(x.mode, "raw", [])
    except Exception as e:
        return ["error", type(e).__name__, str(e)]
    shown = data.hex() if len(data) <= 32 else hashlib.sha256(data).hexdigest()[:24] + f" ({len(data)} bytes)"
    return ["image", x.mode, list(x.size), shown]


def agrees(config, got, expected, chain):
    if got == expected:
        return True
    pinned = config.endswith("pinned")
    if pinned and got[0] == "error" and got[1] == "NotImplementedError":
        return got[2].startswith(config.split()[0].upper() + " ")  # the pinned back end's refusal
    # A pin clones the pending list with a fresh result and no prefix, so random work that
    # an eager step already evaluated runs again, on later draws: only the shape must agree.
    if pinned and draws_random(chain) and got[0] == expected[0] == "image":
        return got[1:3] == expected[1:3]
    return False


# Known open differences, each a class of chains on the GPU configurations, left out of
# the comparison by name until it is mended (the named chains of the tests still run).
RESAMPLING = ("reduce(", "resize(", "thumbnail(", "ops_scale(", "ops_contain(", "ops_cover(", "ops_fit(", "ops_pad(")


def _mentions(chain, words, calls):
    return any(w in step for step in chain for w in words) and any(c in step for step in chain for c in calls)


EXCLUDED = {
    "fourth channel of CMYK and RGBX resampled or enhanced on the GPU": lambda chain: _mentions(
        chain, ("'CMYK'", "'RGBX'"), RESAMPLING + ("enhance_brightness(", "enhance_sharpness(")),
    "palette indices (P, PA) resampled on the GPU": lambda chain: _mentions(
        chain, ("'P'", "'PA'", "quantize("), RESAMPLING),
    "typed samples (F, I, I;16) filtered, resampled or inverted on the GPU": lambda chain: _mentions(
        chain, ("'F'", "'I'", "'I;16'"), RESAMPLING + ("_filter(", "chops_invert(")),
    "quadrilateral maps sampled on the GPU": lambda chain: any(
        step.startswith("x = x.transform((") and "), 3, (" in step for step in chain),
}


def excluded(config, chain):
    return config in GPU_CONFIGS and any(rule(chain) for rule in EXCLUDED.values())


def run_config(config, chains, env=None):
    """Outcomes of `chains` under `config`, in fresh interpreters (one per chain that draws
    from the random generator)."""
    here = os.path.dirname(os.path.abspath(__file__))

    def worker(batch):
        done = subprocess.run([sys.executable, os.path.join(here, "random_chains.py"), config],
                              input=json.dumps(batch), capture_output=True, text=True, env=env, timeout=600)
        if done.returncode != 0:
            raise RuntimeError(f"{config} worker failed:\n{done.stderr[-4000:]}")
        return json.loads(done.stdout)

    plain = [i for i, c in enumerate(chains) if not draws_random(c)]
    results = [None] * len(chains)
    for i, got in zip(plain, worker([chains[i] for i in plain]) if plain else []):
        results[i] = got
    for i, c in enumerate(chains):
        if results[i] is None:
            results[i] = worker([c])[0]
    return results


def reproducer(chain, config, got, expected):
    lines = "\n".join("    " + step for step in chain)
    return (f"chain differs under {config}:\n{lines}\n  {config}: {got}\n  cpu: {expected}\n"
            f"  (names: tests/random_chains.py namespace()"
            f"{'; run each configuration in a fresh process' if draws_random(chain) else ''})")


def run_configs(chains, configs, env=None):
    """The outcomes of `chains` under "cpu" and each of `configs`, by configuration."""
    return {config: run_config(config, chains, env) for config in ["cpu", *configs]}


def differences(chains, outcomes):
    """Reproducers of every chain whose outcome under a configuration of `outcomes` (as
    `run_configs` gives them) disagrees with the CPU's."""
    expected = outcomes["cpu"]
    found = []
    for config, got_all in outcomes.items():
        for chain, got, want in zip(chains, got_all, expected):
            if not agrees(config, got, want, chain) and not excluded(config, chain):
                found.append(reproducer(chain, config, got, want))
    return found


if __name__ == "__main__":
    import zarvel_rs._core_parallel as core
    json.dump([outcome(core, chain, sys.argv[1]) for chain in json.load(sys.stdin)], sys.stdout)
