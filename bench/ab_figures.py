#!/usr/bin/env python3
"""Puts the figures of A/B benchmark runs side by side (bench/ab.sh).

Reads RUNS/A-<round>.txt and RUNS/B-<round>.txt. A figure is a number in a line of output;
lines are matched across runs by their text with every number taken out (the n-th line of
that text, when it repeats). For each line that every run of both sides printed, and whose
numbers were not all the same everywhere, prints the line's text, then the median of each
number on side A and on side B and the ratio B/A.

    python3 bench/ab_figures.py RUNS
"""
import collections
import glob
import os
import re
import statistics
import sys

# A number standing on its own: not the digits of a word such as "p99" or "v1".
NUMBER = re.compile(r"(?<![\w.])-?\d+(?:\.\d+)?(?!\w|\.\d)")
THOUSANDS = re.compile(r"(?<=\d),(?=\d{3}\b)")


def figures(path):
    """Maps each line's shape (its text with '#' for each number) to its numbers."""
    seen = collections.Counter()
    out = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = THOUSANDS.sub("", line.rstrip("\n"))
            numbers = [float(n) for n in NUMBER.findall(line)]
            if not numbers:
                continue
            shape = NUMBER.sub("#", line).strip()
            seen[shape] += 1
            out[(shape, seen[shape])] = numbers
    return out


def show(value):
    if value == int(value) and abs(value) < 1e15:
        return str(int(value))
    return f"{value:.4g}"


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    runs = sys.argv[1]
    sides = {}
    for side in ("A", "B"):
        paths = sorted(glob.glob(os.path.join(runs, f"{side}-*.txt")))
        sides[side] = [figures(p) for p in paths]
    if not sides["A"] or not sides["B"]:
        print("no successful run on one side: nothing to compare")
        return 1
    every = sides["A"] + sides["B"]
    # In the order the first run of A printed them.
    shared = [k for k in every[0] if all(k in run and len(run[k]) == len(every[0][k]) for run in every)]
    print(f"\nfigures (median of {len(sides['A'])} runs of A, {len(sides['B'])} of B):")
    for key in shared:
        values = [run[key] for run in every]
        if all(v == values[0] for v in values):
            continue
        width = len(values[0])
        med = {s: [statistics.median(run[key][i] for run in sides[s]) for i in range(width)] for s in sides}
        ratios = ["-" if a == 0 else f"{b / a:.2f}" for a, b in zip(med["A"], med["B"])]
        print(f"  {key[0]}" + (f"  (#{key[1]})" if key[1] > 1 else ""))
        cells = [[show(v) for v in med["A"]], [show(v) for v in med["B"]], ratios]
        col = [max(len(c[i]) for c in cells) for i in range(width)]
        for label, row in zip(("A  ", "B  ", "B/A"), cells):
            print("    " + label + "  " + "  ".join(v.rjust(w) for v, w in zip(row, col)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
