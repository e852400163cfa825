#!/usr/bin/env python3
"""One update round through the finisher_kit package, as an application makes it; each
step is logged to round.log beside the program.

    round.py [--update FINISHER SITE DOWNLOADS [RUNNING]]

FINISHER "-" is the package's own.
SITE is the application's download site, an address ending in "/": the release
published and signed in its folder "stable/", the same list signed by a key the
application does not trust in "forged/", and nothing in "none/"; keys.pem beside the
program holds the trusted key. DOWNLOADS is the folder the files are downloaded into.

The finisher does not end a program that a runtime hosts (its image is the runtime's):
this one exits right after handing over, and the finisher starts the script again."""
import os
import sys

import finisher_kit
from finisher_kit import FK_APPLIED, FK_IN_PROGRESS, FK_OK, KitError

PROGRAM = os.path.abspath(__file__)
DIRECTORY = os.path.dirname(PROGRAM)


def log(line):
    with open(os.path.join(DIRECTORY, "round.log"), "a", encoding="utf-8") as f:
        f.write(line + "\n")


def refused(call, step):
    """Runs step; a refusal is logged with its code and text, as a caller handles one."""
    try:
        step()
        log("not refused " + call)
    except KitError as error:
        log("refused %s %d %s" % (error.call, error.code, error.text))


def update(finisher, site, downloads, running="1.0.0"):
    # RUNNING: this build's version.
    # The check: a release that a trusted key signed, and what of it this directory needs.
    keys = os.path.join(DIRECTORY, "keys.pem")
    refused("fk_release_fetch", lambda: finisher_kit.fetch_release(site + "none/", keys))  # nothing published
    refused("fk_release_fetch", lambda: finisher_kit.fetch_release(site + "forged/", keys))
    with finisher_kit.fetch_release(site + "stable/", keys) as release:
        log("release " + release.version())
        log("wanted %d" % release.wanted(DIRECTORY, running))  # newer, not failed, not waiting
        log("needed " + "|".join(release.needed(DIRECTORY)))
        log("download size %d" % release.download_size(DIRECTORY))
        fetched = []
        release.download(DIRECTORY, downloads, lambda done, total: fetched.append((done, total)))
        log("downloaded %d %d" % fetched[-1])

        refused("fk_begin", lambda: finisher_kit.begin("relative"))
        with finisher_kit.begin(DIRECTORY) as u:
            refused("fk_begin", lambda: finisher_kit.begin(DIRECTORY))
            in_app = lambda name: os.path.join(DIRECTORY, name)  # noqa: E731
            refused("fk_stage_memory", lambda: u.stage_memory(in_app("~finished.file"), b"\0"))
            wrong = "0" * 64  # another SHA-256
            refused("fk_stage_file_checked", lambda: u.stage_file_checked(in_app("asset.bin"),
                                                                          os.path.join(downloads, "asset.bin"),
                                                                          wrong))
            refused("fk_stage_release", lambda: u.stage_release(release, downloads, release.version()))  # not newer

            told = []
            u.set_progress(lambda done, total: told.append((done, total)))
            u.stage_memory(in_app("данные.txt"), "new")
            log("progress %d %d" % told[-1])
            u.stage_release(release, downloads, running)
            u.set_version(release.version())
            u.set_probation(3)
            u.set_display_name("Раунд")
            u.set_restart_arguments(["--updated", "с пробелом"])
            u.place_finisher(None if finisher == "-" else finisher)
            u.commit()
            log("starting the finisher")  # it may end this process before the call returns
            u.start_finisher(PROGRAM)


def main(arguments):
    outcome = finisher_kit.startup(DIRECTORY, PROGRAM)  # recovered where it was interrupted
    log("outcome %d" % outcome)
    if outcome == FK_IN_PROGRESS:
        return 0  # a finisher works, and starts this program again
    if outcome == FK_APPLIED:
        log("arguments " + "|".join(arguments))
        log("version to skip " + (finisher_kit.failed_version(DIRECTORY) or "none"))
        finisher_kit.confirm(DIRECTORY)
        log("confirmed %d %d" % (FK_OK, finisher_kit.outcome(DIRECTORY)[0]))
    elif len(arguments) in (4, 5) and arguments[0] == "--update":
        update(*arguments[1:])
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KitError as error:
        log("failed %s %d %s" % (error.call, error.code, error.text))
        sys.exit(1)
