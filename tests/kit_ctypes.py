"""The kit's C interface from Python through ctypes: one whole round (stage, commit,
the outcome, the finisher's work, the outcome again, forget) on the shared library.

    python3 tests/kit_ctypes.py LIBRARY FINISHER
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile

FK_OK, FK_NONE, FK_APPLIED, FK_INTERRUPTED = 0, 0, 1, 3


def main(library_path, finisher):
    kit = ctypes.CDLL(library_path)
    kit.fk_last_error.restype = ctypes.c_char_p
    kit.fk_begin.restype = ctypes.c_void_p
    kit.fk_begin.argtypes = [ctypes.c_char_p]
    kit.fk_stage_memory.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    kit.fk_commit.argtypes = [ctypes.c_void_p]
    kit.fk_end.argtypes = [ctypes.c_void_p]
    kit.fk_outcome.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int), ctypes.c_char_p, ctypes.c_size_t]
    kit.fk_forget.argtypes = [ctypes.c_char_p]
    checks = []

    def check(ok, what):
        checks.append(ok)
        if not ok:
            print("failed:", what, kit.fk_last_error().decode())

    def outcome(directory):
        value, names = ctypes.c_int(-1), ctypes.create_string_buffer(4096)
        check(kit.fk_outcome(directory, ctypes.byref(value), names, len(names)) == FK_OK, "outcome")
        return value.value, names.value.decode()

    with tempfile.TemporaryDirectory(prefix="finisher-ctypes-") as work:
        directory = os.path.join(work, "Приложение")  # UTF-8 all the way
        os.mkdir(directory)
        target = os.path.join(directory, "данные.txt")
        with open(target, "w") as f:
            f.write("old")
        update = kit.fk_begin(directory.encode())
        check(update is not None, "begin")
        check(kit.fk_stage_memory(update, target.encode(), b"new", 3) == FK_OK, "stage")
        check(kit.fk_commit(update) == FK_OK, "commit")
        kit.fk_end(update)
        pending = outcome(directory.encode())
        check(pending == (FK_INTERRUPTED, target + "\n"), "pending before the finisher: %r" % (pending,))
        # The finisher's work, beside the files: no program to end (the process id is
        # of none) and none to start again.
        placed = os.path.join(directory, os.path.basename(finisher))
        shutil.copy2(finisher, placed)
        subprocess.run([placed, "none", "999999999"], cwd=work, check=False)
        applied = ctypes.c_int(-1)
        kit.fk_outcome(directory.encode(), ctypes.byref(applied), None, 0)
        check(open(target).read() == "new", "the file swapped")
        check(applied.value == FK_APPLIED, "applied")
        check(kit.fk_forget(directory.encode()) == FK_OK, "forget")
        check(outcome(directory.encode())[0] == FK_NONE, "none after forget")
    print("kit through ctypes: %d passed, %d failed" % (checks.count(True), checks.count(False)))
    return 0 if all(checks) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
