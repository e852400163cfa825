/* The main application's half of a finisher update, callable from C and from any
   language that can call a C function in a DLL or shared library.

   Text is UTF-8; every call returns 0 (FK_OK) or an error code, and fk_last_error()
   gives the last failure's text. The calls, in the order an application uses them:

     at every start:   fk_startup        what became of the last update, recovered where
                                         it was interrupted; call it before loading any
                                         library that an update may change (or
                                         fk_outcome, then fk_recover when it is
                                         FK_INTERRUPTED)
                       fk_confirm        once the new build works (FK_APPLIED), or
                       fk_revert         to hand the old versions back
                       fk_forget         once any other outcome has been taken note of
     to update from a signed release:
                       fk_release_open, fk_release_wanted (whether to download it),
                       fk_release_needed (what to download), then as below with
                       fk_stage_release for the files, and fk_release_close
     to update:        fk_begin (the update holds the directory until fk_end),
                       fk_set_progress and fk_set_restart_arguments if wanted,
                       fk_stage_file, fk_stage_download or fk_stage_memory for
                       each file, fk_stage_removal for each file to delete,
                       fk_place_finisher, fk_commit, fk_start_finisher, fk_end,
                       then go on running: the finisher ends the program. */
#ifndef FINISHER_KIT_H
#define FINISHER_KIT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(FK_BUILDING_DLL)
#define FK_API __declspec(dllexport)
#elif defined(_WIN32) && defined(FK_USING_DLL)
#define FK_API __declspec(dllimport)
#elif defined(__GNUC__)
#define FK_API __attribute__((visibility("default")))
#else
#define FK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  FK_OK = 0,
  FK_FAILED = 1,        /* a file or process call failed; see fk_last_error() */
  FK_BAD_ARGUMENT = 2,  /* a null or empty argument, a directory that is none, or a call out of order */
  FK_BUSY = 3,          /* a finisher is working on the directory: nothing was touched */
  FK_PENDING = 4,       /* an earlier update is committed and not applied, or not forgotten */
  FK_MISMATCH = 5,      /* the source's SHA-256 is not the one given: nothing was staged */
  FK_NO_SPACE = 6,      /* the volume has too little free space for the copy: nothing was staged */
  FK_CANCELLED = 7,     /* the progress callback asked to stop: nothing of that call was staged */
  FK_BAD_SIGNATURE = 8, /* no trusted key signed the release list */
  FK_OLDER = 9,         /* the release is not newer than the installed version: nothing was staged */
  FK_NETWORK = 10       /* no connection, a timeout, a TLS failure or an unexpected HTTP status */
};

/* What became of the last update. */
enum {
  FK_NONE = 0,         /* no update pending */
  FK_APPLIED = 1,      /* every file holds its new version */
  FK_ROLLED_BACK = 2,  /* every replaced file holds its old version */
  FK_INTERRUPTED = 3,  /* neither yet: call fk_recover */
  FK_IN_PROGRESS = 4,  /* a finisher is working on this directory: exit, it starts the
                          program when it is done */
  FK_REVERTED = 5      /* fk_revert handed every file its old version back */
};

typedef struct fk_update fk_update;

/* The text of the last failure in this thread; never null. */
FK_API const char* fk_last_error(void);
/* The code of the last failure in this thread, for fk_begin, which returns none. */
FK_API int fk_last_code(void);

/* Starts staging an update of the files of `directory`, the application directory
   (where the program file and finisher.exe lie); an applied (or reverted) earlier update
   is confirmed first. The update holds the directory's lock until fk_end, or until
   the finisher it starts holds it: meanwhile another fk_begin (another process, or
   another handle) gets null with FK_BUSY, fk_recover, fk_forget, fk_confirm and
   fk_revert return FK_BUSY touching nothing, and fk_outcome says FK_NONE until the
   commit, FK_IN_PROGRESS from then on. A process that dies loses the lock, and the
   next start recovers what it staged. Null on failure: fk_last_code() is FK_PENDING
   while an earlier update is committed and not applied, or neither applied nor
   forgotten, FK_BUSY while a finisher or another update works on the directory.
   Where the directory's lock file cannot be made for a cause of its own (a full or
   write-protected volume), every call but fk_outcome fails with the system's error
   and text, FK_NO_SPACE on a full volume; fk_outcome reads as usual. */
