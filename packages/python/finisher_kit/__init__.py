"""The finisher kit's C interface for Python, through ctypes, with the native library and
the finisher for Linux x64 and 32- and 64-bit Windows inside the package. Every call is
declared before the first, or 64-bit Python would cut the fk_update* handle to an int.
Text goes in and comes back as UTF-8 bytes: path.encode(), kit.fk_last_error().decode().
The texts the kit returns are its own: ctypes copies them and frees nothing.

    kit = finisher_kit.load()                  # this platform's library, from the package
    finisher = finisher_kit.finisher_path()    # the finisher for fk_place_finisher
"""
import ctypes
import os
import platform
import struct
import sys

(FK_OK, FK_FAILED, FK_BAD_ARGUMENT, FK_BUSY, FK_PENDING, FK_MISMATCH, FK_NO_SPACE, FK_CANCELLED, FK_BAD_SIGNATURE,
 FK_OLDER) = range(10)
FK_NONE, FK_APPLIED, FK_ROLLED_BACK, FK_INTERRUPTED, FK_IN_PROGRESS, FK_REVERTED = range(6)


_NATIVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "native")


def native_platform():
    """The folder of this platform's native files: "linux-x64", "win32-ia32" or "win32-x64"."""
    bits = struct.calcsize("P") * 8
    if sys.platform == "win32" and platform.machine().upper() in ("AMD64", "X86", "I386", "I686"):
        return "win32-x64" if bits == 64 else "win32-ia32"
    if sys.platform.startswith("linux") and bits == 64 and platform.machine() == "x86_64":
        return "linux-x64"
    raise OSError("finisher_kit has no native library for %s on %s, %d-bit" % (sys.platform, platform.machine(), bits))


def library_path():
    """The package's kit library for this platform."""
    name = "finisher_kit.dll" if sys.platform == "win32" else "libfinisher_kit.so"
    return os.path.join(_NATIVE, native_platform(), name)


def finisher_path():
    """The package's finisher for this platform (the 32-bit finisher.exe serves both Windows)."""
    if sys.platform == "win32":
        return os.path.join(_NATIVE, "win32", "finisher.exe")
    return os.path.join(_NATIVE, native_platform(), "finisher")


def load(library=None):
    """The kit of `library` (a path; by default the package's own), declared."""
    kit = ctypes.CDLL(library or library_path())  # ctypes.CDLL calls by the C convention
    update_p = ctypes.c_void_p  # fk_update*: declared, so that 64-bit Python never cuts it to an int
    release_p = ctypes.c_void_p  # fk_release*, the same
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
        ("fk_startup", code, [text, text, ctypes.c_uint32, ctypes.POINTER(code)]),
        ("fk_reasons", size_t, [text, ctypes.c_char_p, size_t]),
        ("fk_confirm", code, [text]),
        ("fk_revert", code, [text, text, ctypes.c_uint32]),
        ("fk_forget", code, [text]),
        ("fk_needs_elevation", code, [text, ctypes.POINTER(ctypes.c_int)]),
        ("fk_set_version", code, [update_p, text]),
        ("fk_set_display_name", code, [update_p, text]),
        ("fk_set_probation", code, [update_p, ctypes.c_uint]),
        ("fk_release_open", release_p, [text, text, text]),
        ("fk_release_version", code, [release_p, ctypes.c_char_p, size_t]),
        ("fk_release_needed", code, [release_p, text, ctypes.c_char_p, size_t]),
        ("fk_stage_release", code, [update_p, release_p, text, text]),
        ("fk_release_close", None, [release_p]),
        ("fk_failed_version", code, [text, ctypes.c_char_p, size_t]),
        ("fk_release_wanted", code, [release_p, text, text, ctypes.POINTER(ctypes.c_int)]),
        ("fk_forget_failed", code, [text]),
    ]:
        function = getattr(kit, name)
        function.restype, function.argtypes = restype, argtypes
    kit.progress_t = progress_t  # a callback: kit.progress_t(lambda context, done, total: 0); keep it alive
    return kit


def outcome(kit, directory):
    """(code, outcome, names) of fk_outcome, the buffer grown once when the names need more."""
    value, path = ctypes.c_int(-1), directory.encode()
    result, names = _names(kit, lambda buffer, size: kit.fk_outcome(path, ctypes.byref(value), buffer, size))
    return result, value.value, names


def startup(kit, directory, program, process_id=None):
    """(code, outcome) of fk_startup, the start's one call: the outcome, recovered where it
    was interrupted; FK_IN_PROGRESS: exit now. process_id: this process by default."""
    value = ctypes.c_int(-1)
    pid = os.getpid() if process_id is None else process_id
    result = kit.fk_startup(directory.encode(), program.encode(), pid, ctypes.byref(value))
    return result, value.value


def _names(kit, fill):
    """(code, names) of fill(buffer, size), called once more with the size the kit asks for."""
    size = 4096
    while True:
        names = ctypes.create_string_buffer(size)
        result = fill(names, size)
        if result != FK_OK or kit.fk_names_size() <= size:
            return result, names.value.decode().splitlines()
        size = kit.fk_names_size()


def reasons(kit, directory):
    """What the finisher did with each file in its last run, a line each."""
    size = kit.fk_reasons(directory.encode(), None, 0)
    buffer = ctypes.create_string_buffer(max(size, 1))
    kit.fk_reasons(directory.encode(), buffer, size)
    return buffer.value.decode().splitlines()


def release_version(kit, release):
    """The signed release's version."""
    buffer = ctypes.create_string_buffer(128)
    kit.fk_release_version(release, buffer, 128)
    return buffer.value.decode()


def release_needed(kit, release, directory):
    """(code, names): the listed files the directory does not hold in the listed version."""
    return _names(kit, lambda buffer, size: kit.fk_release_needed(release, directory.encode(), buffer, size))


def elevation_need(kit, directory):
    """(code, need) of fk_needs_elevation as it answers: 0 no elevation, 1 one consent (a
    per-machine install), 2 elevation would not help or cannot be had here."""
    value = ctypes.c_int(0)
    result = kit.fk_needs_elevation(directory.encode(), ctypes.byref(value))
    return result, value.value


def needs_elevation(kit, directory):
    """(code, needs) of fk_needs_elevation: whether an update of the directory asks for
    elevation; true too where elevation would not help (elevation_need tells the two apart)."""
    result, need = elevation_need(kit, directory)
    return result, need != 0


def release_wanted(kit, release, directory, installed_version):
    """(code, wanted) of fk_release_wanted: whether to download the release now (newer than
    installed_version, None for none; not the failed version; not waiting to be tried again)."""
    value = ctypes.c_int(0)
    version = installed_version.encode() if installed_version else None
    result = kit.fk_release_wanted(release, directory.encode(), version, ctypes.byref(value))
    return result, value.value != 0


def forget_failed(kit, directory):
    """fk_forget_failed's code: the failed version and the wait of an untried one are forgotten."""
    return kit.fk_forget_failed(directory.encode())


def failed_version(kit, directory):
    """The version of the last update reverted or rolled back here; "" when none."""
    buffer = ctypes.create_string_buffer(128)
    kit.fk_failed_version(directory.encode(), buffer, 128)
    return buffer.value.decode()
