#!/usr/bin/env python3
"""Writes fonts/src/autohint/adjustments.inc, the auto-hinter's per-character accent and tilde
adjustments: {code point, flags} sorted by code point, from the list below by flag value."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "fonts", "src", "autohint", "adjustments.inc")

# Flag bits: 0x1 move the accent up, 0x2 move the lowest contour down, 0x4 use the second-highest
# contour, 0x10/0x20/0x40 tilde at the top/bottom/second-highest contour, 0x100/0x200/0x400/0x800
# no blue zone above the capitals/below the base line/above the x-height/below the small base
# line, 0x1000 the accent height limit of punctuation.
BY_FLAGS = {
    0x1: """0069-006A 00A1 00AA 00BA 00BF-00C2 00C4-00C5 00C8-00CF 00D2-00D4 00D6 00D9-00DD 00E0-00E2
        00E4-00E5 00E8-00EF 00F2-00F4 00F6 00F9-00FD 00FF-0103 0106-010E 0112-0117 011A-0121 0123-0125
        012A-012D 0130 0133-0135 0139-013A 0143-0144 0147-0148 014C-0151 0154-0155 0158-015D 0160-0161
        0164 016A-0171 0174-017E 01C4 01CC-01D4 01E2-01E3 01E6-01E9 01EE-01F0 01F4-01F5 01F8-01F9
        01FC-0217 021E-021F 0226-0227 022E-022F 0232-0233 0249 0268 02B2 03AA-03AF 03CA-03CE 03D4 03F3
        0400-0401 0403 0407 040C-040E 0419 0439 0450-0451 0453 0456-0458 045C-045E 0476-0477 047E-047F
        04C1-04C2 04D0-04D3 04D6-04D7 04DA-04DF 04E2-04E7 04EA-04F5 04F8-04F9 13A5 1D62 1DA4 1DA8
        1E02-1E03 1E0A-1E0B 1E1E-1E23 1E26-1E27 1E30-1E31 1E3E-1E41 1E44-1E45 1E54-1E59 1E60-1E61
        1E64-1E67 1E6A-1E6B 1E80-1E87 1E8A-1E91 1E97-1E9B 1EA2-1EA3 1EBA-1EBB 1EC8-1EC9 1ECE-1ECF
        1EE6-1EE7 1EF2-1EF3 1EF6-1EF7 1F00-1F05 1F10-1F15 1F20-1F25 1F30-1F35 1F40-1F45 1F50-1F55
        1F60-1F65 1F70-1F7D 1FB0-1FB1 1FB8-1FB9 1FD0-1FD1 1FD8-1FD9 1FE0-1FE1 1FE4-1FE5 1FE8-1FE9 2071
        2170-2173 2175-2178 217A-217B 2C7C 2CC2-2CC3 2E18""",
    0x2: """0122 0136-0137 013B-013C 0145-0146 0156-0157 0218-021B 1D09 1D4E 1E00-1E01 1E04-1E07 1E0C-1E13
        1E18-1E19 1E24-1E25 1E2A-1E2B 1E32-1E37 1E3A-1E3D 1E42-1E43 1E46-1E4B 1E5A-1E5B 1E5E-1E5F
        1E62-1E63 1E6C-1E73 1E76-1E77 1E7E-1E7F 1E88-1E89 1E92-1E96 1EA0-1EA1 1EB8-1EB9 1ECA 1ECC-1ECD
        1EE4-1EE5 1EF4-1EF5 1F88-1F8F 1F98-1F9F 1FA8-1FAF 1FB3 1FBC 1FC3 1FCC 1FF3 1FFC 20AB 20C0""",
    0x3: """1E38-1E39 1E5C-1E5D 1E68-1E69 1EAC-1EAD 1EB6-1EB7 1EC6-1EC7 1ECB 1ED8-1ED9 1F80-1F85 1F90-1F95
        1FA0-1FA5 1FB2 1FB4 1FC2 1FC4 1FF2 1FF4""",
    0x4: """01D5-01DC 01DE-01E1 01FA-01FB 022A-022D 0230-0231 0390 03B0 047C-047D 1E14-1E17 1E2E-1E2F
        1E50-1E53 1E7A-1E7B 1EA4-1EA9 1EAE-1EB3 1EBE-1EC3 1ED0-1ED5 1FD2-1FD3 1FE2-1FE3""",
    0x11: """00C3 00D1 00D5 00E3 00F1 00F5 0128-0129 0168-0169 1E7C-1E7D 1EBC-1EBD 1EF8-1EF9 1FB6 1FC6 1FD6
        1FE6 1FF6""",
    0x13: "1FB7 1FC7 1FF7",
    0x14: """1EAA-1EAB 1EB4-1EB5 1EC4-1EC5 1ED6-1ED7 1F06-1F07 1F26-1F27 1F36-1F37 1F56-1F57 1F66-1F67 1FD7
        1FE7""",
    0x16: "1F86-1F87 1F96-1F97 1FA6-1FA7",
    0x22: "1E1A-1E1B 1E2C 1E74-1E75",
    0x23: "1E2D",
    0x44: "1E4C-1E4F 1E78-1E79",
    0x100: "0187 01A0 01AF 0490 A680",
    0x101: "1EDA 1EDC 1EDE 1EE8 1EEA 1EEC",
    0x102: "1EE2 1EF0",
    0x111: "1EE0 1EEE",
    0x200: """0051 00C7 0104 0118 012E 015E 0162 0172 01AE 01EA 0224 0228 03CF 03E2 040F 0426 0429 0480 0496
        0498 049A 04A2 04AA 04AC 04B2 04B4 04B6 04BE 04C5 04C9 04CB 04CD 04F6 04FA 0506 0524 0526 052E
        1E28 2C64 2C67 2C69 2C6B 2C6E 2C7E-2C7F A640 A642 A688 A68A A68E A690 A696 A726 A756 A758 A790
        A7C4-A7C6""",
    0x201: "01EC 048A 1E08 1E1C",
    0x300: "00D8 023A-023B A7C0 A7CC",
    0x400: "0188 01A1 01A5 01B0 01B4 0260 029B 02A0 0491 A681",
    0x401: "1EDB 1EDD 1EDF 1EE9 1EEB 1EED",
    0x402: "1EE3 1EF1",
    0x411: "1EE1 1EEF",
    0x800: """00E7 0105 0119 015F 0163 0173 01AB 01EB 0225 0229 023F-0240 0256 0267 0272-0273 027B 027D 0282
        0288 0290 02B5 03D7 03D9 03E3 0446 0449 045F 0481 0497 0499 049B 04A3 04AB 04AD 04B3 04B5 04B7
        04BF 04C6 04CA 04CC 04CE 04F7 04FB 0507 0525 0527 052F 1D51 1D80-1D82 1D84-1D87 1D89-1D8A
        1D8C-1D95 1D97-1D9A 1DA9-1DAA 1DAC 1DAE-1DAF 1DB3 1DB5 1DBC 1E29 2C68 2C6A 2C6C A641 A643 A689
        A68B A68F A691 A697 A727 A771-A774 A776 A791 A794-A795 AB3C AB46 AB5C AB66-AB67""",
    0x801: "012F 01ED 048B 1D96 1E09 1E1D",
    0xC00: "00F8 A7C1 A7CD",
    0x1001: "0021 003F 00A6 01C3 203C-203D 2047-2049 2E2E",
}

COUNTS = {0x1: 420, 0x2: 121, 0x3: 39, 0x4: 64, 0x11: 21, 0x13: 3, 0x14: 20, 0x16: 6, 0x22: 5, 0x23: 1,
          0x44: 6, 0x100: 5, 0x101: 6, 0x102: 2, 0x111: 2, 0x200: 60, 0x201: 4, 0x300: 5, 0x400: 10,
          0x401: 6, 0x402: 2, 0x411: 2, 0x800: 106, 0x801: 6, 0xC00: 3, 0x1001: 10}


def entries():
    out = {}
    for flags, text in BY_FLAGS.items():
        cps = []
        for token in text.split():
            a, _, b = token.partition("-")
            cps += range(int(a, 16), int(b or a, 16) + 1)
        if len(cps) != COUNTS[flags]:
            raise SystemExit(f"flags 0x{flags:X}: {len(cps)} entries, expected {COUNTS[flags]}")
        for cp in cps:
            if cp in out:
                raise SystemExit(f"U+{cp:04X} listed twice")
            out[cp] = flags
    return sorted(out.items())


def main():
    items = entries()
    if len(items) != 935:
        raise SystemExit(f"{len(items)} entries, expected 935")
    lines = ["// Generated by tools/make_autohint_adjustments.py; do not edit.",
             f"constexpr std::array<Adjustment, {len(items)}> ADJUSTMENTS{{{{"]
    row = []
    for cp, flags in items:
        row.append(f"{{0x{cp:04X}, 0x{flags:X}}}")
        if len(row) == 6:
            lines.append("    " + ", ".join(row) + ",")
            row = []
    if row:
        lines.append("    " + ", ".join(row) + ",")
    lines.append("}};")
    with open(sys.argv[1] if len(sys.argv) > 1 else OUT, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
