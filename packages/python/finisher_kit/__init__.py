"""The finisher kit's C interface for Python, through ctypes, with the native library and
the finisher for Linux x64 and 32- and 64-bit Windows inside the package.

Every fk_ call is a function or a method in Python's style (fk_stage_file is
update.stage_file, fk_release_open is open_release); texts are str, sent and read as
UTF-8; a call that fails raises KitError with the kit's call, code and text.

    outcome = finisher_kit.startup(directory, program)
    with finisher_kit.begin(directory) as update:
        update.stage_file(target, downloaded)
        update.place_finisher()                # the package's finisher for this platform
        update.commit()
        update.start_finisher(program)

load() gives the calls themselves, declared, for a caller who wants the codes: every
call is declared before the first, or 64-bit Python would cut the fk_update* handle to
an int; text is bytes there. The texts the kit returns are its own: ctypes copies them
and frees nothing.
"""
import ctypes
import os
import platform
import struct
import sys

(FK_OK, FK_FAILED, FK_BAD_ARGUMENT, FK_BUSY, FK_PENDING, FK_MISMATCH, FK_NO_SPACE, FK_CANCELLED, FK_BAD_SIGNATURE,
 FK_OLDER, FK_NETWORK) = range(11)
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
        ("fk_release_fetch", release_p, [text, text]),
        ("fk_release_download", code, [release_p, text, text, progress_t, ctypes.c_void_p]),
        ("fk_release_download_size", code, [release_p, text, ctypes.POINTER(ctypes.c_uint64)]),
        ("fk_release_close", None, [release_p]),
        ("fk_failed_version", code, [text, ctypes.c_char_p, size_t]),
        ("fk_release_wanted", code, [release_p, text, text, ctypes.POINTER(ctypes.c_int)]),
        ("fk_forget_failed", code, [text]),
    ]:
        function = getattr(kit, name)
        function.restype, function.argtypes = restype, argtypes
    kit.progress_t = progress_t  # a callback: kit.progress_t(lambda context, done, total: 0); keep it alive
    return kit


class KitError(Exception):
    """A call that failed: call the kit's function, code one of the FK_ codes, text the kit's own."""

    def __init__(self, call, code, text):
        super().__init__("%s: %s" % (call, text or "code %d" % code))
        self.call, self.code, self.text = call, code, text


_kit = None  # the declared calls the functions below go through, loaded on first use


def use(library=None):
    """The kit that the functions and classes here call: `library` (a path), by default the
    package's own for this platform. Called by the first call that needs it."""
    global _kit
    _kit = load(library)
    return _kit


def _calls():
    return _kit or use()


def _fail(call, code):
    return KitError(call, code, (_calls().fk_last_error() or b"").decode("utf-8", "replace"))


def _check(call, code):
    if code != FK_OK:
        raise _fail(call, code)


def _text(value):
    return value.encode("utf-8") if value is not None else None


def _names(call, fill):
    """The names fill(buffer, size) writes, called once more with the size the kit asks for."""
    size = 4096
    while True:
        buffer = ctypes.create_string_buffer(size)
        _check(call, fill(buffer, size))
        needed = _calls().fk_names_size()
        if needed <= size:
            return buffer.value.decode("utf-8").splitlines()
        size = needed


def _version(call, fill):
    buffer = ctypes.create_string_buffer(128)
    _check(call, fill(buffer, 128))
    return buffer.value.decode("utf-8")


def _pid(process_id):
    return os.getpid() if process_id is None else process_id


