#!/usr/bin/env python3
"""Write the FreeType error messages, as freetype-py words them, one "code<TAB>message" line
per known code, to fonts/tests/fixtures/ft_error_messages.txt."""
import pathlib
import re

import freetype.ft_errors as ft_errors

OUT = pathlib.Path(__file__).resolve().parent.parent / "fonts/tests/fixtures/ft_error_messages.txt"


def main() -> None:
    lines = []
    for code in range(1, 256):
        text = re.fullmatch(r"FT_Exception:  \((.*)\)", str(ft_errors.FT_Exception(code)), re.S).group(1)
        if text != "unknown error":
            lines.append(f"{code}\t{text}\n")
    OUT.write_text("".join(lines))


if __name__ == "__main__":
    main()
