#!/usr/bin/python3
"""clang-tidy over every entry of a compile database, skipping the entries
whose clean result is in the cache.

An entry's key is the SHA-256 of what clang-tidy's verdict depends on: the
source as clang preprocesses it with the entry's flags (every header it
reaches, so a change in any of them is a new key), the tree's own files it
reads as they are (their comments hold the NOLINT marks), the flags, the
contents of every .clang-tidy in the tree and clang-tidy's version. Only a clean result
is kept (an empty file named by the key), so a finding is reported on every
run until it is mended. Keys unused for 30 days are removed.

Usage: scripts/clang_tidy_cached.py BUILD_DIR JOBS CACHE_DIR LOG
Exits 1 when clang-tidy reports anything (the report is in LOG).
"""

import concurrent.futures
import hashlib
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys
import time

FINDING = re.compile(r"(warning|error):")
LINE_MARKER = re.compile(rb'^# \d+ "([^"]+)"', re.MULTILINE)


def arguments_of(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def preprocessed(entry):
    """The entry's source after clang's preprocessor, or None when it fails."""
    args = arguments_of(entry)[1:]
    kept = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD") or arg.startswith("-o"):
            continue
        kept.append(arg)
    command = ["clang++", "-E", "-Wno-unknown-warning-option", *kept]
    run = subprocess.run(command, cwd=entry["directory"], capture_output=True, check=False)
    return run.stdout if run.returncode == 0 else None


def common_key(source_dir):
    digest = hashlib.sha256()
    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, check=True).stdout
    digest.update(version)
    for config in sorted(source_dir.rglob(".clang-tidy")):
        if any(part.startswith("build") for part in config.relative_to(source_dir).parts[:-1]):
            continue
        digest.update(str(config.relative_to(source_dir)).encode() + b"\0" + config.read_bytes())
    return digest.hexdigest()


def relocated(data, build_dir, source_dir):
    """`data` with the tree's own folders named alike wherever a clone lies."""
    for folder, name in ((build_dir, b"<build>"), (source_dir, b"<source>")):
        data = data.replace(str(folder).encode(), name)
    return data


def check(entry, build_dir, source_dir, cache_dir, common):
    """(file, report, from_cache): an empty report is a clean result."""
    source = entry["file"]
    text = preprocessed(entry)
    key = None
    if text is not None:
        digest = hashlib.sha256(common.encode())
        flags = json.dumps([entry["directory"], source, *arguments_of(entry)]).encode()
        digest.update(relocated(flags, build_dir, source_dir) + b"\0")
        digest.update(relocated(text, build_dir, source_dir))
        # The preprocessor drops comments, and so NOLINT: the tree's own files
        # that it read count whole.
        for path in sorted(set(LINE_MARKER.findall(text))):
            own = pathlib.Path(os.fsdecode(path))
            if own.is_file() and own.resolve().is_relative_to(source_dir):
                digest.update(relocated(path, build_dir, source_dir) + b"\0" + own.read_bytes())
        key = cache_dir / digest.hexdigest()
        if key.exists():
            key.touch()
            return source, "", True
    run = subprocess.run(["clang-tidy", f"-p={build_dir}", "-quiet", source], capture_output=True, text=True,
                         check=False)
    report = run.stdout + run.stderr
    clean = run.returncode == 0 and not FINDING.search(report)
    if clean and key is not None:
        key.touch()
    return source, "" if clean else report or f"clang-tidy exited with {run.returncode}\n", False


def main():
    build_dir = pathlib.Path(sys.argv[1]).resolve()
    jobs = int(sys.argv[2])
    cache_dir = pathlib.Path(sys.argv[3])
    log = pathlib.Path(sys.argv[4])
    cache_dir.mkdir(parents=True, exist_ok=True)
    source_dir = pathlib.Path(__file__).resolve().parent.parent
    entries = json.loads((build_dir / "compile_commands.json").read_text())
    common = common_key(source_dir)

    reports = []
    cached = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for source, report, from_cache in pool.map(lambda e: check(e, build_dir, source_dir, cache_dir, common), entries):
            cached += from_cache
            if report:
                reports.append(f"== {source}\n{report}")
    log.write_text("".join(reports))

    month_ago = time.time() - 30 * 24 * 3600
    for key in cache_dir.iterdir():
        if key.stat().st_mtime < month_ago:
            key.unlink(missing_ok=True)

    print(f"clang-tidy: {len(entries) - cached} checked, {cached} unchanged since a clean run")
    return 1 if reports else 0


if __name__ == "__main__":
    sys.exit(main())
