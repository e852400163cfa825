"""The kit's C interface from Python through ctypes: one whole round (progress, restart
arguments, staging from memory and from a download, commit, the outcome, the
finisher's work, the outcome again, confirm) and the refusals a caller handles, on the
shared library. The README's Python block is the text of load() below, and every call
of the header is declared there.

    python3 tests/kit_ctypes.py LIBRARY FINISHER
"""
import ctypes
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

FK_OK, FK_BAD_ARGUMENT, FK_BUSY, FK_MISMATCH, FK_CANCELLED = 0, 2, 3, 5, 7
FK_NONE, FK_APPLIED, FK_INTERRUPTED = 0, 1, 3
HERE = os.path.dirname(os.path.abspath(__file__))


def load(library):
    # declarations
    import ctypes

    kit = ctypes.CDLL(library)  # "finisher_kit.dll": ctypes.CDLL calls by the C convention
    update_p = ctypes.c_void_p  # fk_update*: declared, so that 64-bit Python never cuts it to an int
    progress_t = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64)
    text, size_t, code = ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int  # text: UTF-8 bytes
    for name, restype, argtypes in [
        ("fk_last_error", text, []),
        ("fk_last_code", code, []),
        ("fk_names_size", size_t, []),
        ("fk_begin", update_p, [text]),
        ("fk_stage_file", code, [update_p, text, text]),
        ("fk_stage_memory", code, [update_p, text, ctypes.c_void_p, size_t]),
        ("fk_stage_removal", code, [update_p, text]),
        ("fk_stage_file_checked", code, [update_p, text, text, text]),
        ("fk_stage_download", code, [update_p, text, text, text]),
        ("fk_set_progress", code, [update_p, progress_t, ctypes.c_void_p]),
        ("fk_set_restart_arguments", code, [update_p, ctypes.POINTER(text), size_t]),
        ("fk_place_finisher", code, [update_p, text]),
        ("fk_commit", code, [update_p]),
        ("fk_start_finisher", code, [update_p, text, ctypes.c_uint32]),
        ("fk_end", None, [update_p]),
        ("fk_outcome", code, [text, ctypes.POINTER(code), ctypes.c_char_p, size_t]),
        ("fk_recover", code, [text, text, ctypes.c_uint32, ctypes.POINTER(code)]),
        ("fk_reasons", size_t, [text, ctypes.c_char_p, size_t]),
        ("fk_confirm", code, [text]),
        ("fk_revert", code, [text, text, ctypes.c_uint32]),
        ("fk_forget", code, [text]),
    ]:
        function = getattr(kit, name)
        function.restype, function.argtypes = restype, argtypes
    kit.progress_t = progress_t  # a callback: progress_t(lambda context, done, total: 0)
    # end of declarations
    return kit


def declarations():
    """The text of load() between its markers, as the README shows it."""
    lines = open(os.path.abspath(__file__), encoding="utf-8").read().split("\n")
    start, end = lines.index("    # declarations"), lines.index("    # end of declarations")
    return "\n".join(line[4:] for line in lines[start + 1:end]).strip() + "\n"


def documentation_checks(check):
    readme = open(os.path.join(HERE, "..", "README.md"), encoding="utf-8").read()
    blocks = re.findall(r"```python\n(.*?)```", readme, re.S)
    check(declarations() in blocks, "the README's Python block is the declarations of tests/kit_ctypes.py")
    header = open(os.path.join(HERE, "..", "src", "kit", "finisher_kit.h"), encoding="utf-8").read()
    for name in sorted(set(re.findall(r"FK_API[^;(]*?\b(fk_\w+)\(", header))):
        check('("%s",' % name in declarations(), "%s declared" % name)


def main(library_path, finisher):
    kit = load(library_path)
    checks = []

    def check(ok, what):
        checks.append(bool(ok))
        if not ok:
            print("failed:", what, kit.fk_last_error().decode())

    def outcome(directory):
        value, names = ctypes.c_int(-1), ctypes.create_string_buffer(4096)
        check(kit.fk_outcome(directory, ctypes.byref(value), names, len(names)) == FK_OK, "outcome")
        return value.value, names.value.decode()

    documentation_checks(check)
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
        check(kit.fk_confirm(encoded) == FK_OK, "confirm")
        check(outcome(encoded)[0] == FK_NONE, "none after the confirm")
    print("kit through ctypes: %d passed, %d failed" % (checks.count(True), checks.count(False)))
    return 0 if all(checks) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
