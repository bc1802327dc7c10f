#!/usr/bin/python3
"""Runs clang-tidy (the repo's .clang-tidy) on every translation unit of src/
and tools/, with the compile database of a clang build (default build/clang,
preset "clang"; a g++ database carries flags clang does not know).

    scripts/tidy.py [--build-dir DIR] [--jobs N] [--no-cache] [--record] [FILE...]

A unit that passed is remembered in a cache (MP_TIDY_CACHE, default
~/.cache/meshprobe/tidy) under a key made of the clang-tidy version, the
.clang-tidy file, the unit's compile flags and its preprocessed text with
comments (so headers, system headers, macros and NOLINT comments are in it),
with the tree's own path taken out: a later run, in this tree or any other
clone, checks again only what changed.

The tree also carries the keys of its clean units in scripts/tidy-clean.txt,
so that a fresh clone (CI) checks only the units that changed since someone
last recorded a clean run: --record rewrites that file from a run of every
unit that found nothing (it refuses after a finding, or with FILE arguments).
A key is a hash of everything clang-tidy reads, so a unit whose text, flags,
headers, compiler headers, configuration or clang-tidy differ from the
recorded run has another key and is checked again; the file can only spare
work, never hide a finding. --no-cache leaves out the local cache, not the
recorded keys. Findings are printed whole; the exit status is 1 if any unit
has a finding.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys
import time

TIDY = "clang-tidy-14"


def unit_args(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def preprocess_args(args, source):
    """The unit's compile command turned into 'preprocess to stdout, keep comments'."""
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a == source:
            continue
        out.append(a)
    return out + ["-E", "-P", "-C", source, "-o", "-"]


def key_of(root, entry, version, config):
    args = unit_args(entry)
    source = entry["file"]
    pre = subprocess.run(preprocess_args(args, source), cwd=entry["directory"], capture_output=True)
    if pre.returncode != 0:
        return None  # let clang-tidy report it
    h = hashlib.sha256()
    for part in (version, config, " ".join(args).replace(root, "<root>"), os.path.relpath(source, root)):
        h.update(part.encode() + b"\0")
    h.update(pre.stdout.replace(root.encode(), b"<root>"))
    return h.hexdigest()


def tidy(build_dir, source):
    r = subprocess.run([TIDY, "-p", build_dir, "--quiet", source], capture_output=True, text=True)
    # clang-tidy prints "N warnings generated." for suppressed ones; only
    # findings and errors matter.
    noise = ("warnings generated.", "warning generated.", "Suppressed ", "Use -header-filter", "Use -system-headers")
    lines = [l for l in (r.stdout + r.stderr).splitlines() if not any(n in l for n in noise)]
    return r.returncode, "\n".join(lines)


def main():
    root = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", default=os.path.join(root, "build", "clang"))
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    p.add_argument("--no-cache", action="store_true")
    p.add_argument("--record", action="store_true", help="rewrite scripts/tidy-clean.txt after a clean run")
    p.add_argument("files", nargs="*")
    a = p.parse_args()

    start = time.monotonic()
    with open(os.path.join(a.build_dir, "compile_commands.json")) as f:
        db = json.load(f)
    wanted = {os.path.realpath(x) for x in a.files}
    units = []
    for e in db:
        src = os.path.realpath(os.path.join(e["directory"], e["file"]))
        rel = os.path.relpath(src, root)
        if wanted and src not in wanted:
            continue
        if rel.startswith(("src/", "tools/")):
            units.append((rel, src, e))
    if not units:
        print("tidy: no translation units of src/ or tools/ in the compile database", file=sys.stderr)
        return 1
    units.sort()

    version = subprocess.run([TIDY, "--version"], capture_output=True, text=True).stdout
    with open(os.path.join(root, ".clang-tidy")) as f:
        config = f.read()
    cache = os.environ.get("MP_TIDY_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "meshprobe", "tidy")
    os.makedirs(cache, exist_ok=True)
    ledger = os.path.join(root, "scripts", "tidy-clean.txt")
    recorded = set()
    if os.path.exists(ledger):
        with open(ledger) as f:
            recorded = {line.split()[0] for line in f if line.strip() and not line.startswith("#")}
    if a.record and wanted:
        print("tidy: --record needs a run of every unit (no FILE arguments)", file=sys.stderr)
        return 2

    def check(unit):
        rel, src, e = unit
        key = key_of(root, e, version, config)
        if key and key in recorded:
            return rel, "recorded", "", key
        if key and not a.no_cache and os.path.exists(os.path.join(cache, key)):
            return rel, "cached", "", key
        rc, out = tidy(a.build_dir, src)
        if rc != 0 or out.strip():
            return rel, "finding", out, key
        if key and not a.no_cache:
            with open(os.path.join(cache, key), "w"):
                pass
        return rel, "clean", "", key

    counts = {"recorded": 0, "cached": 0, "clean": 0, "finding": 0}
    clean = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        for rel, state, out, key in pool.map(check, units):
            counts[state] += 1
            if state == "finding":
                print(f"tidy: {rel}:\n{out}\n", flush=True)
            elif key:
                clean.append((rel, key))
    print(f"tidy: {len(units)} units of src/ and tools/: {counts['clean']} checked clean, "
          f"{counts['cached'] + counts['recorded']} unchanged since a clean check "
          f"({counts['recorded']} recorded in the tree), {counts['finding']} with findings "
          f"({time.monotonic() - start:.0f} s)")
    if a.record:
        if counts["finding"] or len(clean) != len(units):
            print("tidy: nothing recorded: not every unit is clean", file=sys.stderr)
            return 1
        with open(ledger, "w") as f:
            f.write("# Keys of the translation units that clang-tidy found clean (scripts/tidy.py --record)\n")
            for rel, key in sorted(clean):
                f.write(f"{key} {rel}\n")
        print(f"tidy: {len(clean)} clean units recorded in scripts/tidy-clean.txt")
    return 1 if counts["finding"] else 0


if __name__ == "__main__":
    sys.exit(main())
