'use strict';
// The finisher kit's C interface for Node.js and Electron, through koffi. The package
// carries the kit for linux-x64, win32-ia32 and win32-x64 and the finisher for each
// system; every text goes in and comes back as UTF-8, and a call that fails throws a
// KitError with the kit's code and text. The kit's error is per thread: koffi calls
// it on the thread that calls, so the text read after a failure is that call's.
const path = require('path');
const koffi = require('koffi');

const codes = Object.freeze({
  OK: 0, FAILED: 1, BAD_ARGUMENT: 2, BUSY: 3, PENDING: 4, MISMATCH: 5, NO_SPACE: 6, CANCELLED: 7,
  BAD_SIGNATURE: 8, OLDER: 9, NETWORK: 10,
});
const outcomes = Object.freeze({ NONE: 0, APPLIED: 1, ROLLED_BACK: 2, INTERRUPTED: 3, IN_PROGRESS: 4, REVERTED: 5 });

// Electron packs an application into app.asar, from which no library can be loaded and
// no program started: its native files are unpacked beside it (asarUnpack), and found
// there.
const native = path.join(__dirname.replace(/([\\/])app\.asar([\\/])/, '$1app.asar.unpacked$2'), 'native');

function nativePlatform(platform = process.platform, arch = process.arch) {
  const name = `${platform}-${arch}`;
  if (!['linux-x64', 'win32-ia32', 'win32-x64'].includes(name)) {
    throw new Error(`finisher-kit has no native library for ${name}`);
  }
  return name;
}

/** The package's kit library for this platform. */
function libraryPath() {
  const name = process.platform === 'win32' ? 'finisher_kit.dll' : 'libfinisher_kit.so';
  return path.join(native, nativePlatform(), name);
}

/** The package's finisher for this platform (the 32-bit finisher.exe serves both Windows). */
function finisherPath() {
  nativePlatform();
  return process.platform === 'win32' ? path.join(native, 'win32', 'finisher.exe')
                                      : path.join(native, 'linux-x64', 'finisher');
}

let c = null;  // the declared calls, on first use: a program that only asks for paths loads nothing

function declare() {
  const lib = koffi.load(libraryPath());
  koffi.opaque('fk_update');
  // A release is taken as a plain pointer: one fetched in a worker comes back as its
  // address, made a pointer again here, which koffi tags with no type of ours.
  koffi.opaque('fk_release');
  koffi.proto('int fk_progress(void* context, uint64_t done, uint64_t total)');
  const calls = {};
  for (const prototype of [
    'const char* fk_last_error()',
    'int fk_last_code()',
    'size_t fk_names_size()',
    'fk_update* fk_begin(const char* directory)',
    'int fk_stage_file(fk_update* update, const char* target, const char* source)',
    'int fk_stage_memory(fk_update* update, const char* target, const void* data, size_t size)',
    'int fk_stage_removal(fk_update* update, const char* target)',
    'int fk_stage_file_checked(fk_update* update, const char* target, const char* source, const char* sha256_hex)',
    'int fk_stage_download(fk_update* update, const char* target, const char* source, const char* sha256_hex)',
    'int fk_set_progress(fk_update* update, fk_progress* callback, void* context)',
    'int fk_place_finisher(fk_update* update, const char* source)',
    'int fk_commit(fk_update* update)',
    'int fk_start_finisher(fk_update* update, const char* program, uint32_t process_id)',
    'void fk_end(fk_update* update)',
    'int fk_set_restart_arguments(fk_update* update, const char** arguments, size_t count)',
    'int fk_set_display_name(fk_update* update, const char* name)',
    'int fk_set_version(fk_update* update, const char* label)',
    'int fk_set_probation(fk_update* update, unsigned int starts)',
    'fk_release* fk_release_open(const char* list, const char* signature, const char* trusted_keys)',
    'int fk_release_version(const void* release, char* buffer, size_t size)',
    'int fk_release_needed(const void* release, const char* directory, char* names, size_t size)',
    'int fk_stage_release(fk_update* update, const void* release, const char* downloads, const char* installed)',
    'void fk_release_close(void* release)',
    'int fk_failed_version(const char* directory, char* buffer, size_t size)',
    'int fk_release_download_size(const void* release, const char* directory, _Out_ uint64_t* bytes)',
    'int fk_release_wanted(const void* release, const char* directory, const char* installed_version, _Out_ int* wanted)',
    'int fk_forget_failed(const char* directory)',
    'int fk_outcome(const char* directory, _Out_ int* outcome, char* differing, size_t size)',
    'int fk_recover(const char* directory, const char* program, uint32_t process_id, _Out_ int* outcome)',
    'int fk_startup(const char* directory, const char* program, uint32_t process_id, _Out_ int* outcome)',
    'size_t fk_reasons(const char* directory, char* buffer, size_t size)',
    'int fk_confirm(const char* directory)',
    'int fk_revert(const char* directory, const char* program, uint32_t process_id)',
    'int fk_forget(const char* directory)',
    'int fk_needs_elevation(const char* directory, _Out_ int* needs)',
  ]) {
    const f = lib.func(prototype);
    calls[f.info.name] = f;
  }
  return calls;
}