FK_API fk_update* fk_begin(const char* directory);
/* Writes the new version of `target` (a full path inside the directory once "." and
   ".." are resolved) beside it as target + ".~up", flushed; the record names it before
   it is written, so that a copy cut short by a crash is taken back at the next start. A
   file already under that name (an earlier try's copy, or the source itself) is replaced
   whole through a temporary name, never written through. A file
   is copied in blocks and hashed as it is written, never whole in memory. The target's
   missing parent directories are made (and go again when the update rolls back).
   FK_BAD_ARGUMENT, staging nothing, with a text that says why, for a relative target,
   a target that is a directory, a target staged twice in one update, the finisher's,
   the kit's or the protocol's own names ("finisher.exe", "~finished.file",
   "killme.bat", "~finished.status", "~update.kit", "~finisher.kit", "~aside.kit",
   "~restart.kit", "~finisher.lock", "~version.kit", "~failed.kit", "~hashes.kit",
   "~settings.kit", "~installed.kit", a "~finisher.<number>.del" in the directory, and any ".~up",
   ".~bf", ".~kit", ".~old.kit" or ".~new.kit" name), a name with a control character,
   and staging after fk_commit. FK_NO_SPACE when the volume lacks room for the copy and
   a margin of 8 MiB. The copy takes the permissions of the file it replaces (a program
   stays runnable); a new file keeps its source's (from memory: an ordinary file). */
FK_API int fk_stage_file(fk_update* update, const char* target, const char* source);
FK_API int fk_stage_memory(fk_update* update, const char* target, const void* data, size_t size);
/* Removes `target` with the update: it stays in place through the finisher's run, and
   once the outcome is FK_APPLIED, fk_outcome deletes it where it still holds the version
   it had at fk_commit, read to be sure. A rollback keeps it. The same refusals as
   fk_stage_file. */
FK_API int fk_stage_removal(fk_update* update, const char* target);
/* fk_stage_file for a source whose SHA-256 must be `sha256_hex` (64 hexadecimal
   digits, either case), say a download checked against the update feed's hash:
   FK_MISMATCH, staging nothing, when it is not. */
FK_API int fk_stage_file_checked(fk_update* update, const char* target, const char* source, const char* sha256_hex);
/* Takes over a downloaded file as the new version of `target`: on the target's volume
   it is moved in as the staged copy and then hashed where it lies; elsewhere copied,
   hashed as it is written. Until fk_commit it is not given up: fk_end, a cancel, a
   hash it does not have and the recovery of an uncommitted stage move it back whole
   (a copy leaves it where it was); the commit takes it over, deleting a copy's source.
   With `sha256_hex` (may be null) it must have that SHA-256: FK_MISMATCH, staging
   nothing and leaving the download where it was, when it has not. A symbolic link is
   staged by its content, and only the link goes at the commit. */
FK_API int fk_stage_download(fk_update* update, const char* target, const char* source, const char* sha256_hex);
/* Progress of every staging call and of fk_commit's reading of the old versions, in
   bytes: at least every 8 MiB and once at the end (done == total). A callback that
   returns nonzero at any call, the last one too, cancels the call in progress, which
   returns FK_CANCELLED having
   staged nothing of it (fk_commit: committing nothing); the update goes on. Null
   switches it off. */
typedef int (*fk_progress)(void* context, uint64_t done, uint64_t total);
FK_API int fk_set_progress(fk_update* update, fk_progress callback, void* context);
/* Copies the finisher from `source` into the application directory (it deletes
   itself after each run) and keeps a copy for a recovery; natively the copies are made
   runnable. FK_BAD_ARGUMENT for a file that is not a program of the platform (a PE
   image on Windows, ELF natively). Where "finisher.keys" lies in the directory, the
   finisher was installed with the application (a per-machine install, see
   fk_needs_elevation): nothing is copied, and that finisher runs. */
FK_API int fk_place_finisher(fk_update* update, const char* source);
/* Writes the kit's record (each file with the size, SHA-256, last-write time and
   identity of its old and new version), keeps each replaced or removed file's old
   version as file + ".~old.kit" (a second link, else a copy) until fk_confirm, and then
   writes the manifest, each under a temporary name, flushed, renamed. The manifest lists
   the running program's own file last, then the directories made, a child before its
   parent.
   FK_BAD_ARGUMENT when nothing was staged or the update is committed already. */
