#!/usr/bin/env python3
"""check-plugin.py NM CPU_FAMILY PLUGIN: the cross-built plug-in is an ELF
object a device of that CPU family loads (64-bit ARM, or 32-bit ARM EABI5
hard-float) and exports only its descriptor."""
import struct
import subprocess
import sys

EM_ARM, EM_AARCH64 = 40, 183
EF_ARM_EABIMASK, EF_ARM_EABI_VER5 = 0xFF000000, 0x05000000
EF_ARM_ABI_FLOAT_HARD = 0x400


def elf_header(path):
    with open(path, "rb") as f:
        h = f.read(64)
    if h[:4] != b"\x7fELF" or h[5] != 1:
        sys.exit(f"{path}: not a little-endian ELF object")
    bits = 64 if h[4] == 2 else 32
    machine = struct.unpack_from("<H", h, 18)[0]
    flags = struct.unpack_from("<I", h, 48 if bits == 64 else 36)[0]
    return bits, machine, flags


def main():
    nm, family, plugin = sys.argv[1:4]
    bits, machine, flags = elf_header(plugin)
    print(f"{plugin}: ELF{bits} machine {machine} flags {flags:#x}")
    faults = []
    if family == "aarch64":
        if (bits, machine) != (64, EM_AARCH64):
            faults.append("not a 64-bit ARM aarch64 object")
    elif family == "arm":
        if (bits, machine) != (32, EM_ARM):
            faults.append("not a 32-bit ARM object")
        if flags & EF_ARM_EABIMASK != EF_ARM_EABI_VER5:
            faults.append("not EABI version 5")
        if not flags & EF_ARM_ABI_FLOAT_HARD:
            faults.append("not the hard-float ABI")
    else:
        faults.append(f"no expectation for CPU family {family}")

    run = subprocess.run([nm, "-D", "--defined-only", plugin],
                         capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stderr, end="")
        print(f"FAIL: {nm} cannot read {plugin}")
        return 1
    out = run.stdout
    exported = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    print("exported:", " ".join(exported) or "(nothing)")
    if exported != ["gst_plugin_desc"]:
        faults.append("exports other than gst_plugin_desc: " + " ".join(exported))

    for f in faults:
        print("FAIL:", f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