function kit() {
  return c || (c = declare());
}

/** A call that failed: `call` the kit's function, `code` one of `codes`, `text` the kit's own. */
class KitError extends Error {
  constructor(call, code, text) {
    super(`${call}: ${text || `code ${code}`}`);
    this.name = 'KitError';
    this.call = call;
    this.code = code;
    this.text = text;
  }
}

function fail(call, code) {
  return new KitError(call, code, kit().fk_last_error());
}

function check(call, code) {
  if (code !== codes.OK) throw fail(call, code);
}

function lines(text) {
  return text === '' ? [] : text.replace(/\n$/, '').split('\n');
}

// Calls `fill(buffer, size)` with a buffer of `size` bytes, once more with the size the
// kit asks for when the names need more; the text up to its NUL.
function names(call, fill) {
  for (let size = 4096; ;) {
    const buffer = Buffer.alloc(size);
    const code = fill(buffer, size);
    check(call, code);
    const needed = Number(kit().fk_names_size());
    if (needed <= size) return buffer.toString('utf8', 0, Math.max(buffer.indexOf(0), 0));
    size = needed;
  }
}

function version(call, fill) {
  const buffer = Buffer.alloc(128);
  check(call, fill(buffer, buffer.length));
  return buffer.toString('utf8', 0, Math.max(buffer.indexOf(0), 0));
}

// The network's calls run in a worker thread of their own, so that the event loop goes
// on meanwhile. A worker of koffi's own pool would not do: the kit's error text belongs to
// the thread that made the call, and the worker reads it right after the call, on that
// thread. Progress comes back as messages; a cancel is a flag shared with the worker, which
// the kit's next report reads.
const worker = `'use strict';
const { parentPort, workerData: task } = require('worker_threads');
const koffi = require(task.koffi);
const lib = koffi.load(task.library);
koffi.proto('int fk_progress_in_worker(void* context, uint64_t done, uint64_t total)');
const lastError = lib.func('const char* fk_last_error()');
let code, address = null;
if (task.call === 'fk_release_fetch') {
  const fetch = lib.func('intptr_t fk_release_fetch(const char* url, const char* trusted_keys)');
  const handle = fetch(task.url, task.trustedKeys);
  address = handle ? BigInt(handle) : null;
  code = handle ? 0 : lib.func('int fk_last_code()')();
} else {
  const cancel = new Int32Array(task.cancel);
  const progress = task.progress ? koffi.register((context, done, total) => {
    parentPort.postMessage({ done: Number(done), total: Number(total) });
    return Atomics.load(cancel, 0);
  }, koffi.pointer('fk_progress_in_worker')) : null;
  code = lib.func('int fk_release_download(intptr_t release, const char* directory, const char* downloads, ' +
                  'fk_progress_in_worker* progress, void* context)')(task.release, task.directory, task.downloads,
                                                                     progress, null);
  if (progress) koffi.unregister(progress);
}
parentPort.postMessage({ code, address, text: code ? lastError() : '' });
`;

function offThread(task, progress) {
  const { Worker } = require('worker_threads');
  const cancel = new Int32Array(new SharedArrayBuffer(4));
  return new Promise((resolve, reject) => {
    let result = null, failure = null;
    const thread = new Worker(worker, {
      eval: true,
      workerData: { ...task, koffi: require.resolve('koffi'), library: libraryPath(), cancel: cancel.buffer,
                    progress: Boolean(progress) },
    });
    thread.on('message', (message) => {
      if (!('code' in message)) {
        try {
          if (progress(message.done, message.total)) Atomics.store(cancel, 0, 1);
        } catch (error) {  // a throwing callback cancels, and its error is the call's
          failure = failure || error;
          Atomics.store(cancel, 0, 1);
        }
      } else {
        result = message;
      }
    });
    thread.on('error', (error) => { failure = failure || error; });
    thread.on('exit', () => {
      if (failure) reject(failure);
      else if (!result) reject(new Error(`${task.call}: the worker ended without an answer`));
      else if (result.code !== codes.OK) reject(new KitError(task.call, result.code, result.text));
      else resolve(result.address);
    });
  });
}

/** A signed release list, open: from `openRelease`. */
class Release {
  constructor(handle) {
    this.handle = handle;
    this.running = 0;  // downloads that still use the handle
    this.closing = false;
  }