FK_API int fk_commit(fk_update* update);
/* Starts the finisher with the program file's name (or full path) and process id (a
   32-bit unsigned integer on every platform),
   outside the caller's job where the job allows it, and returns once the finisher
   holds the directory's lock (or has exited): from then on every kit call can tell
   that it is at work. FK_BAD_ARGUMENT before fk_commit; FK_FAILED, starting nothing,
   when a staged copy is gone or no longer has its recorded size. */
FK_API int fk_start_finisher(fk_update* update, const char* program, uint32_t process_id);
/* Releases the handle and the directory's lock. An update that was not committed is
   given up: every copy, temporary, directory and record it staged goes, and the next
   outcome is FK_NONE. */
FK_API void fk_end(fk_update* update);
/* The finisher starts the program again with these arguments (UTF-8, none holding a
   line break), after its run whatever its outcome; on Windows each is quoted so that
   CommandLineToArgvW gives it back exactly. Call it before fk_commit, which writes
   them to "~restart.kit"; a later call replaces them. FK_BAD_ARGUMENT for an argument
   with a CR or LF, after fk_commit, and for arguments no process start can carry
   (Windows: over 32,000 UTF-16 units in all, quoted; natively an argument of 128 KiB
   or more, or over 1 MiB in all). */
FK_API int fk_set_restart_arguments(fk_update* update, const char* const* arguments, size_t count);
/* The application's name as its users know it (UTF-8), which fk_commit writes for the
   finisher: on Windows a run that is still going after about a second shows a small
   window with that title, telling what it waits for or does, which closes before the
   program starts again. Without it the finisher shows nothing. A per-machine update's
   window shows at once, saying "Waiting for an administrator to allow the update of
   <name>" until the elevated run is ready to swap, which then shows its own while it
   waits for held files and swaps.
   FK_BAD_ARGUMENT for a name with a control character or not UTF-8, and after
   fk_commit. */
FK_API int fk_set_display_name(fk_update* update, const char* name);
/* The version the update installs, dotted numbers ("2.10.0"), for an update staged
   file by file (fk_stage_release sets the release's). fk_failed_version tells it once
   the update is reverted or rolled back. FK_BAD_ARGUMENT for any other text, and after
   fk_commit. */
FK_API int fk_set_version(fk_update* update, const char* label);
/* A build on probation: one that has not called fk_confirm after `starts` starts (each
   start's first fk_outcome that finds it applied; 0, the default, switches it off) is
   reverted by the next start's fk_outcome itself, which hands the revert to the
   finisher as fk_revert does, with the program named at fk_start_finisher and this
   process (which the finisher ends), and says FK_IN_PROGRESS; the old build then sees
   FK_REVERTED. A build that ends before its first fk_outcome is a failed start,
   counted by the finisher that started it, which reverts at once where that uses the
   probation up ("probation" in the status). A revert that cannot be staged (a kept
   version gone, no finisher kept)
   leaves the build as it is; one the finisher rolls back is not handed over again.
   FK_BAD_ARGUMENT after fk_commit. */
FK_API int fk_set_probation(fk_update* update, unsigned starts);

/* A signed release: a UTF-8 list, one entry a line,
     finisher release 1        (2 where it lists a link)
     version <dotted numbers>
     file <sha256 hex> <size> <path relative to the application directory, '/' separated>
     link <path><TAB><text>    (a symbolic link to a file listed; no download)
     remove <relative path>
   signed by a detached ECDSA P-256 signature over SHA-256 of the list's exact bytes,
   DER-encoded (what "openssl dgst -sha256 -sign key.pem" writes). */
typedef struct fk_release fk_release;
/* Reads the list, the signature and the trusted keys (a file of PEM "PUBLIC KEY"
   blocks, P-256), each a file's path. Null with fk_last_code() FK_BAD_SIGNATURE when no
   trusted key signed the list's bytes; FK_BAD_ARGUMENT for a keys file without a P-256
   key block or with a block that is no P-256 key, and for a signed list that is damaged:
   not the format above, a path that is absolute, has a drive, a backslash, a "." or
   ".." name or a control character, one of the finisher's, the kit's or the protocol's
   own names, or a path listed twice; FK_FAILED when a file cannot be read. */
