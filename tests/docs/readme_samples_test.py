#!/usr/bin/python3
"""Holds the README's tour to what the commands print today.

Runs every `$ ` command of the tour's samples, in order, in one shell on a
pseudo-terminal of 100 columns in an empty folder, with the built vorlax and
device emulator first on PATH, and compares what the screen shows after each
command with the lines the README gives for it. What differs from run to run
is masked on both sides: keys, signatures and the CRCs over them, SHA-256
digests, dates, rates and times. As rates and times are masked, the device
emulator answers at once instead of at the line rate the tour gives it, which
would hold the run for seconds.

Usage: readme_samples_test.py README.md <vorlax> <vorlax-device-emulator>
"""
import fcntl
import os
import re
import select
import struct
import subprocess
import sys
import tempfile
import termios

COLUMNS = 100
MARK = "@@sample-command-"

# Bytes of each dump, by its name, that hold a key or a signature, or a CRC
# over one: [begin, end) offsets.
MASKED_BYTES = {
    "public key": [(0, 64)],
    "BootSetting.bin": [(0, 4), (128, 192)],
    "dfu_setting.dat": [(0, 4), (52, 116)],
}
DUMP_HEADER = re.compile(r"^=+(.+?)=+$")
DUMP_ROW = re.compile(r"^([0-9a-f]{8})  ((?:[0-9a-f]{2} {1,2})+) *\|(.*)\|$")
LINE_MASKS = [
    (re.compile(r"\b[0-9a-f]{128}\b"), "<signature>"),
    (re.compile(r"\b[0-9a-f]{64}\b"), "<sha256>"),
    (re.compile(r"^(Record: CRC )0x[0-9a-f]{8}"), r"\1<crc>"),
    (re.compile(r"(record_crc +)0x[0-9a-f]{8}"), r"\1<crc>"),
    (re.compile(r"\d{4}-\d\d-\d\d[ T]\d\d:\d\d(:\d\d)?"), "<date>"),
    (re.compile(r"\d+(\.\d+)? (B|KiB|MiB)/s"), "<rate>"),
    (re.compile(r"\d+:\d\d left"), "<left>"),
    (re.compile(r"in \d+\.\d\ds$"), "in <time>"),
]


def samples(readme):
    """The tour's commands, each with the lines the README shows after it."""
    text = open(readme, encoding="utf-8").read()
    tour = text[text.index("## A five-minute tour"):text.index("\n## ", text.index("## A five-minute tour") + 1)]
    commands = []
    for block in re.findall(r"^```\n(.*?)^```$", tour, re.S | re.M):
        lines = block.splitlines()
        i = 0
        while i < len(lines):
            if not lines[i].startswith("$ "):
                raise SystemExit(f"README: a sample line that follows no command: {lines[i]!r}")
            command = lines[i][2:]
            while command.endswith("\\"):
                i += 1
                command += "\n" + lines[i]
            i += 1
            shown = []
            while i < len(lines) and not lines[i].startswith("$ "):
                shown.append(lines[i])
                i += 1
            commands.append((command, shown))
    return commands


def screen(data):
    """The lines a terminal shows for `data`: carriage returns, line feeds and
    erase-to-end-of-line drawn; any other escape sequence left out."""
    lines = [[]]
    col = 0
    i = 0
    text = data.decode("utf-8", "replace")
    while i < len(text):
        c = text[i]
        if c == "\x1b":
            m = re.match(r"\x1b\[([0-9;]*)([A-Za-z])", text[i:])
            if m and m.group(2) == "K":
                del lines[-1][col:]
            i += m.end() if m else 1
            continue
        if c == "\r":
            col = 0
        elif c == "\n":
            lines.append([])
            col = 0
        else:
            row = lines[-1]
            row.extend(" " * (col - len(row)))
            if col < len(row):
                row[col] = c
            else:
                row.append(c)
            col += 1
        i += 1
    return ["".join(row).rstrip() for row in lines]


def masked(lines):
    out = []
    dump = None
    for line in lines:
        header = DUMP_HEADER.match(line)
        row = DUMP_ROW.match(line)
        if header:
            dump = header.group(1)
        elif row and dump in MASKED_BYTES:
            offset = int(row.group(1), 16)
            values = row.group(2).split()
            ascii_column = list(row.group(3))
            for n in range(len(values)):
                if any(b <= offset + n < e for b, e in MASKED_BYTES[dump]):
                    values[n] = ".."
                    ascii_column[n] = "?"
            line = f"{row.group(1)}  {' '.join(values)}  |{''.join(ascii_column)}|"
        else:
            dump = None if not row else dump
        for pattern, replacement in LINE_MASKS:
            line = pattern.sub(replacement, line)
        out.append(line)
    while out and out[-1] == "":
        out.pop()
    return out


def run_tour(commands, vorlax, emulator, folder):
    """Runs the commands in one bash on a pseudo-terminal; returns the screen
    lines after each command."""
    script = []
    for n, (command, _) in enumerate(commands):
        if command.startswith("export PATH="):
            command = "export PATH=%s:%s:$PATH" % (os.path.dirname(vorlax), os.path.dirname(emulator))
        elif command.startswith("vorlax-device-emulator "):
            command = re.sub(r"--baud \d+", "--baud 0", command)
        script.append(f"printf '{MARK}%d\\n' {n}")
        script.append(command)
    script.append(f"printf '{MARK}end\\n'")
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, COLUMNS, 0, 0))
    process = subprocess.Popen(["bash", "--norc", "--noprofile", "-c", "\n".join(script)], cwd=folder,
                               stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    data = b""
    while True:
        ready, _, _ = select.select([master], [], [], 120)
        if not ready:
            process.kill()
            raise SystemExit("the tour did not end within 120 s")
        try:
            piece = os.read(master, 65536)
        except OSError:  # the terminal's last writer is gone
            break
        if not piece:
            break
        data += piece
    process.wait()
    os.close(master)
    shown = {}
    current = None
    for line in screen(data):
        if line.startswith(MARK):
            current = line[len(MARK):]
            shown[current] = []
        elif current is not None:
            shown[current].append(line)
    return [shown.get(str(n), ["<never reached>"]) for n in range(len(commands))]


def main():
    readme, vorlax, emulator = (os.path.abspath(a) for a in sys.argv[1:4])
    commands = samples(readme)
    if not commands:
        raise SystemExit("README: no tour samples found")
    failures = 0
    with tempfile.TemporaryDirectory(prefix="vorlax-readme-") as folder:
        for (command, expected), got in zip(commands, run_tour(commands, vorlax, emulator, folder)):
            if masked(expected) != masked(got):
                failures += 1
                print(f"FAILED: $ {command}")
                print("  README shows:\n    " + "\n    ".join(masked(expected)))
                print("  the command printed:\n    " + "\n    ".join(masked(got)))
    print(f"{len(commands) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