  /** fk_release_version: the release's version. */
  version() {
    return version('fk_release_version', (buffer, size) => kit().fk_release_version(this.handle, buffer, size));
  }

  /** fk_release_wanted: whether to download this release now: newer than `installedVersion`
      (null for none), not the failed version, not waiting to be tried again. */
  wanted(directory, installedVersion) {
    const value = [0];
    check('fk_release_wanted', kit().fk_release_wanted(this.handle, directory, installedVersion || null, value));
    return value[0] !== 0;
  }

  /** fk_release_needed: the listed files that `directory` does not hold in the listed version. */
  needed(directory) {
    const fill = (buffer, size) => kit().fk_release_needed(this.handle, directory, buffer, size);
    return lines(names('fk_release_needed', fill));
  }

  /** fk_release_download_size: how many bytes `download` fetches for `directory`. */
  downloadSize(directory) {
    const value = [0];
    check('fk_release_download_size', kit().fk_release_download_size(this.handle, directory, value));
    return Number(value[0]);
  }

  /** fk_release_download: every file that `directory` lacks, from the fetched release's
      folder into `downloads`, on a thread of its own; `progress(done, total)` is called
      on this thread and returns true to cancel (the download stops at its next report).
      A promise, settled once the call returns. The release stays open until then. */
  download(directory, downloads, progress) {
    if (!this.handle) return Promise.reject(new Error('the release is closed'));
    this.running += 1;
    const settled = () => {
      this.running -= 1;
      if (this.closing && !this.running) this.close();
    };
    const task = { call: 'fk_release_download', release: koffi.address(this.handle), directory, downloads };
    return offThread(task, progress).then(settled, (error) => {
      settled();
      throw error;
    });
  }

  /** fk_release_close. */
  close() {
    this.closing = true;
    if (this.running) return;  // closed once the downloads settle
    if (this.handle) kit().fk_release_close(this.handle);
    this.handle = null;
  }
}

/** An update being staged: from `begin`. */
class Update {
  constructor(handle) {
    this.handle = handle;
    this.progress = null;  // the registered callback, kept for as long as the kit may call it
  }

  /** fk_stage_file */
  stageFile(target, source) {
    check('fk_stage_file', kit().fk_stage_file(this.handle, target, source));
  }

  /** fk_stage_memory: `data` a Buffer, a typed array or a string (as UTF-8). */
  stageMemory(target, data) {
    const bytes = typeof data === 'string' ? Buffer.from(data, 'utf8')
      : ArrayBuffer.isView(data) ? Buffer.from(data.buffer, data.byteOffset, data.byteLength) : Buffer.from(data);
    check('fk_stage_memory', kit().fk_stage_memory(this.handle, target, bytes, bytes.length));
  }

  /** fk_stage_removal */
  stageRemoval(target) {
    check('fk_stage_removal', kit().fk_stage_removal(this.handle, target));
  }

  /** fk_stage_file_checked */
  stageFileChecked(target, source, sha256Hex) {
    check('fk_stage_file_checked', kit().fk_stage_file_checked(this.handle, target, source, sha256Hex));
  }

  /** fk_stage_download: no `sha256Hex` checks no hash. */
  stageDownload(target, source, sha256Hex = null) {
    check('fk_stage_download', kit().fk_stage_download(this.handle, target, source, sha256Hex));
  }

  /** fk_set_progress: `callback(done, total)` returns true to cancel; null switches it off. */
  setProgress(callback) {
    const next = callback ? koffi.register((context, done, total) => (callback(Number(done), Number(total)) ? 1 : 0),
                                           koffi.pointer('fk_progress'))
                          : null;
    const code = kit().fk_set_progress(this.handle, next, null);
    // The kit holds the callback it was last given: the other one is released.
    const unused = code === codes.OK ? this.progress : next;
    if (unused) koffi.unregister(unused);
    if (code === codes.OK) this.progress = next;
    check('fk_set_progress', code);
  }

  /** fk_set_restart_arguments */
  setRestartArguments(args) {
    const code = kit().fk_set_restart_arguments(this.handle, args.length ? args : null, args.length);
    check('fk_set_restart_arguments', code);
  }

  /** fk_set_display_name */
  setDisplayName(name) {
    check('fk_set_display_name', kit().fk_set_display_name(this.handle, name));
  }

  /** fk_set_version: dotted numbers, "2.0.1". */
  setVersion(label) {
    check('fk_set_version', kit().fk_set_version(this.handle, label));
  }

  /** fk_set_probation: the starts the new version has to confirm itself. */
  setProbation(starts) {
    check('fk_set_probation', kit().fk_set_probation(this.handle, starts));
  }

  /** fk_stage_release: what the directory needs of `release`, from `downloads`. */
  stageRelease(release, downloads, installedVersion) {
    check('fk_stage_release', kit().fk_stage_release(this.handle, release.handle, downloads, installedVersion));
  }