FK_API fk_release* fk_release_open(const char* list, const char* signature, const char* trusted_keys);
/* The release's version with its final NUL; FK_BAD_ARGUMENT, writing nothing, when
   `size` is too small for it. */
FK_API int fk_release_version(const fk_release* release, char* buffer, size_t size);
/* The listed files that `directory` does not hold in the listed version, the relative
   paths as listed, one a line, each ended by LF: what to download. Cut at `size` bytes
   with the final NUL as for fk_outcome (fk_names_size() tells the size the whole list
   needs). A file whose size, last-write time and identity are the ones at which the kit
   last read its hash (kept in "~hashes.kit"; for a per-machine install in the user's
   staging) is not read again, nor by fk_commit for the old version it records. */
FK_API int fk_release_needed(const fk_release* release, const char* directory, char* names, size_t size);
/* Stages every file that fk_release_needed names, from `downloads`/<path> as
   fk_stage_download takes it over with the list's hash, and the removal of every listed
   removal that is there, and sets the update's version to the release's. FK_OLDER,
   staging nothing, when the release is not newer than `installed_version` (dotted
   numbers, compared number by number: 2.10.0 is newer than 2.9.7); FK_MISMATCH naming
   the file when a download has not the listed size or hash, and any other failure of
   a staging call, stage nothing of the release: every download it moved in goes back. */
FK_API int fk_stage_release(fk_update* update, const fk_release* release, const char* downloads,
                            const char* installed_version);
/* Fetches "release.list" (at most 16 MiB) and "release.sig" (at most 1 KiB) from `url`,
   the address of the folder that finisher-release publish wrote, ending in '/' (https://,
   or http://: the signature protects the bytes), and opens them as fk_release_open does.
   Null with fk_last_code() FK_NETWORK for no connection, a timeout, a TLS failure (any
   certificate error), a status other than 200 after the retries, or a file larger than
   its bound, fk_last_error() naming the address and the status or the system's text;
   else as fk_release_open. The system's HTTP stack (WinHTTP with the user's proxy
   settings; natively libcurl) is loaded on the first fetch. */
FK_API fk_release* fk_release_fetch(const char* url, const char* trusted_keys);
/* Downloads every file that fk_release_needed names for `directory` from the fetched
   release's folder (each under its SHA-256) into `downloads`/<path>, where
   fk_stage_release takes it; up to 4 files at once. A file is written as "<path>.part"
   and resumed from where an earlier call, a cut connection or a crash left it; its
   bytes are hashed as they arrive, and a wrong or longer file is fetched once more from
   the start, then FK_MISMATCH names it. A cut, no byte for 30 s, and the statuses 408,
   429, 500, 502, 503 and 504 are tried again after 1, 2, 4 and 8 s (Retry-After up to
   60 s), 5 tries a file; any other status, or redirects past 5 or from https to http,
   end the call with FK_NETWORK. `progress` (may be null) is called on the calling
   thread with the bytes of the whole download, at least every 8 MiB and at the end;
   nonzero cancels: FK_CANCELLED, the parts kept. FK_NO_SPACE where a file does not fit;
   FK_BAD_ARGUMENT for a release opened from files. */
FK_API int fk_release_download(const fk_release* release, const char* directory, const char* downloads,
                               fk_progress progress, void* context);
/* How many bytes fk_release_download fetches for `directory`: the listed size of each
   file that fk_release_needed names (a link needs none), so that an application can
   tell the download's size before it starts; also for a release opened from files. */
FK_API int fk_release_download_size(const fk_release* release, const char* directory, uint64_t* bytes);
FK_API void fk_release_close(fk_release* release);
/* The version of the last update that failed as a build: reverted (by fk_revert or by
   its probation), or rolled back because a program file of it does not start or a
   staged file is not the listed one; with its final NUL (empty when none), kept across
   fk_forget until an update of a newer version applies; FK_BAD_ARGUMENT, writing
   nothing, when `size` is too small for it. A rollback of any other cause (a consent
   refused, a held file, a program that did not exit, another instance, a busy
   directory, no space) leaves the version untried: it waits 1 h, then 4 h, then a day
   at a time after each such rollback in a row, and a success ends the wait. */
FK_API int fk_failed_version(const char* directory, char* buffer, size_t size);
/* Whether to download `release` now: `*wanted` 1 when its version is newer than
   `installed_version` (null or empty: none) and than a per-machine installation's
   floor, is not the failed version and does not wait to be tried again; else 0. */
