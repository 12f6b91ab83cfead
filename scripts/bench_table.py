#!/usr/bin/env python3
"""Runs every benchmark program of a build and prints one table of its figures.

    scripts/bench_table.py BUILD_DIR [--filter REGEX]

A figure is a benchmark that sets both the counters "ratio" (product / floor) and "target" (the
largest ratio allowed), its label (the figure's name) and the two measurements as counters
product_<unit> and floor_<unit> (unit ms, us, ns, kib or mib). A benchmark that sets "ratio"
without "target" is a figure shown without a target (its row says so; it never fails the
run). Every program BUILD_DIR/bench/*_bench runs with --benchmark_format=json; its other
benchmarks are not shown. The exit status is 0 when every figure meets its target, 1 when one
does not, 2 when a program fails.
"""

import argparse
import glob
import json
import os
import subprocess
import sys

UNITS = ("ms", "us", "ns", "kib", "mib")


def measurement(counters, prefix):
    for unit in UNITS:
        key = f"{prefix}_{unit}"
        if key in counters:
            value = counters[key]
            shown = f"{value:.0f}" if abs(value) >= 1000 else f"{value:.4g}"
            return f"{shown} {unit}"
    return "-"


def figures_of(program, benchmark_filter):
    args = [program, "--benchmark_format=json"]
    if benchmark_filter:
        args.append(f"--benchmark_filter={benchmark_filter}")
    run = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        sys.stderr.write(run.stderr)
        raise RuntimeError(f"{program} exited with status {run.returncode}")
    figures = []
    for b in json.loads(run.stdout).get("benchmarks", []):
        if b.get("error_occurred"):
            figures.append((os.path.basename(program), b["name"], None, b.get("error_message", "")))
            continue
        if "ratio" not in b:
            continue
        figures.append((os.path.basename(program), b.get("label") or b["name"], b, ""))
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--filter", default="", help="passed on as --benchmark_filter")
    options = parser.parse_args()

    programs = sorted(p for p in glob.glob(os.path.join(options.build_dir, "bench", "*_bench"))
                      if os.access(p, os.X_OK))
    if not programs:
        sys.stderr.write(f"no benchmark programs in {options.build_dir}/bench\n")
        return 2
    rows = []
    failed_programs = False
    for program in programs:
        print(f"running {os.path.basename(program)} ...", file=sys.stderr, flush=True)
        try:
            rows.extend(figures_of(program, options.filter))
        except (RuntimeError, json.JSONDecodeError) as e:
            sys.stderr.write(f"{e}\n")
            failed_programs = True

    header = ("figure", "product", "floor", "ratio", "target", "")
    table = []
    all_met = True
    for program, name, b, error in rows:
        if b is None:
            table.append((f"{program}: {name}", "-", "-", "-", "-", f"ERROR {error}"))
            all_met = False
            continue
        c = b
        if "target" not in c:
            table.append((name, measurement(c, "product"), measurement(c, "floor"),
                          f"{c['ratio']:.3f}", "-", "no target"))
            continue
        met = c["ratio"] <= c["target"]
        all_met = all_met and met
        table.append((name, measurement(c, "product"), measurement(c, "floor"),
                      f"{c['ratio']:.3f}", f"{c['target']:.3g}", "met" if met else "NOT MET"))
    widths = [max(len(str(r[i])) for r in [header] + table) for i in range(len(header))]
    line = "  ".join("-" * w for w in widths)
    print(line)
    print("  ".join(str(h).ljust(w) for h, w in zip(header, widths)))
    print(line)
    for r in table:
        print("  ".join(str(v).ljust(w) if i == 0 else str(v).rjust(w) if i < 5 else str(v)
                        for i, (v, w) in enumerate(zip(r, widths))))
    print(line)
    if failed_programs:
        return 2
    return 0 if all_met else 1


if __name__ == "__main__":
    sys.exit(main())
