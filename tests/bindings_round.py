"""One update round of a binding's example program with the native finisher, in a
directory with a Cyrillic name and a blank. The program is started with
"--update FINISHER SOURCE": it is refused as a caller must handle (a code and its text),
stages two files, places the finisher, commits and starts it; the finisher ends it (or
waits for it to exit, when a runtime hosts it), swaps, and starts it again with the
arguments it set; that start reads the outcome and confirms. Each step is a line of
round.log, which must read as EXPECTED.

    python3 tests/bindings_round.py NAME LIBRARY FINISHER PROGRAM [FILE...]

PROGRAM (run by its full path) and each FILE are copied into the application directory
beside LIBRARY.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

EXPECTED = [
    "outcome 0",
    "refused fk_begin 2",             # a relative directory
    "refused fk_begin 3",             # the directory is held by this update
    "refused fk_stage_memory 2",      # the protocol's own name
    "refused fk_stage_file_checked 5",  # another SHA-256
    "progress 3 3",
    "starting the finisher",
    "outcome 1",
    "arguments --updated|с пробелом",
    "confirmed 0 0",
]
KEPT = {"round.log", "данные.txt", "asset.bin"}


def read_log(path):
    lines = open(path, encoding="utf-8").read().splitlines() if os.path.exists(path) else []
    shown = []
    for line in lines:
        if line.startswith("refused "):
            call, code, text = (line.split(" ", 3)[1:] + [""])[:3]
            line = "refused %s %s" % (call, code) + ("" if text else " (no text)")
        shown.append(line)
    return lines, shown


def content(path):
    return open(path, "rb").read() if os.path.exists(path) else None


def main(name, library, finisher, program, *files):
    finisher = os.path.abspath(finisher)
    with tempfile.TemporaryDirectory(prefix="finisher-%s-" % name) as work:
        app = os.path.join(work, "Приложение с пробелом")
        os.mkdir(app)
        own = set()
        for path in (library, program) + files:
            shutil.copy2(path, app)
            own.add(os.path.basename(path))
        with open(os.path.join(app, "данные.txt"), "w", encoding="utf-8") as f:
            f.write("old")
        source = os.path.join(work, "asset.source")
        with open(source, "wb") as f:
            f.write(os.urandom(100000))
        # A UTF-8 locale, as a desktop session has: Free Pascal converts by it.
        environment = dict(os.environ, LD_LIBRARY_PATH=app, LC_ALL="C.UTF-8")
        started = time.monotonic()
        first = subprocess.Popen([os.path.join(app, os.path.basename(program)), "--update", finisher, source],
                                 cwd=work, env=environment)
        log = os.path.join(app, "round.log")
        lines, shown = read_log(log)
        while time.monotonic() - started < 90 and not (shown and shown[-1].startswith(("confirmed", "failed"))):
            time.sleep(0.2)
            lines, shown = read_log(log)
        first.wait(timeout=30)
        while time.monotonic() - started < 90 and os.path.exists(os.path.join(app, os.path.basename(finisher))):
            time.sleep(0.2)  # the finisher removes itself after it started the program
        seconds = time.monotonic() - started
        problems = []
        if shown != EXPECTED:
            problems.append("round.log reads:\n  " + "\n  ".join(lines))
        if content(os.path.join(app, "данные.txt")) != b"new":
            problems.append("данные.txt does not hold the new version")
        if content(os.path.join(app, "asset.bin")) != content(source):
            problems.append("asset.bin is not the staged source")
        left = sorted(set(os.listdir(app)) - KEPT - own)
        if left:
            problems.append("left in the directory: %s" % ", ".join(left))
    for problem in problems:
        print("%s round: %s" % (name, problem))
    print("%s round: %s in %.1f s" % (name, "failed" if problems else "passed", seconds))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