FK_API int fk_release_wanted(const fk_release* release, const char* directory, const char* installed_version,
                             int* wanted);
/* Forgets the failed version and the wait of an untried one: the next release is tried
   whatever came before (for a per-machine install, for this user). */
FK_API int fk_forget_failed(const char* directory);

/* The outcome of the last update, read from the record and the files. The names of
   the files not in the outcome's state (not new after FK_APPLIED, not old otherwise),
   and of every file that someone else changed since (it holds neither version), go to
   `differing`, one UTF-8 name a line, each ended by LF, cut at `size` bytes with the
   final NUL (it may be null; fk_names_size() tells the size the whole list needs). A
   file changed or deleted by someone else says nothing of the update: the others decide.
   A file is read only where its size, last-write time and identity do not tell its
   version, so a file another process holds costs no wait. FK_APPLIED also deletes the
   files staged for removal; FK_ROLLED_BACK the files the update added and then the
   directories made for it. While a finisher works on the directory the outcome is
   FK_IN_PROGRESS. */
FK_API int fk_outcome(const char* directory, int* outcome, char* differing, size_t size);
/* The size, with the final NUL, that the names of this thread's last fk_outcome call
   needed: call fk_outcome again with a buffer that large when it was more than `size`. */
FK_API size_t fk_names_size(void);
/* Brings an interrupted update to a whole state: all new where every swap had gone
   through, otherwise all old. It goes by the files first (a staged copy or the
   manifest left: unfinished), then by content. A file that holds neither version was
   changed by someone else: it is never overwritten, its backup stays as
   file + ".~bf" where the update goes back, and fk_outcome names it. A layout that
   cannot be made whole is made as whole as it can, every copy that may be the only one
   kept, and named; a damaged record is recovered from its whole lines, the manifest and
   the files of the application directory. `*outcome` is FK_APPLIED or FK_ROLLED_BACK
   when that is done here. When the program file itself needs its old version back,
   which a running program cannot do, the finisher (the kept copy, else the placed
   one) is started with `program` and `process_id` to do it: `*outcome` is
   FK_INTERRUPTED, and the program goes on running until the finisher ends it and
   starts it again. FK_BUSY, touching nothing, while a finisher works on the directory. */
FK_API int fk_recover(const char* directory, const char* program, uint32_t process_id, int* outcome);
/* The start's one call: fk_outcome, and fk_recover where that says FK_INTERRUPTED.
   `*outcome` is what the application acts on: FK_IN_PROGRESS, exit at once (a finisher
   works, or was handed a recovery or a probation's revert, and starts the program
   again); FK_APPLIED, confirm once the new build works; FK_ROLLED_BACK or FK_REVERTED,
   the old build runs (fk_reasons says why); FK_NONE, no update. `program` and
   `process_id` as for fk_recover. */
FK_API int fk_startup(const char* directory, const char* program, uint32_t process_id, int* outcome);
/* What the finisher did with each file in its last run, as it wrote it to
   "~finished.status" (fk_commit creates that file, so that the finisher writes
   there): UTF-8, one line a file entry in the manifest's order, fields separated by
   a tab, each line ended by LF:
     swapped<TAB>path            its new version went in
     put back<TAB>path           a rollback gave it its old version back
     passed over<TAB>path        no staged copy, one of the update's own files, or not
                                 reached after a failure
     failed<TAB>path<TAB>call<TAB>error<TAB>text<TAB>waited<TAB>holders
     not put back<TAB>path<TAB>call<TAB>error<TAB>text<TAB>waited<TAB>holders
   where call is the step that failed (probe, link, replace, rename, directory), error
   the system's error number and text its text, waited the milliseconds the step waited
   for the file, and holders the processes that held it, "name (id)" joined by ", ",
   as the Restart Manager tells (empty where it cannot). Copies the text with a final
   NUL into `buffer` as far as `size` allows and returns the size the whole text needs
   with its NUL (1 for no text); 0 on failure, see fk_last_error(). */
