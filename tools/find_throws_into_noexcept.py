#!/usr/bin/env python3
"""Lists the calls through which an exception could reach a frame that may not unwind: a
`noexcept` function (or a destructor) whose call may throw, where std::terminate would end
the process.

g++ marks such a frame in its exception table: a function that may not unwind but calls
something that may throw gets a table, and a call site that the table leaves out is one
where unwinding stops with std::terminate. This reads the built binary (the module, or a test
binary), so it sees the code after inlining, as it runs:

  - which calls may throw: a throw (`__cxa_throw`, `__cxa_rethrow`, `std::rethrow_exception`),
    the allocating `operator new`, libstdc++'s `std::__throw_*`, any other C++ function of
    another library (a C function never throws), and any function of the binary with a call
    that may throw and lets it go on (no entry in a table of its own, a cleanup, or a handler
    that does not take std::bad_alloc); calls through a pointer are listed apart, as unknown;
  - where they stop: the call sites of a table that no entry covers.

Each finding names the function, the call and one chain down to what throws.
tests/test_module_symbols.py runs it over the module the tests load and wants none; by hand,
on a Release build, e.g.
  python3 tools/find_throws_into_noexcept.py build/tests/stage/zarvel_rs/_core_parallel.abi3.so
"""

import argparse
import bisect
import collections
import re
import struct
import subprocess
import sys

THROWS = {
    "__cxa_throw", "__cxa_rethrow", "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE",
    "_Znwm", "_Znam", "_ZnwmSt11align_val_t", "_ZnamSt11align_val_t",
}
# C++ functions of libstdc++ that never throw, called from code that may not unwind.
NOTHROW = {
    "_ZdlPv", "_ZdaPv", "_ZdlPvm", "_ZdaPvm", "_ZdlPvSt11align_val_t", "_ZdlPvmSt11align_val_t",
    "_ZnwmRKSt9nothrow_t", "_ZnamRKSt9nothrow_t", "_ZSt9terminatev", "_ZSt18uncaught_exceptionsv",
    "_ZSt17current_exceptionv", "_ZNSt15__exception_ptr13exception_ptrD1Ev",
    "_ZNSt15__exception_ptr13exception_ptrC1ERKS0_", "_ZNSt15__exception_ptr13exception_ptr9_M_addrefEv",
    "_ZNSt15__exception_ptr13exception_ptr10_M_releaseEv", "_ZNSt18condition_variable10notify_allEv",
    "_ZNSt18condition_variable10notify_oneEv", "_ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE",
    "_ZNSt6chrono3_V212steady_clock3nowEv", "_ZNSt6chrono3_V212system_clock3nowEv", "_ZSt11_Hash_bytesPKvmm",
    "_ZNSt28__atomic_futex_unsigned_base19_M_futex_notify_allEPj", "_ZSt13set_terminatePFvvE",
    "_ZNSt18condition_variableC1Ev", "_ZNSt18condition_variableD1Ev", "_ZNSt9bad_allocD1Ev",
    "_ZNSt9exceptionD2Ev", "_ZNKSt9exception4whatEv", "_ZNSt6thread20hardware_concurrencyEv",
    "_ZSt20__throw_system_errori",  # only where a lock fails, which ours never do
    "_ZNSt8ios_base4InitC1Ev", "_ZNSt8ios_base4InitD1Ev", "_ZNSt13random_device7_M_finiEv",
    "_ZNKSt8__detail20_Prime_rehash_policy11_M_next_bktEm",
}
# Tree, list and number helpers of libstdc++, which never throw.
NOTHROW_FAMILY = re.compile(r"^_ZSt(18|19|20|28|29)_Rb_tree_|^_ZNSt8__detail15_List_node_base|^_ZSt\d+(from|to)_chars")
# What only a broken assumption throws (a variant read as another alternative, an index out of
# range): listed only with --logic.
LOGIC = re.compile(r"^_ZSt\d+__throw_(bad_variant_access|logic_error|out_of_range|invalid_argument|domain_error)"
                   r"|^_ZNSt11logic_errorC")
CATCHES = {"_ZTISt9bad_alloc", "_ZTISt9exception"}  # what a handler must take for std::bad_alloc
THROW_HELPER = re.compile(r"^_ZSt\d+__throw_")


class Elf:
    def __init__(self, path):
        self.path = path
        self.data = open(path, "rb").read()
        d = self.data
        assert d[:4] == b"\x7fELF" and d[4] == 2, "a 64-bit ELF file"
        shoff, = struct.unpack_from("<Q", d, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 0x3A)
        headers = [struct.unpack_from("<IIQQQQIIQQ", d, shoff + i * shentsize) for i in range(shnum)]
        names = headers[shstrndx]
        self.sections = {}
        for h in headers:
            end = d.index(b"\0", names[4] + h[0])
            name = d[names[4] + h[0]:end].decode()
            self.sections[name] = (h[3], h[4], h[5])  # address, offset, size

    def section(self, name):
        return self.sections.get(name)


