"""The kit's C interface from Python through ctypes, declared by the Python binding
(packages/python/finisher_kit): progress, restart arguments, staging from
memory and from a download, a cancel, commit, the outcome, the finisher's work, the
outcome again, confirm, and the refusals a caller handles, on the shared library.

    python3 tests/kit_ctypes.py LIBRARY FINISHER
"""
import ctypes
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "packages", "python"))
import finisher_kit  # noqa: E402
from finisher_kit import (FK_APPLIED, FK_BAD_ARGUMENT, FK_BUSY, FK_CANCELLED, FK_INTERRUPTED,  # noqa: E402
                          FK_MISMATCH, FK_NONE, FK_OK, KitError)


def raised(step):
    """The (call, code) of the KitError step raises, with its text; None if it raises none."""
    try:
        step()
    except KitError as error:
        return error.call, error.code, bool(error.text)
    return None


def main(library_path, finisher):
    kit = finisher_kit.use(library_path)  # the calls, and the package's functions over them
    checks = []

    def check(ok, what):
        checks.append(bool(ok))
        if not ok:
            print("failed:", what, kit.fk_last_error().decode())

    def outcome(directory):
        value, names = finisher_kit.outcome(directory.decode())
        return value, "".join(name + "\n" for name in names)

    with tempfile.TemporaryDirectory(prefix="finisher-ctypes-") as work:
        directory = os.path.join(work, "Приложение")  # UTF-8 all the way
        os.mkdir(directory)
        encoded = directory.encode()
        target, asset = os.path.join(directory, "данные.txt"), os.path.join(directory, "asset.bin")
        with open(target, "w") as f:
            f.write("old")
        download = os.path.join(work, "asset.part")
        with open(download, "wb") as f:
            f.write(b"asset" * 1000)
        update = kit.fk_begin(encoded)
        check(update is not None, "begin")
        check(kit.fk_begin(encoded) is None and kit.fk_last_code() == FK_BUSY, "a second update is refused")
        reports = []
        progress = kit.progress_t(lambda context, done, total: reports.append((done, total)) or 0)
        check(kit.fk_set_progress(update, progress, None) == FK_OK, "progress")
        arguments = (ctypes.c_char_p * 2)(b"--updated", "с пробелом".encode())
        check(kit.fk_set_restart_arguments(update, arguments, 2) == FK_OK, "restart arguments")
        check(kit.fk_stage_memory(update, target.encode(), b"new", 3) == FK_OK, "stage")
        check(reports[-1:] == [(3, 3)], "progress told: %r" % reports)
        check(kit.fk_stage_memory(update, os.path.join(work, "outside").encode(), b"x", 1) == FK_BAD_ARGUMENT,
              "a target outside is refused")
        wrong = b"0" * 64
        check(kit.fk_stage_download(update, asset.encode(), download.encode(), wrong) == FK_MISMATCH,
              "a download with another hash is refused")
        digest = hashlib.sha256(b"asset" * 1000).hexdigest().encode()
        check(kit.fk_stage_download(update, asset.encode(), download.encode(), digest) == FK_OK, "download")
        check(not os.path.exists(download), "the download taken over")
        cancel = kit.progress_t(lambda context, done, total: 1)
        kit.fk_set_progress(update, cancel, None)
        check(kit.fk_stage_memory(update, os.path.join(directory, "c").encode(), b"c", 1) == FK_CANCELLED, "cancel")
        kit.fk_set_progress(update, kit.progress_t(), None)
        check(kit.fk_commit(update) == FK_OK, "commit")
        kit.fk_end(update)
        pending = outcome(encoded)
        check(pending[0] == FK_INTERRUPTED, "pending before the finisher: %r" % (pending,))
        # The finisher's work, beside the files: no program to end (the process id is
        # of none) and none to start again.
        placed = os.path.join(directory, os.path.basename(finisher))
        shutil.copy2(finisher, placed)
        subprocess.run([placed, "none", "999999999"], cwd=work, check=False)
        check(open(target).read() == "new", "the file swapped")
        check(outcome(encoded) == (FK_APPLIED, ""), "applied")
        check(finisher_kit.startup(directory, "app") == FK_APPLIED, "the start's one call")
        check(kit.fk_confirm(encoded) == FK_OK, "confirm")
        check(outcome(encoded)[0] == FK_NONE, "none after the confirm")
        finisher_kit.forget_failed(directory)  # nothing failed to forget: no error

        # The package's layer raises the kit's refusals, and its update given up on the way
        # out of a with block leaves the directory free for the next one.
        check(raised(lambda: finisher_kit.outcome("relative")) == ("fk_outcome", FK_BAD_ARGUMENT, True),
              "a relative directory raises")
        try:
            with finisher_kit.begin(directory) as u:
                u.set_progress(lambda done, total: True)
                u.stage_memory(target, "cancelled")
        except KitError as error:
            check((error.call, error.code) == ("fk_stage_memory", FK_CANCELLED), "a cancel raises: %s" % error)
        with finisher_kit.begin(directory) as u:
            check(raised(lambda: finisher_kit.begin(directory)) == ("fk_begin", FK_BUSY, True), "busy raises")
            with open(download, "wb") as f:
                f.write(b"asset" * 1000)
            check(raised(lambda: u.stage_download(asset, download, "0" * 64)) == ("fk_stage_download", FK_MISMATCH,
                                                                                    True), "another hash raises")
        check(outcome(encoded)[0] == FK_NONE, "nothing committed by either")
    print("kit through ctypes: %d passed, %d failed" % (checks.count(True), checks.count(False)))
    return 0 if all(checks) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
