#!/usr/bin/python3
"""The Windows release archive as its user meets it, read by Python's zipfile.

- The README's path of the program, C:\\Program Files\\Vorlax\\...\\vorlax.exe
  once the archive is unpacked into C:\\Program Files\\Vorlax, is where the
  archive puts vorlax.exe.
- The manual beside it links only to what it holds: each link to a file
  names an entry of the archive, each anchor a heading of the manual (by the
  rule Markdown renderers make anchors with).
- Its examples are no POSIX shell: no line continued by a backslash, no
  printf, seq, cmp or export.

Usage: tests/windows/package_check.py ARCHIVE README
"""
import posixpath
import re
import sys
import zipfile

UNPACKED_INTO = "C:\\Program Files\\Vorlax\\"


def anchor(heading):
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def main():
    archive, readme = sys.argv[1], sys.argv[2]
    findings = []
    with zipfile.ZipFile(archive) as z:
        names = set(z.namelist())
        with open(readme, encoding="utf-8") as f:
            said = re.findall(r"`" + re.escape(UNPACKED_INTO) + r"([^`]*vorlax\.exe)`", f.read())
        if not said:
            findings.append("README: no path of vorlax.exe under " + UNPACKED_INTO)
        for path in said:
            entry = path.replace("\\", "/")
            if entry not in names:
                findings.append(f"README: {UNPACKED_INTO}{path}, but the archive holds {sorted(names)}")
        exe = [n for n in names if posixpath.basename(n) == "vorlax.exe"]
        if len(exe) != 1:
            sys.exit(f"package_check: {archive}: no single vorlax.exe in {sorted(names)}")
        folder = posixpath.dirname(exe[0])
        manual_name = posixpath.join(folder, "manual.md")
        if manual_name not in names:
            sys.exit(f"package_check: {archive}: no manual.md beside vorlax.exe")
        manual = z.read(manual_name).decode("utf-8")

    prose = re.sub(r"^```.*?^```$", "", manual, flags=re.M | re.S)
    anchors = {anchor(h) for h in re.findall(r"^#+ (.*)$", prose, re.M)}
    for text, target in re.findall(r"\[([^\]]+)\]\(([^)\s]+)\)", prose):
        if target.startswith(("https://", "http://")):
            continue
        file, _, fragment = target.partition("#")
        if file and posixpath.normpath(posixpath.join(folder, file)) not in names:
            findings.append(f"manual.md: [{text}]({target}) links to a file the archive does not hold")
        elif not file and fragment not in anchors:
            findings.append(f"manual.md: [{text}]({target}) links to no heading of the manual")
    for block in re.findall(r"^```.*?^```$", manual, re.M | re.S):
        for line in block.splitlines():
            if line.endswith(" \\") or re.search(r"^(\$|\S*>) (printf|seq|cmp|export) ", line):
                findings.append(f"manual.md: a POSIX shell line: {line}")
    for finding in findings:
        print("package_check: " + finding)
    if findings:
        sys.exit(1)
    print(f"package_check: {posixpath.basename(archive)}: the README's path and the manual's links hold")


if __name__ == "__main__":
    main()