class Release:
    """A signed release list, open: from open_release; a context manager that closes it."""

    def __init__(self, handle):
        self.handle = handle

    def version(self):
        """fk_release_version: the release's version."""
        return _version("fk_release_version", lambda b, n: _calls().fk_release_version(self.handle, b, n))

    def wanted(self, directory, installed_version):
        """fk_release_wanted: whether to download this release now: newer than
        installed_version (None for none), not the failed version, not waiting to be tried again."""
        value = ctypes.c_int(0)
        code = _calls().fk_release_wanted(self.handle, _text(directory), _text(installed_version), ctypes.byref(value))
        _check("fk_release_wanted", code)
        return value.value != 0

    def needed(self, directory):
        """fk_release_needed: the listed files that directory does not hold in the listed version."""
        path = _text(directory)
        return _names("fk_release_needed", lambda b, n: _calls().fk_release_needed(self.handle, path, b, n))

    def download_size(self, directory):
        """fk_release_download_size: how many bytes download fetches for directory."""
        value = ctypes.c_uint64(0)
        _check("fk_release_download_size",
               _calls().fk_release_download_size(self.handle, _text(directory), ctypes.byref(value)))
        return value.value

    def download(self, directory, downloads, progress=None):
        """fk_release_download: every file that directory lacks, from the fetched release's
        folder into downloads; progress(done, total) returns true to cancel. The GIL is
        released while it runs (ctypes releases it for each call)."""
        calls = _calls()
        callback = calls.progress_t(lambda context, done, total: 1 if progress(done, total) else 0) \
            if progress else calls.progress_t()
        _check("fk_release_download", calls.fk_release_download(self.handle, _text(directory), _text(downloads),
                                                                callback, None))

    def close(self):
        """fk_release_close."""
        if self.handle:
            _calls().fk_release_close(self.handle)
        self.handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


class Update:
    """An update being staged: from begin; a context manager that ends it (fk_end), so that
    an update not committed is given up."""

    def __init__(self, handle):
        self.handle = handle
        self._progress = None  # the callback the kit holds, kept alive with the update

    def _do(self, call, *arguments):
        _check(call, getattr(_calls(), call)(self.handle, *arguments))

    def stage_file(self, target, source):
        """fk_stage_file"""
        self._do("fk_stage_file", _text(target), _text(source))

    def stage_memory(self, target, data):
        """fk_stage_memory: data bytes (a str is staged as UTF-8)."""
        data = data.encode("utf-8") if isinstance(data, str) else bytes(data)
        self._do("fk_stage_memory", _text(target), data, len(data))

    def stage_removal(self, target):
        """fk_stage_removal"""
        self._do("fk_stage_removal", _text(target))

    def stage_file_checked(self, target, source, sha256_hex):
        """fk_stage_file_checked"""
        self._do("fk_stage_file_checked", _text(target), _text(source), _text(sha256_hex))

    def stage_download(self, target, source, sha256_hex=None):
        """fk_stage_download: no sha256_hex checks no hash."""
        self._do("fk_stage_download", _text(target), _text(source), _text(sha256_hex))

    def set_progress(self, callback):
        """fk_set_progress: callback(done, total) returns true to cancel; None switches it off."""
        calls = _calls()
        progress = calls.progress_t(lambda context, done, total: 1 if callback(done, total) else 0) \
            if callback else calls.progress_t()
        self._do("fk_set_progress", progress, None)
        self._progress = progress

    def set_restart_arguments(self, arguments):
        """fk_set_restart_arguments"""
        array = (ctypes.c_char_p * max(len(arguments), 1))(*[_text(a) for a in arguments])
        self._do("fk_set_restart_arguments", array if arguments else None, len(arguments))

    def set_display_name(self, name):
        """fk_set_display_name"""
        self._do("fk_set_display_name", _text(name))

    def set_version(self, label):
        """fk_set_version: dotted numbers, "2.0.1"."""
        self._do("fk_set_version", _text(label))

    def set_probation(self, starts):
        """fk_set_probation: the starts the new version has to confirm itself."""
        self._do("fk_set_probation", starts)

    def stage_release(self, release, downloads, installed_version):
        """fk_stage_release: what the directory needs of release, from downloads."""
        self._do("fk_stage_release", release.handle, _text(downloads), _text(installed_version))

    def place_finisher(self, source=None):
        """fk_place_finisher: by default the package's finisher."""
        self._do("fk_place_finisher", _text(source or finisher_path()))

    def commit(self):
        """fk_commit"""
        self._do("fk_commit")

    def start_finisher(self, program, process_id=None):
        """fk_start_finisher: the finisher ends process_id (by default this process) and
        starts program again."""
        self._do("fk_start_finisher", _text(program), _pid(process_id))

    def end(self):
        """fk_end: releases the handle; an update not committed is given up."""
        if self.handle:
            _calls().fk_end(self.handle)
        self.handle, self._progress = None, None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.end()