def uleb(b, i):
    r = s = 0
    while True:
        x = b[i]
        i += 1
        r |= (x & 0x7F) << s
        s += 7
        if x < 0x80:
            return r, i


def sleb(b, i):
    r, end = uleb(b, i)
    if b[end - 1] & 0x40:  # the sign bit of the last group
        r -= 1 << (7 * (end - i))
    return r, end


def encoded(b, i, enc, here):
    """Reads a DW_EH_PE-encoded pointer at b[i] (b's byte i lies at address `here`)."""
    if enc == 0xFF:
        return None, i
    fmt = enc & 0x0F
    if fmt == 0x01:
        v, j = uleb(b, i)
    elif fmt == 0x09:
        v, j = sleb(b, i)
    else:
        size, code = {0x00: (8, "<Q"), 0x02: (2, "<H"), 0x03: (4, "<I"), 0x04: (8, "<Q"), 0x0A: (2, "<h"),
                      0x0B: (4, "<i"), 0x0C: (8, "<q")}[fmt]
        v, = struct.unpack_from(code, b, i)
        j = i + size
    if enc & 0x70 == 0x10 and v != 0:  # as the unwinder reads it: zero stays null
        v += here
    return v, j


def frames(elf):
    """(start, end, lsda address or None) of every FDE."""
    address, off, size = elf.section(".eh_frame")
    b = elf.data[off:off + size]
    cies, out, i = {}, [], 0
    while i < len(b):
        length, = struct.unpack_from("<I", b, i)
        if length == 0:
            break
        start = i + 4
        cie_id, = struct.unpack_from("<I", b, start)
        if cie_id == 0:
            j = start + 5
            aug = b[j:b.index(b"\0", j)].decode()
            j += len(aug) + 1
            _, j = uleb(b, j)
            _, j = sleb(b, j)
            _, j = uleb(b, j)
            fde_enc, lsda_enc = 0, 0xFF
            if aug.startswith("z"):
                _, j = uleb(b, j)
                for c in aug[1:]:
                    if c == "R":
                        fde_enc = b[j]
                        j += 1
                    elif c == "L":
                        lsda_enc = b[j]
                        j += 1
                    elif c == "P":
                        penc = b[j]
                        _, j = encoded(b, j + 1, penc, address + j + 1)
            cies[i] = (aug, fde_enc, lsda_enc)
        else:
            aug, fde_enc, lsda_enc = cies[start - cie_id]
            j = start + 4
            pc, j = encoded(b, j, fde_enc, address + j)
            span, j = encoded(b, j, fde_enc & 0x0F, address + j)
            lsda = None
            if aug.startswith("z"):
                n, j = uleb(b, j)
                if n and lsda_enc != 0xFF:
                    lsda, _ = encoded(b, j, lsda_enc, address + j)
                    lsda = lsda or None
            out.append((pc, pc + span, lsda))
        i = start + length
    return out


def relocated_names(elf):
    """Symbol names of the dynamic relocations, by the address they fill (a handler's type)."""
    out = {}
    text = subprocess.run(["readelf", "-rW", elf.path], capture_output=True, text=True).stdout
    for line in text.splitlines():
        f = line.split()
        if len(f) >= 5 and re.fullmatch(r"[0-9a-f]{16}", f[0]):
            out[int(f[0], 16)] = f[4].split("@")[0]
    return out


def call_sites(elf, start, lsda, relocs):
    """The LSDA's call-site entries: (from, to, landing pad, catches std::bad_alloc)."""
    address, off, size = elf.section(".gcc_except_table")
    b = elf.data[off:off + size]
    i = lsda - address
    lpstart_enc = b[i]
    lpstart, i = encoded(b, i + 1, lpstart_enc, address + i + 1)
    lpstart = start if lpstart is None else lpstart
    ttype_enc = b[i]
    i += 1
    ttype_base = None
    if ttype_enc != 0xFF:
        t, i = uleb(b, i)
        ttype_base = i + t
    cs_enc = b[i]
    n, i = uleb(b, i + 1)
    table_end = i + n
    entries = []
    while i < table_end:
        cs_start, i = encoded(b, i, cs_enc, 0)
        cs_len, i = encoded(b, i, cs_enc, 0)
        lp, i = encoded(b, i, cs_enc, 0)
        action, i = uleb(b, i)
        entries.append((cs_start, cs_len, lp, action))
    actions = table_end

    def catches(action):
        k = actions + action - 1
        while True:
            f, k2 = sleb(b, k)
            nxt, _ = sleb(b, k2)
            if f > 0 and ttype_base is not None:
                size_of = {0x00: 8, 0x03: 4, 0x04: 8, 0x0B: 4, 0x0C: 8}[ttype_enc & 0x0F]
                at = ttype_base - f * size_of
                p, _ = encoded(b, at, ttype_enc & 0x7F, address + at)
                if not p:
                    return True  # catch (...)
                if relocs.get(p) in CATCHES:  # the slot, indirect, that the type's address fills
                    return True
            if nxt == 0:
                return False
            k = k2 + nxt

    return [(lpstart + s, lpstart + s + ln, lp, bool(lp) and action != 0 and catches(action))
            for s, ln, lp, action in entries]


