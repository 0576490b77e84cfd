"""Mode conversions next to OpenCV on the same data (not a test).

Converts one 4000x3000 RGB image to L, YCbCr, HSV and LAB through the module
(conversion plus evaluation of the pending record) and times cv2.cvtColor on the
same array:

    cmake --build build/dev --target _core_parallel
    PYTHONPATH=build/dev/stage python bench/convert_compare.py

Ratios are OpenCV's time over ours: above 1.0 we are faster. The outputs differ in
their rounding rules (OpenCV's HSV hue is 0..179, its LAB uses its own tables), so
only the work is comparable, not the bytes.
"""

import cv2
from peers import H, W, best, random_image
from zarvel_rs import _core_parallel as core


def main():
    image = random_image()
    ours = core.Image.frombytes("RGB", (W, H), image.tobytes())
    ours.load()
    pairs = {
        "L": cv2.COLOR_RGB2GRAY,
        "YCbCr": cv2.COLOR_RGB2YCrCb,
        "HSV": cv2.COLOR_RGB2HSV_FULL,
        "LAB": cv2.COLOR_RGB2LAB,
    }
    print(f"{'target':8} {'ours ms':>9} {'cv2 ms':>9} {'ratio':>7}")
    for target, code in pairs.items():
        t_ours = best(lambda: ours.convert(target).load())
        t_cv = best(lambda: cv2.cvtColor(image, code))
        print(f"{target:8} {t_ours:9.2f} {t_cv:9.2f} {t_cv / t_ours:7.2f}")


if __name__ == "__main__":
    main()
