"""Text drawing and measuring beside pyvips (not a test).

ImageDraw.text and textbbox of a 60-character line of DejaVu Sans at 12, 24 and 64
pixels on a 1000 x 200 RGB image, with a font object and without one (the default
font opened per call, at the size through `font_size`). The peer renders the same
line with Image.text from the same font file and composites it onto the image;
its "bbox" is that render's size. Ratios are the peer's time over ours, so above
1.0 we are faster. Run with the module on PYTHONPATH, and pyvips where its libvips
renders text (the peer columns are left out otherwise).
"""

import os

from peers import best

from zarvel_rs import _core_parallel as core

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
LINE = "The quick brown fox jumps over the lazy dog, 0123456789 ABCDE"[:60]
W, H = 1000, 200

try:
    import pyvips
except ImportError:  # pragma: no cover - the peer is optional
    pyvips = None


def ours(size):
    font = core.ImageFont.truetype(DEJAVU, size)
    image = core.Image.new("RGB", (W, H), (255, 255, 255))

    def draw_with_font():
        core.ImageDraw(image).text((10, 50), LINE, fill=(0, 0, 0), font=font)

    def draw_default():
        core.ImageDraw(image).multiline_text((10, 50), LINE, fill=(0, 0, 0), font_size=size)

    d = core.ImageDraw(image)
    return {
        "text, font": best(draw_with_font),
        "text, default font": best(draw_default),
        "textbbox, font": best(lambda: d.textbbox((10, 50), LINE, font=font)),
        "textbbox, default font": best(lambda: d.textbbox((10, 50), LINE, font_size=size)),
    }


def peer(size):
    # Without its operation cache the peer renders on every call, as we do.
    pyvips.cache_set_max(0)
    base = (pyvips.Image.black(W, H, bands=3) + 255).cast("uchar").copy(interpretation="srgb")

    def render():
        return pyvips.Image.text(LINE, fontfile=DEJAVU, font=f"DejaVu Sans {size}px", dpi=72)

    def draw():
        mask = render()
        ink = mask.new_from_image([0, 0, 0]).bandjoin(mask).copy(interpretation="srgb")
        base.composite2(ink, "over", x=10, y=50).copy_memory()

    def measure():
        mask = render()
        return mask.width, mask.height

    return {"text": best(draw), "textbbox": best(measure)}


def main():
    print(f"load average {os.getloadavg()[0]:.2f}")
    for size in (12, 24, 64):
        mine = ours(size)
        theirs = peer(size) if pyvips else {}
        for name, ms in mine.items():
            line = f"{size:3d} px {name:24s} {ms:8.3f} ms"
            other = theirs.get(name.split(",")[0])
            if other is not None:
                line += f"   pyvips {other:8.3f} ms   ratio {other / ms:5.2f}"
            print(line)


if __name__ == "__main__":
    main()