  /** fk_place_finisher: by default the package's finisher. */
  placeFinisher(source = finisherPath()) {
    check('fk_place_finisher', kit().fk_place_finisher(this.handle, source));
  }

  /** fk_commit */
  commit() {
    check('fk_commit', kit().fk_commit(this.handle));
  }

  /** fk_start_finisher: the finisher ends `processId` (by default this process) and starts `program`. */
  startFinisher(program, processId = process.pid) {
    check('fk_start_finisher', kit().fk_start_finisher(this.handle, program, processId));
  }

  /** fk_end: releases the handle; an update not committed is given up. */
  end() {
    if (this.handle) kit().fk_end(this.handle);
    this.handle = null;
    if (this.progress) koffi.unregister(this.progress);
    this.progress = null;
  }
}

/** fk_begin: an update of `directory` (a full path). */
function begin(directory) {
  const handle = kit().fk_begin(directory);
  if (!handle) throw fail('fk_begin', kit().fk_last_code());
  return new Update(handle);
}

/** fk_release_open: a list that a key of `trustedKeys` signed. */
function openRelease(list, signature, trustedKeys) {
  const handle = kit().fk_release_open(list, signature, trustedKeys);
  if (!handle) throw fail('fk_release_open', kit().fk_last_code());
  return new Release(handle);
}

/** fk_release_fetch: the release published in the folder at `url`, checked against
    `trustedKeys`; a promise of a Release, fetched on a thread of its own. */
function fetchRelease(url, trustedKeys) {
  return offThread({ call: 'fk_release_fetch', url, trustedKeys }).then((address) => {
    const cell = Buffer.alloc(koffi.sizeof('void*'));  // the address, read back as a pointer
    koffi.encode(cell, 'intptr_t', address);
    return new Release(koffi.decode(cell, 'void*'));
  });
}

/** fk_outcome: `{ outcome, names }`, the names of the files not in that state. */
function outcome(directory) {
  const value = [outcomes.NONE];
  const text = names('fk_outcome', (buffer, size) => kit().fk_outcome(directory, value, buffer, size));
  return { outcome: value[0], names: lines(text) };
}

/** fk_startup: the start's one call: the outcome, recovered where it was interrupted;
    IN_PROGRESS: exit now. */
function startup(directory, program, processId = process.pid) {
  const value = [outcomes.NONE];
  check('fk_startup', kit().fk_startup(directory, program, processId, value));
  return value[0];
}

/** fk_recover: the outcome after the recovery. */
function recover(directory, program, processId = process.pid) {
  const value = [outcomes.NONE];
  check('fk_recover', kit().fk_recover(directory, program, processId, value));
  return value[0];
}

/** fk_reasons: what the finisher did with each file in its last run, a line each. */
function reasons(directory) {
  const size = Number(kit().fk_reasons(directory, null, 0));
  if (size === 0) return [];
  const buffer = Buffer.alloc(size);
  kit().fk_reasons(directory, buffer, size);
  return lines(buffer.toString('utf8', 0, Math.max(buffer.indexOf(0), 0)));
}

/** fk_confirm */
function confirm(directory) {
  check('fk_confirm', kit().fk_confirm(directory));
}

/** fk_revert */
function revert(directory, program, processId = process.pid) {
  check('fk_revert', kit().fk_revert(directory, program, processId));
}

/** fk_forget */
function forget(directory) {
  check('fk_forget', kit().fk_forget(directory));
}

/** fk_needs_elevation as it answers: 0 no elevation, 1 one consent (a per-machine install),
    2 elevation would not help or cannot be had here (nothing can be updated). */
function elevationNeed(directory) {
  const value = [0];
  check('fk_needs_elevation', kit().fk_needs_elevation(directory, value));
  return value[0];
}

/** fk_needs_elevation: whether an update of the directory asks for elevation (a per-machine
    install); true too where elevation would not help (elevationNeed tells the two apart). */
function needsElevation(directory) {
  return elevationNeed(directory) !== 0;
}

/** fk_forget_failed: the failed version and the wait of an untried one are forgotten. */
function forgetFailed(directory) {
  check('fk_forget_failed', kit().fk_forget_failed(directory));
}

/** fk_failed_version: the version of the last update that failed as a build; '' when none. */
function failedVersion(directory) {
  return version('fk_failed_version', (buffer, size) => kit().fk_failed_version(directory, buffer, size));
}

module.exports = {
  codes, outcomes, KitError, Update, Release, nativePlatform, libraryPath, finisherPath,
  begin, openRelease, fetchRelease, outcome, startup, recover, reasons, confirm, revert, forget, failedVersion,
  needsElevation, elevationNeed, forgetFailed,
};
