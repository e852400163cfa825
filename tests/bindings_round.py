"""Two update rounds of a binding's example program with the native finisher, in a
directory with a Cyrillic name and a blank. A release is published with the release
tool and served on the loopback address (tests/support/http_server.py): its files
(asset.bin, new; same.txt, installed already) and the signed list in the site's folder
"stable/", the same list signed by a key the application does not trust in "forged/",
nothing in "none/". The program is started with "--update FINISHER SITE DOWNLOADS": it
fetches the release (the empty folder and the forged signature refused), downloads only
what is needed, is refused as a caller must handle (a code and its text), stages a file
from memory and the release, places the finisher, commits and
starts it; the finisher ends it (or waits for it to exit, when a runtime hosts it),
swaps, and starts it again with the arguments it set; that start reads the outcome and
confirms. Each step is a line of round.log, which must read as EXPECTED.

The second round updates the build of the first to a release published with the first
as the previous one, after the user edited same.txt: asset.bin comes as the patch from
the version installed, same.txt (which the edit took off every patch's base) compressed;
the sizes told are those of the list's patch and compressed file.

    python3 tests/bindings_round.py NAME LIBRARY FINISHER TOOL PROGRAM [FILE...]

TOOL is the release tool (finisher-release).

PROGRAM (run by its full path) and each FILE are copied into the application directory
beside LIBRARY, which the program is told of by LD_LIBRARY_PATH. LIBRARY "-": a package
installed the program's kit, which finds its library itself; FINISHER "-": the package's
own finisher, which the program names.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

EXPECTED = [
    "outcome 0",
    "refused fk_release_fetch 10",    # nothing published in that folder: 404
    "refused fk_release_fetch 8",     # a key it does not trust
    "release 2.0.0",
    "wanted 1",                       # newer than 1.0.0, not failed, not waiting
    "needed asset.bin",               # same.txt is there in the listed version
    "download size 100000",           # told before the download
    "downloaded 100000 100000",       # the download's progress, last told
    "refused fk_begin 2",             # a relative directory
    "refused fk_begin 3",             # the directory is held by this update
    "refused fk_stage_memory 2",      # the protocol's own name
    "refused fk_stage_file_checked 5",  # another SHA-256
    "refused fk_stage_release 9",     # not newer than the installed version
    "progress 3 3",
    "starting the finisher",
    "outcome 1",
    "arguments --updated|с пробелом",
    "version to skip none",
    "confirmed 0 0",
]
# The kit's cache of hashes stays: the next check reads no file that did not change.
KEPT = {"round.log", "данные.txt", "asset.bin", "same.txt", "keys.pem", "~hashes.kit"}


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


def publish(tool, server, app, version):
    """The release as an author publishes it (2.0.0; 3.0.0 with 2.0.0 as the previous
    one), and its trusted key beside the program. The files' folder."""
    files = os.path.join(server, "files-" + version)
    os.makedirs(files)
    run = lambda *arguments: subprocess.run([tool] + list(arguments), cwd=server, check=True,  # noqa: E731
                                            stdout=subprocess.DEVNULL)
    if version == "2.0.0":
        with open(os.path.join(files, "asset.bin"), "wb") as f:
            f.write(os.urandom(100000))
        for directory in (files, app):
            with open(os.path.join(directory, "same.txt"), "w", encoding="utf-8") as f:
                f.write("the same in both")
        run("keygen", "key.pem", "public.pem")
        run("keygen", "forger.pem", "forger.pub")
        run("publish", "files-" + version, version, "site/stable")
        os.makedirs(os.path.join(server, "site", "forged"))
    else:
        asset = bytearray(content(os.path.join(server, "files-2.0.0", "asset.bin")))
        for at in range(5000, len(asset), 20000):
            asset[at:at + 10] = os.urandom(10)
        with open(os.path.join(files, "asset.bin"), "wb") as f:
            f.write(asset)
        with open(os.path.join(files, "same.txt"), "w", encoding="utf-8") as f:
            f.write("".join("line %d of the new same.txt\n" % i for i in range(1000)))
        run("publish", "files-" + version, version, "site/stable", "--previous", "site/stable")
    run("sign", "key.pem", "site/stable/release.list", "site/stable/release.sig")
    shutil.copy(os.path.join(server, "site", "stable", "release.list"), os.path.join(server, "site", "forged"))
    run("sign", "forger.pem", "site/forged/release.list", "site/forged/release.sig")
    shutil.copy(os.path.join(server, "public.pem"), os.path.join(app, "keys.pem"))
    return files


def listed(site):
    """The list's lines, each split into its fields."""
    return [line.split(" ") for line in open(os.path.join(site, "stable", "release.list")).read().splitlines()]


def expected(site, version, hashes):
    """round.log's lines for the release of `version`, whose files have `hashes` (by name)."""
    lines = listed(site)
    if version == "2.0.0":
        return EXPECTED
    sizes = {"patch": 0, "zst": 0}
    for fields in lines:
        if fields[0] == "patch" and fields[2] == hashes["asset.bin"]:
            sizes["patch"] = int(fields[3])
        if fields[0] == "zst" and fields[1] == hashes["same.txt"]:
            sizes["zst"] = int(fields[2])
    size = sizes["patch"] + sizes["zst"]
    replaced = {"release 2.0.0": "release 3.0.0", "needed asset.bin": "needed asset.bin|same.txt",
                "download size 100000": "download size %d" % size, "downloaded 100000 100000": "downloaded %d %d" % (
                    size, size)}
    return [replaced.get(line, line) for line in EXPECTED]


