#!/usr/bin/env python3
"""Holds the tree to its map (docs/developing.md, "Architecture").

- Every file of lib/ sits in one of the concern folders below.
- A lib file includes another lib folder's header only when that folder comes
  earlier in LAYERS; folders of one layer do not include each other.
- Includes of the project's own headers name their folder ("os/file_io.h").
- Operating system headers appear only in lib's _posix.cpp/_win32.cpp files
  (and in app/ never), and in an internal _posix.h/_win32.h header that sits
  beside its pair (x_win32.h beside x_win32.cpp) and only files of its own
  platform include.
- Every file of lib/ is named in its folder's row of the map in
  docs/developing.md, in backticks: by its name, with or without the
  extension ("file_io"), a platform file also by its pair's ("file_io" for
  file_io_posix.cpp), a template CMake fills by the header it becomes.
- Every test file sits in a folder that mirrors lib/ (or in app/, docs/,
  install/, support/, fixtures/), and the suites of tests/X/y_test.cpp are
  named after y ("y_z" gives YZ...), with no "Test" suffix.

Prints one line per finding and exits 1 when there is any.
"""
import os
import re
import sys

# Lowest first. A folder may include its own layer's headers only from itself.
LAYERS = [
    ["base"],
    ["os"],
    ["console", "crc"],
    ["keys"],
    ["records"],
    ["package"],
    ["inspect"],
    ["release", "serial"],
]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
# Headers CMake writes into the build's generated/ folder, by the folder they belong to.
GENERATED = {"base/version.h", "keys/default_key_pem.h", "serial/jump_pattern.h"}
TEST_ONLY_FOLDERS = {"app", "docs", "install", "support", "fixtures", "windows"}

# A row of the map: | `folder/` | what it holds | what it may include |
MAP_ROW = re.compile(r"^\| `(\w+)/` \|(.*)\|[^|]*\|\s*$")
NAMED = re.compile(r"`([^`]+)`")
SYSTEM_HEADER = re.compile(
    r"^(unistd|fcntl|termios|poll|dlfcn|signal|dirent|pwd|grp|pty|spawn|sched|pthread|syslog|"
    r"libgen|glob|fnmatch|utime|wordexp|netdb|windows|winbase|winioctl|io|direct|process|"
    r"conio|shlobj|sys/.*|linux/.*|asm/.*|netinet/.*|arpa/.*)\.h$")
PLATFORM_FILE = re.compile(r"_(posix|win32)\.(cpp|h)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SUITE = re.compile(r"^\s*(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*(\w+)\s*,")


def findings(root):
    lib = os.path.join(root, "lib")
    headers = set()
    for folder in sorted(os.listdir(lib)):
        path = os.path.join(lib, folder)
        if not os.path.isdir(path):
            yield f"lib/{folder}: every lib file belongs in a concern folder"
            continue
        if folder not in RANK:
            yield f"lib/{folder}/: not a folder of the map (scripts/check_layout.py LAYERS)"
            continue
        for name in os.listdir(path):
            headers.add(f"{folder}/{name}")
    headers |= GENERATED

    for folder in sorted(f for f in os.listdir(lib) if f in RANK):
        for name in sorted(os.listdir(os.path.join(lib, folder))):
            yield from check_lib_file(root, folder, name, headers)
    yield from check_map(root, lib)
    app = os.path.join(root, "app")
    for name in sorted(os.listdir(app)):
        yield from check_includes(os.path.join("app", name), root, headers, None, platform=False)
    yield from check_tests(root)


def check_map(root, lib):
    with open(os.path.join(root, "docs", "developing.md"), encoding="utf-8") as doc:
        rows = {m.group(1): set(NAMED.findall(m.group(2))) for m in map(MAP_ROW.match, doc) if m}
    for folder in sorted(f for f in os.listdir(lib) if f in RANK):
        named = rows.get(folder)
        if named is None:
            yield f"docs/developing.md: the map has no row for lib/{folder}/"
            continue
        for name in sorted(os.listdir(os.path.join(lib, folder))):
            if name.endswith(".in"):
                names = {name[: -len(".in")]}
            else:
                stem = os.path.splitext(name)[0]
                names = {name, stem, re.sub(r"_(posix|win32)$", "", stem)}
            if not names & named:
                yield f"lib/{folder}/{name}: not named in the row of {folder}/ of the map in docs/developing.md"


def check_lib_file(root, folder, name, headers):
    platform = bool(PLATFORM_FILE.search(name))
    if platform and name.endswith(".h") and f"{folder}/{name[:-2]}.cpp" not in headers:
        yield f"lib/{folder}/{name}: an internal platform header, with no pair {name[:-2]}.cpp beside it"
    yield from check_includes(os.path.join("lib", folder, name), root, headers, folder, platform)


def check_includes(relative, root, headers, folder, platform):
    with open(os.path.join(root, relative), encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            kind, header = match.groups()
            where = f"{relative}:{number}"
            if kind == "<":
                if SYSTEM_HEADER.match(header) and not platform:
                    yield f"{where}: <{header}> belongs in a _posix.cpp or _win32.cpp file"
                continue
            if "/" not in header:
                if os.path.exists(os.path.join(os.path.dirname(os.path.join(root, relative)), header)) \
                        and relative.startswith("app/"):
                    continue  # app/'s own headers
                yield f'{where}: "{header}" must name its folder ("os/file_io.h")'
                continue
            if header not in headers:
                yield f'{where}: "{header}" is no header of lib/'
                continue
            own = PLATFORM_FILE.search(header)
            if own and header.endswith(".h"):
                including = PLATFORM_FILE.search(relative)
                if relative.startswith("app/") or not including or including.group(1) != own.group(1):
                    yield f'{where}: "{header}" is for the {own.group(1)} files alone'
                    continue
            if folder is None:
                continue
            target = header.split("/")[0]
            if target != folder and RANK[target] >= RANK[folder]:
                yield f'{where}: {folder}/ may not include "{header}" ({target}/ is not below {folder}/)'


def suite_stem(name):
    return name[: -len("_test.cpp")].replace("_", "").lower()


def check_tests(root):
    tests = os.path.join(root, "tests")
    for entry in sorted(os.listdir(tests)):
        path = os.path.join(tests, entry)
        if not os.path.isdir(path):
            if entry.endswith((".cpp", ".h")):
                yield f"tests/{entry}: test files go in the folder of the concern they test"
            continue
        if entry not in RANK and entry not in TEST_ONLY_FOLDERS:
            yield f"tests/{entry}/: mirrors no lib/ folder"
            continue
        if entry in ("support", "fixtures"):
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith(".cpp"):
                continue
            relative = f"tests/{entry}/{name}"
            if not name.endswith("_test.cpp"):
                yield f"{relative}: a test file's name ends in _test.cpp"
                continue
            stem = suite_stem(name)
            with open(os.path.join(path, name), encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    match = SUITE.match(line)
                    if not match:
                        continue
                    suite = match.group(1)
                    if suite.endswith("Test"):
                        yield f"{relative}:{number}: suite {suite}: no Test suffix"
                    elif not suite.replace("_", "").lower().startswith(stem):
                        yield f"{relative}:{number}: suite {suite} is not named after its file"


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = list(findings(root))
    for line in found:
        print(line)
    if found:
        print(f"layout: {len(found)} findings; the map is in docs/developing.md")
        return 1
    print("layout: lib/ and tests/ follow the map")
    return 0


if __name__ == "__main__":
    sys.exit(main())
