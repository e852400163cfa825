#!/usr/bin/env python3
"""One update round through the finisher_kit package, as an application makes it; each
step is logged to round.log beside the program.

    round.py [--update FINISHER SERVER]

FINISHER "-" is the package's own.
SERVER stands for the application's download site: the signed release (release.list,
release.sig, and forged.sig, signed by a key the application does not trust) and its
files in SERVER/files; keys.pem beside the program holds the trusted key.

The finisher does not end a program that a runtime hosts (its image is the runtime's):
this one exits right after handing over, and the finisher starts the script again."""
import ctypes
import os
import shutil
import sys

from finisher_kit import (FK_APPLIED, FK_IN_PROGRESS, FK_OK, failed_version, finisher_path, load, outcome,
                          release_needed, release_version, release_wanted, startup)

PROGRAM = os.path.abspath(__file__)
DIRECTORY = os.path.dirname(PROGRAM)


def log(line):
    with open(os.path.join(DIRECTORY, "round.log"), "a", encoding="utf-8") as f:
        f.write(line + "\n")


def update(kit, finisher, server):
    finisher = finisher_path() if finisher == "-" else finisher

    def refused(call, code):
        log("refused %s %d %s" % (call, code, kit.fk_last_error().decode()))

    # The check: a release that a trusted key signed, and what of it this directory needs.
    in_server = lambda name: os.path.join(server, name).encode()  # noqa: E731
    keys = os.path.join(DIRECTORY, "keys.pem").encode()
    if not kit.fk_release_open(in_server("release.list"), in_server("forged.sig"), keys):
        refused("fk_release_open", kit.fk_last_code())
    release = kit.fk_release_open(in_server("release.list"), in_server("release.sig"), keys)
    if not release:
        log("failed fk_release_open " + kit.fk_last_error().decode())
        return 1
    log("release " + release_version(kit, release))
    log("wanted %d" % release_wanted(kit, release, DIRECTORY, "1.0.0")[1])  # newer, not failed, not waiting
    result, needed = release_needed(kit, release, DIRECTORY)
    log("needed " + "|".join(needed))
    downloads = os.path.join(server, "downloads")
    for name in needed:  # the download, here a copy from the server's directory
        shutil.copyfile(os.path.join(server, "files", name), os.path.join(downloads, name))

    if not kit.fk_begin(b"relative"):
        refused("fk_begin", kit.fk_last_code())
    handle = kit.fk_begin(DIRECTORY.encode())
    if not handle:
        log("failed fk_begin " + kit.fk_last_error().decode())
        return 1
    if not kit.fk_begin(DIRECTORY.encode()):
        refused("fk_begin", kit.fk_last_code())
    path = lambda name: os.path.join(DIRECTORY, name).encode()  # noqa: E731
    result = kit.fk_stage_memory(handle, path("~finished.file"), b"\0", 1)
    if result != FK_OK:
        refused("fk_stage_memory", result)
    result = kit.fk_stage_file_checked(handle, path("asset.bin"), in_server("files/asset.bin"), b"0" * 64)
    if result != FK_OK:
        refused("fk_stage_file_checked", result)
    result = kit.fk_stage_release(handle, release, downloads.encode(), b"2.0.0")
    if result != FK_OK:
        refused("fk_stage_release", result)  # not newer than what is installed

    told = []
    progress = kit.progress_t(lambda context, done, total: told.append((done, total)) or 0)
    arguments = (ctypes.c_char_p * 2)(b"--updated", "с пробелом".encode())
    steps = [
        ("fk_set_progress", lambda: kit.fk_set_progress(handle, progress, None)),
        ("fk_stage_memory", lambda: kit.fk_stage_memory(handle, path("данные.txt"), b"new", 3)),
        ("fk_stage_release", lambda: kit.fk_stage_release(handle, release, downloads.encode(), b"1.0.0")),
        ("fk_set_version", lambda: kit.fk_set_version(handle, b"2.0.0")),
        ("fk_set_probation", lambda: kit.fk_set_probation(handle, 3)),
        ("fk_set_display_name", lambda: kit.fk_set_display_name(handle, "Раунд".encode())),
        ("fk_set_restart_arguments", lambda: kit.fk_set_restart_arguments(handle, arguments, 2)),
        ("fk_place_finisher", lambda: kit.fk_place_finisher(handle, finisher.encode())),
        ("fk_commit", lambda: kit.fk_commit(handle)),
        ("fk_start_finisher", lambda: kit.fk_start_finisher(handle, PROGRAM.encode(), os.getpid())),
    ]
    for index, (call, step) in enumerate(steps):
        if call == "fk_start_finisher":
            log("starting the finisher")  # it may end this process before the call returns
        result = step()
        if result != FK_OK:
            log("failed %s %d %s" % (call, result, kit.fk_last_error().decode()))
            break
        if index == 1:
            log("progress %d %d" % told[-1])
    kit.fk_end(handle)
    kit.fk_release_close(release)
    return result


def main(arguments):
    kit = load()  # the package's library for this platform
    result, value = startup(kit, DIRECTORY, PROGRAM)  # recovered where it was interrupted
    if result != FK_OK:
        log("failed fk_startup " + kit.fk_last_error().decode())
        return 1
    log("outcome %d" % value)
    if value == FK_IN_PROGRESS:
        return 0  # a finisher works, and starts this program again
    if value == FK_APPLIED:
        log("arguments " + "|".join(arguments))
        log("version to skip " + (failed_version(kit, DIRECTORY) or "none"))
        confirmed = kit.fk_confirm(DIRECTORY.encode())
        log("confirmed %d %d" % (confirmed, outcome(kit, DIRECTORY)[1]))
    elif len(arguments) == 3 and arguments[0] == "--update":
        return 1 if update(kit, arguments[1], arguments[2]) != FK_OK else 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