def begin(directory):
    """fk_begin: an update of directory (a full path)."""
    handle = _calls().fk_begin(_text(directory))
    if not handle:
        raise _fail("fk_begin", _calls().fk_last_code())
    return Update(handle)


def open_release(list_path, signature, trusted_keys):
    """fk_release_open: a list that a key of trusted_keys signed."""
    handle = _calls().fk_release_open(_text(list_path), _text(signature), _text(trusted_keys))
    if not handle:
        raise _fail("fk_release_open", _calls().fk_last_code())
    return Release(handle)


def fetch_release(url, trusted_keys):
    """fk_release_fetch: the release published in the folder at url, checked against trusted_keys."""
    handle = _calls().fk_release_fetch(_text(url), _text(trusted_keys))
    if not handle:
        raise _fail("fk_release_fetch", _calls().fk_last_code())
    return Release(handle)


def startup(directory, program, process_id=None):
    """fk_startup, the start's one call: the outcome, recovered where it was interrupted;
    FK_IN_PROGRESS: exit now. process_id: this process by default."""
    value = ctypes.c_int(FK_NONE)
    _check("fk_startup", _calls().fk_startup(_text(directory), _text(program), _pid(process_id), ctypes.byref(value)))
    return value.value


def outcome(directory):
    """fk_outcome: (outcome, names), the names of the files not in that state."""
    value, path = ctypes.c_int(FK_NONE), _text(directory)
    names = _names("fk_outcome", lambda b, n: _calls().fk_outcome(path, ctypes.byref(value), b, n))
    return value.value, names


def recover(directory, program, process_id=None):
    """fk_recover: the outcome after the recovery."""
    value = ctypes.c_int(FK_NONE)
    _check("fk_recover", _calls().fk_recover(_text(directory), _text(program), _pid(process_id), ctypes.byref(value)))
    return value.value


def reasons(directory):
    """fk_reasons: what the finisher did with each file in its last run, a line each."""
    path = _text(directory)
    size = _calls().fk_reasons(path, None, 0)
    buffer = ctypes.create_string_buffer(max(size, 1))
    _calls().fk_reasons(path, buffer, size)
    return buffer.value.decode("utf-8").splitlines()


def confirm(directory):
    """fk_confirm"""
    _check("fk_confirm", _calls().fk_confirm(_text(directory)))


def revert(directory, program, process_id=None):
    """fk_revert"""
    _check("fk_revert", _calls().fk_revert(_text(directory), _text(program), _pid(process_id)))


def forget(directory):
    """fk_forget"""
    _check("fk_forget", _calls().fk_forget(_text(directory)))


def elevation_need(directory):
    """fk_needs_elevation as it answers: 0 no elevation, 1 one consent (a per-machine
    install), 2 elevation would not help or cannot be had here."""
    value = ctypes.c_int(0)
    _check("fk_needs_elevation", _calls().fk_needs_elevation(_text(directory), ctypes.byref(value)))
    return value.value


def needs_elevation(directory):
    """fk_needs_elevation: whether an update of the directory asks for elevation; true too
    where elevation would not help (elevation_need tells the two apart)."""
    return elevation_need(directory) != 0


def forget_failed(directory):
    """fk_forget_failed: the failed version and the wait of an untried one are forgotten."""
    _check("fk_forget_failed", _calls().fk_forget_failed(_text(directory)))


def failed_version(directory):
    """fk_failed_version: the version of the last update that failed as a build; "" when none."""
    path = _text(directory)
    return _version("fk_failed_version", lambda b, n: _calls().fk_failed_version(path, b, n))