def serve(site):
    """The site on the loopback address, and its address ("ok": no fault)."""
    server = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "support", "http_server.py"),
                               site], stdout=subprocess.PIPE, text=True)
    return server, "http://127.0.0.1:%s/ok/" % server.stdout.readline().strip()


def fetched(site):
    """The files the site served, by name."""
    log = os.path.join(site, "requests.log")
    lines = open(log).read().splitlines() if os.path.exists(log) else []
    names = {line.split(" ")[0].split("/")[-1] for line in lines if " 200 " in line or " 206 " in line}
    return names - {"release.list", "release.sig"}


def run_round(app, program, finisher, finisher_name, address, downloads, library, work, running):
    """Starts the program (a build of `running`) for its update and waits until its new
    build confirmed and the finisher removed itself: the seconds it took, round.log's
    lines and their shown form."""
    # A UTF-8 locale, as a desktop session has: Free Pascal converts by it.
    environment = dict(os.environ, LC_ALL="C.UTF-8")
    environment.pop("LD_LIBRARY_PATH", None)
    if library != "-":
        environment["LD_LIBRARY_PATH"] = app
    started = time.monotonic()
    first = subprocess.Popen([os.path.join(app, os.path.basename(program)), "--update", finisher, address,
                              downloads, running], cwd=work, env=environment)
    log = os.path.join(app, "round.log")
    lines, shown = read_log(log)
    while time.monotonic() - started < 90 and not (shown and shown[-1].startswith(("confirmed", "failed"))):
        time.sleep(0.2)
        lines, shown = read_log(log)
    first.wait(timeout=30)
    while time.monotonic() - started < 90 and os.path.exists(os.path.join(app, finisher_name)):
        time.sleep(0.2)  # the finisher removes itself after it started the program
    return time.monotonic() - started, lines, shown


def check_round(app, own, site, files, version, lines, shown, downloads):
    """What is wrong after the round that installed `version` (from `files`)."""
    problems = []
    hashes = {name: hashlib.sha256(content(os.path.join(files, name))).hexdigest() for name in ("asset.bin", "same.txt")}
    if shown != expected(site, version, hashes):
        problems.append("round.log reads:\n  " + "\n  ".join(lines))
    if content(os.path.join(app, "данные.txt")) != b"new":
        problems.append("данные.txt does not hold the new version")
    for name in ("asset.bin", "same.txt"):
        if content(os.path.join(app, name)) != content(os.path.join(files, name)):
            problems.append("%s is not the release's" % name)
    if os.path.exists(downloads) and os.listdir(downloads):
        problems.append("a download was not taken over: %s" % ", ".join(os.listdir(downloads)))
    served = fetched(site)
    if version == "2.0.0":
        wanted = {hashes["asset.bin"]}
    else:  # the patch of asset.bin from the version installed; same.txt, edited, compressed
        old = {name: hashlib.sha256(content(os.path.join(site, "..", "files-2.0.0", name))).hexdigest()
               for name in ("asset.bin", "same.txt")}
        wanted = {"%s-%s.patch" % (old["asset.bin"], hashes["asset.bin"]), hashes["same.txt"] + ".zst"}
    if served != wanted:
        problems.append("the site served %s, not %s" % (", ".join(sorted(served)), ", ".join(sorted(wanted))))
    left = sorted(set(os.listdir(app)) - KEPT - own)
    if left:
        problems.append("left in the directory: %s" % ", ".join(left))
    return problems


def main(name, library, finisher, tool, program, *files):
    finisher = finisher if finisher == "-" else os.path.abspath(finisher)
    finisher_name = "finisher" if finisher == "-" else os.path.basename(finisher)
    tool = os.path.abspath(tool)
    with tempfile.TemporaryDirectory(prefix="finisher-%s-" % name) as work:
        app = os.path.join(work, "Приложение с пробелом")
        os.mkdir(app)
        own = set()
        for path in ((library,) if library != "-" else ()) + (program,) + files:
            shutil.copy2(path, app)
            own.add(os.path.basename(path))
        with open(os.path.join(app, "данные.txt"), "w", encoding="utf-8") as f:
            f.write("old")
        server = os.path.join(work, "server")
        site = os.path.join(server, "site")
        problems, seconds = [], 0.0
        for running, version in (("1.0.0", "2.0.0"), ("2.0.0", "3.0.0")):
            if version == "3.0.0":  # the user's edit
                with open(os.path.join(app, "same.txt"), "a", encoding="utf-8") as f:
                    f.write(", and the user's own line")
                os.remove(os.path.join(app, "round.log"))
                os.remove(os.path.join(site, "requests.log"))
            release_files = publish(tool, server, app, version)
            web, address = serve(site)
            try:
                took, lines, shown = run_round(app, program, finisher, finisher_name, address,
                                               os.path.join(work, "downloads"), library, work, running)
                seconds += took
            finally:  # the server goes whatever the round did
                web.kill()
                web.wait()
            found = check_round(app, own, site, release_files, version, lines, shown, os.path.join(work, "downloads"))
            problems += ["%s: %s" % (version, problem) for problem in found]
            if found:
                break
    for problem in problems:
        print("%s round: %s" % (name, problem))
    print("%s round: %s in %.1f s" % (name, "failed" if problems else "passed", seconds))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