def disassemble(path):
    """{function: (start, [(call address, next address, target name or None)])}."""
    out = subprocess.run(["objdump", "-d", "-w", "--no-show-raw-insn", path], capture_output=True, text=True).stdout
    funcs, current = {}, None
    head = re.compile(r"^([0-9a-f]+) <(.+)>:$")
    insn = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
    pending = None
    for line in out.splitlines():
        m = head.match(line)
        if m:
            current = m.group(2)
            funcs[current] = (int(m.group(1), 16), [])
            pending = None
            continue
        m = insn.match(line)
        if not m or current is None:
            continue
        at = int(m.group(1), 16)
        if pending is not None:
            funcs[current][1].append((pending[0], at, pending[1]))
            pending = None
        op, args = m.group(2), m.group(3)
        if op.startswith("call") or (op == "jmp" and "<" in args and "+" not in args.split("<")[1]):
            t = re.search(r"<([^>+]+)(\+0x[0-9a-f]+)?>", args)
            name = t.group(1) if t and not t.group(2) else None
            if name and name.endswith("@plt"):
                name = name[:-4]
            if op.startswith("call") and "*" in args:
                name = None
            if op == "jmp":
                # Into a function's own cold part is no call.
                if name and not name.endswith(".cold"):
                    funcs[current][1].append((at, at + 1, name))  # a tail call: the caller's frame is gone
            else:
                pending = (at, name)
    return funcs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--indirect", action="store_true", help="also list calls through a pointer")
    ap.add_argument("--logic", action="store_true", help="also count what only a broken assumption throws")
    args = ap.parse_args()
    elf = Elf(args.binary)
    relocs = relocated_names(elf)
    by_start = {s: (s, e, lsda) for s, e, lsda in frames(elf)}
    starts = sorted(by_start)
    funcs = disassemble(args.binary)
    defined = set(funcs)

    def frame_of(at):
        k = bisect.bisect_right(starts, at) - 1
        if k < 0:
            return None
        s, e, lsda = by_start[starts[k]]
        return (s, e, lsda) if s <= at < e else None

    tables = {}
    sites = collections.defaultdict(list)  # function -> [(call address, target, disposition)]
    for name, (_, calls) in funcs.items():
        for at, nxt, target in calls:
            fr = frame_of(at)
            if fr is None or fr[2] is None:
                disp = "on"
            else:
                if fr[2] not in tables:
                    tables[fr[2]] = call_sites(elf, fr[0], fr[2], relocs)
                ip = nxt - 1
                hit = [c for c in tables[fr[2]] if c[0] <= ip < c[1]]
                if not hit:
                    disp = "stop"
                elif hit[0][3]:
                    disp = "caught"
                else:
                    disp = "on"
            sites[name].append((at, target, disp))

    def source(target):
        if target is None or target in NOTHROW or NOTHROW_FAMILY.match(target):
            return False
        if LOGIC.match(target):
            return args.logic
        if target in THROWS or THROW_HELPER.match(target):
            return True
        if target in defined:
            return False
        return target.startswith("_Z")  # another library's C++ function

    # Fixed point: a function throws where a call that lets an exception on may throw.
    why = {}
    changed = True
    while changed:
        changed = False
        for name, ss in sites.items():
            if name in why:
                continue
            for at, target, disp in ss:
                if disp == "on" and target is not None and (source(target) or target in why):
                    why[name] = target
                    changed = True
                    break

    def chain(target):
        out, seen = [target], {target}
        while target in why and why[target] not in seen:
            target = why[target]
            seen.add(target)
            out.append(target)
        return out

    findings = []
    for name, ss in sites.items():
        for at, target, disp in ss:
            if disp != "stop":
                continue
            if target is None:
                if args.indirect:
                    findings.append((name, at, ["(through a pointer)"]))
                continue
            if source(target) or target in why:
                findings.append((name, at, chain(target)))
    names = sorted({f[0] for f in findings} | {c for f in findings for c in f[2]})
    text = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout.splitlines()
    demangle = dict(zip(names, text))
    for name, at, ch in sorted(findings, key=lambda f: demangle.get(f[0], f[0])):
        print(f"{demangle.get(name, name)}\n  at {at:#x}: " + "\n    -> ".join(demangle.get(c, c) for c in ch))
    print(f"{len(findings)} call sites", file=sys.stderr)


if __name__ == "__main__":
    main()
