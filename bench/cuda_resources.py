"""Registers and spills of every CUDA kernel for every target architecture.

Compiles each kernel source with nvcc for the architectures of a release
build and `--resource-usage`, and prints a Markdown table: per kernel, the
most registers per thread over its template instances on each architecture,
and the bytes of spill stores and loads where it spills; the same table goes
to bench/results as JSON. Needs the CUDA toolkit, not
a GPU; takes a while (every source is compiled for every architecture).

    python bench/cuda_resources.py [-j JOBS] [ARCH ...]      (default: 75 80 86 89 90 100 120)
"""

import argparse
import glob
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from timing import record  # noqa: E402

ARCHS = ("75", "80", "86", "89", "90", "100", "120")
ENTRY = re.compile(r"Compiling entry function '([^']+)' for 'sm_(\d+)'")
USAGE = re.compile(r"Used (\d+) registers")
SPILL = re.compile(r"(\d+) bytes spill stores, (\d+) bytes spill loads")


def resources(source: str, archs) -> dict:
    """{(mangled kernel, arch): (registers, spill store bytes, spill load bytes)} of one source."""
    gencode = [f"-gencode=arch=compute_{a},code=sm_{a}" for a in archs]
    cmd = ["nvcc", "-x", "cu", "-std=c++17", "--fmad=false", "-DCOILFIELD_CUDA=1", f"-I{ROOT}/src",
           "--resource-usage", "-c", source, "-o", os.devnull, *gencode]
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"nvcc failed on {source}:\n{out.stderr}")
    table, current, spills = {}, None, (0, 0)
    for line in out.stdout.splitlines() + out.stderr.splitlines():
        if m := ENTRY.search(line):
            current = (m.group(1), m.group(2))
            spills = (0, 0)
        elif current and (m := SPILL.search(line)):
            spills = (int(m.group(1)), int(m.group(2)))
        elif current and (m := USAGE.search(line)):
            table[current] = (int(m.group(1)), *spills)
            current = None
    return table


def demangled(names) -> dict:
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout.splitlines()
    return dict(zip(names, out))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("archs", nargs="*", default=ARCHS)
    parser.add_argument("-j", "--jobs", type=int, default=2)
    args = parser.parse_args()
    sources = sorted(glob.glob(f"{ROOT}/src/*/*.cu"))
    with ThreadPoolExecutor(args.jobs) as pool:
        tables = list(pool.map(lambda s: resources(s, args.archs), sources))
    # Every source includes the scan library's kernels; only ours are listed.
    usage = {k: v for t in tables for k, v in t.items() if k[0].startswith("_ZN9coilfield")}
    names = demangled(sorted({k for k, _ in usage}))
    # One row per kernel, the largest figure over its template instances.
    rows = {}
    for (mangled, arch), (regs, stores, loads) in usage.items():
        kernel = re.sub(r"\(anonymous namespace\)::|coilfield::|^void ", "", names[mangled]).split("(")[0]
        kernel = kernel.split("<")[0]
        old = rows.setdefault(kernel, {}).get(arch, (0, 0, 0))
        rows[kernel][arch] = (max(old[0], regs), max(old[1], stores), max(old[2], loads))
    print("| kernel | " + " | ".join(f"sm_{a}" for a in args.archs) + " |")
    print("|---|" + "---|" * len(args.archs))
    spilling = 0
    registers, spills_b = {}, {}
    for kernel in sorted(rows):
        cells = []
        for a in args.archs:
            regs, stores, loads = rows[kernel].get(a, (None, 0, 0))
            spills = f" (spills {stores}/{loads} B)" if stores or loads else ""
            cells.append("-" if regs is None else f"{regs}{spills}")
            spilling += bool(stores or loads)
            registers.setdefault(kernel, {})[f"sm_{a}"] = regs
            if stores or loads:
                spills_b.setdefault(kernel, {})[f"sm_{a}_stores_loads_b"] = [stores, loads]
        print(f"| `{kernel}` | " + " | ".join(cells) + " |")
    print(f"\nRegisters per thread, the most over a kernel's template instances ({len(names)} instances of "
          f"{len(rows)} kernels); {spilling} (kernel, architecture) pairs spill.")
    nvcc = subprocess.run(["nvcc", "--version"], capture_output=True, text=True).stdout.strip().splitlines()
    tables = {"registers per thread, the most over template instances": registers}
    if spills_b:
        tables["spill stores and loads (bytes)"] = spills_b
    record("cuda_resources", tables,
           {"nvcc": nvcc[-1] if nvcc else None, "archs": list(args.archs), "kernel_instances": len(names),
            "kernels": len(rows), "spilling_pairs": spilling})


if __name__ == "__main__":
    main()