FK_API size_t fk_reasons(const char* directory, char* buffer, size_t size);
/* Confirms that the new build works: deletes the old versions that fk_commit kept
   (each replaced or removed file's as file + ".~old.kit") and the record; until then
   fk_outcome reports FK_APPLIED at every start. fk_forget and fk_begin confirm too. A
   file that holds neither version (the outcome named it) keeps its old version beside it
   as file + ".~bf"; an emptied one gets it back.
   FK_BAD_ARGUMENT, touching nothing, while the update is interrupted or the manifest
   waits for a finisher. A kept file that cannot be deleted now (a running program maps
   it) is put aside and deleted at a later start: FK_FAILED, with its name in
   fk_last_error(), the update confirmed all the same. */
FK_API int fk_confirm(const char* directory);
/* Hands every kept old version to the finisher as an update, as fk_start_finisher
   does: files the update added go, files it removed come back, the directories it
   made go. Only a file that holds the version the update installed goes back: one that
   someone else edited, deleted or created since stays as it is and is named by the
   outcome. The finisher starts the old build with the restart arguments it set for the
   update. The next start reports FK_REVERTED (FK_APPLIED when the finisher rolled the
   revert back). FK_BAD_ARGUMENT unless the outcome is FK_APPLIED; FK_FAILED, starting
   nothing, when a kept version of a file to hand back is gone or changed. */
FK_API int fk_revert(const char* directory, const char* program, uint32_t process_id);
/* Deletes the record, its temporary, the status, the kept copies, the kit's temporaries and what
   a stopped finisher left: the next outcome is FK_NONE. FK_BAD_ARGUMENT, touching
   nothing, while the manifest waits for a finisher (committed and not yet run, or
   handed to the finisher by fk_recover); FK_BUSY while a finisher works on it; FK_FAILED
   as for fk_confirm when a kept file cannot be deleted now. */
FK_API int fk_forget(const char* directory);

/* A per-machine install: an application directory that the caller may not write
   (under Program Files, or owned by root). Sets `*needs` to 1 when an update of
   `directory` asks for elevation, 0 when it does not: call it before downloading, to
   say so in the application's own interface. Windows decides by an access check with
   the caller's token for what the swaps need (adding files and folders, deleting
   children), so an administrator whose token UAC filtered needs it too, and so does a
   directory where users may add files but not delete them. 2: it needs elevation and
   none would help or can be had (Windows: a directory even an administrator may not
   write, UAC switched off, or the policy that denies standard users' requests;
   natively a read-only volume or no elevation command): fk_begin, fk_revert and
   fk_recover return FK_FAILED and nothing is staged or ended; the application tells
   its user that an administrator must install the update.
   Where the directory needs it, the kit works as above with these differences:
   - fk_begin stages in a directory of this user's (Windows: under %LOCALAPPDATA%,
     natively under $XDG_CACHE_HOME or ~/.cache), named by the directory's identity,
     which fk_outcome, fk_recover, fk_confirm, fk_revert, fk_forget, fk_reasons and
     fk_failed_version read too;
   - only fk_stage_release stages: fk_stage_file, fk_stage_file_checked,
     fk_stage_memory, fk_stage_download and fk_stage_removal return FK_BAD_ARGUMENT,
     and fk_place_finisher does nothing; a probation's revert asks for the one consent
     that decides it (refused, the build runs on, and no later start asks again);
   - fk_start_finisher starts the finisher installed in the directory ("finisher.exe"
     beside the program, never deleted), which runs itself elevated once (Windows: the
     "runas" verb, UAC's consent; natively the command prefix in FINISHER_ELEVATE, by
     default "pkexec") while the program still runs. The elevated run installs nothing
     that the keys in "finisher.keys" in the directory did not sign: it checks the
     list's signature and copies each file in as its ".~up", hashing the bytes it
     writes; only then is the program ended, the transaction run, and the program
     started again as this user;
   - a consent refused or not given within 10 minutes, a list that does not verify, or a
     staged file that no longer has its listed hash end and swap nothing: the program
     keeps running (keep running after fk_start_finisher, and look at fk_outcome now and
     then); another user's instance of a listed program running swaps nothing, and the
     old build starts again. fk_outcome says FK_ROLLED_BACK and the status's line names
     the reason ("elevation", "signature", "mismatch", "list", "busy", "failed"; "end"
     for the instance) in its call field;
   - fk_revert and fk_recover hand their work to the installed finisher the same way;
     fk_recover then sets `*outcome` to FK_INTERRUPTED: exit, the finisher starts the
     program again. */
FK_API int fk_needs_elevation(const char* directory, int* needs);

#ifdef __cplusplus
}
#endif

#endif
