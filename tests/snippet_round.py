"""Runs an integration snippet as the whole program it is: an installed application (APP)
is updated to the build in NEW, published as version 2.0.0 with the installed release tool
(publish, then sign) and served on the loopback address, by COMMAND URL alone, which
fetches and downloads it; the restarted build confirms itself. Then the same command with
the same release stages nothing, since it is not newer.

    python3 tests/snippet_round.py NAME TOOL APP NEW COMMAND...
"""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import time

# What an update leaves for a while, and nothing once the new build confirmed it.
PROTOCOL = ("~update.kit", "~finished.file", "~finished.status", "finisher", "finisher.exe")
PASSING = (".~bf", ".~up", ".~old.kit")


def files(root):
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(root) for n in names)


def leftovers(app):
    return [n for n in files(app) if n in PROTOCOL or n.endswith(PASSING)]


def main(name, tool, app, new, *command):
    tool, app, new = (os.path.abspath(p) for p in (tool, app, new))
    problems = []
    with tempfile.TemporaryDirectory(prefix="finisher-snippet-") as work:
        releases = os.path.join(work, "releases")
        run = lambda *a: subprocess.run([tool] + list(a), cwd=work, check=True, stdout=subprocess.DEVNULL)  # noqa
        run("keygen", "key.pem", "public.pem")
        shutil.copy(os.path.join(work, "public.pem"), os.path.join(app, "keys.pem"))
        run("publish", new, "2.0.0", releases)
        run("sign", "key.pem", os.path.join(releases, "release.list"), os.path.join(releases, "release.sig"))
        server = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                   "--directory", releases], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True)
        try:
            url = "http://127.0.0.1:%s/" % server.stdout.readline().split(" port ")[1].split(" ")[0]
            environment = dict(os.environ, LC_ALL="C.UTF-8")
            environment.pop("LD_LIBRARY_PATH", None)
            started = time.monotonic()
            # The first run exits or is ended by the finisher: its status says nothing.
            subprocess.run(list(command) + [url], cwd=work, env=environment, timeout=120)
            updated = lambda: all(filecmp.cmp(os.path.join(new, n), os.path.join(app, n), shallow=False)  # noqa
                                  if os.path.exists(os.path.join(app, n)) else False for n in files(new))
            while time.monotonic() - started < 90 and not (updated() and not leftovers(app)):
                time.sleep(0.2)
            seconds = time.monotonic() - started
            if not updated():
                problems.append("the directory does not hold the new build")
            if leftovers(app):
                problems.append("left after the new build's start: %s" % ", ".join(leftovers(app)))
            before = files(app)
            again = subprocess.run(list(command) + [url], cwd=work, env=environment, timeout=60)
            time.sleep(0.5)
        finally:  # the server goes whatever the round did
            server.kill()
            server.wait()
        if again.returncode != 0 or files(app) != before:
            problems.append("a release not newer was not left alone (exit %d, files %s)" % (again.returncode,
                                                                                          files(app)))
    for problem in problems:
        print("%s snippet: %s" % (name, problem))
    print("%s snippet: %s in %.1f s" % (name, "failed" if problems else "passed", seconds))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
