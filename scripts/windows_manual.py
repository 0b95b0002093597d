#!/usr/bin/python3
"""Writes the manual of the Windows release archive from docs/manual.md.

Each region of manual.md between "<!-- windows: NAME -->" and
"<!-- /windows -->" is replaced by the region of that name in
docs/manual-windows.md, which must hold one for each and no other. A link to a
file the archive does not hold (anything but an anchor of the manual, a web
address or a name given with --holds) keeps its text alone, and the prompt
of an example, "$ ", is cmd's, "C:\\work> ".

Usage: scripts/windows_manual.py OUTPUT [--holds NAME...]
"""
import os
import re
import sys

REGION = re.compile(r"^<!-- windows: ([a-z0-9-]+) -->\n(.*?)^<!-- /windows -->\n", re.M | re.S)
LINK = re.compile(r"\[([^\]]+)\]\(([^)\s]+)\)")
FENCED = re.compile(r"^```.*?^```$", re.M | re.S)


def regions(text):
    return {m.group(1): m.group(2) for m in REGION.finditer(text)}


def main():
    if len(sys.argv) < 2 or (len(sys.argv) > 2 and sys.argv[2] != "--holds"):
        sys.exit(__doc__.strip().splitlines()[-1])
    output, holds = sys.argv[1], set(sys.argv[3:])
    docs = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs")
    with open(os.path.join(docs, "manual.md"), encoding="utf-8") as f:
        manual = f.read()
    with open(os.path.join(docs, "manual-windows.md"), encoding="utf-8") as f:
        windows = regions(f.read())
    linux = [m.group(1) for m in REGION.finditer(manual)]
    if sorted(linux) != sorted(windows) or len(set(linux)) != len(linux):
        sys.exit(f"windows_manual: the regions differ: manual.md has {sorted(linux)}, "
                 f"manual-windows.md {sorted(windows)}")
    text = REGION.sub(lambda m: windows[m.group(1)], manual)

    def link(m):
        target = m.group(2)
        if target.startswith(("#", "https://", "http://")) or target.split("#")[0] in holds:
            return m.group(0)
        return m.group(1)

    text = LINK.sub(link, text)
    text = FENCED.sub(lambda m: re.sub(r"^\$ ", lambda _: "C:\\work> ", m.group(0), flags=re.M), text)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
