// The thin platform layer. The core calls only these wrappers; the build picks the
// Win32 files (os_win32_files.cpp, os_win32_processes.cpp, os_win32_text.cpp) or
// os_posix.cpp behind this header. Text is UTF-8 throughout: only the Win32 layer
// converts, at its edge.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// kBusy: the file is open elsewhere and could not be read yet, after waiting.
// kStopped: the sink asked to stop; a copy was removed.
enum class IoResult { kOk, kOpenFailed, kTransferFailed, kBusy, kStopped };
// What a look for a file found; kUnknown when the look itself failed.
enum class Presence { kAbsent, kPresent, kDirectory, kUnknown };
// What a file call did. kBusy: another process holds the file for now (a virus
// scanner, an indexer, a backup tool), so the same call may work a moment later.
enum class Result { kDone, kFailed, kBusy };

// Takes each block of a file as it is read: a hash, say. False stops the call.
using BlockSink = std::function<bool(const char* data, std::size_t size)>;

// The file calls of the transaction, the manifest reader, the script writer and the kit,
// behind a table so that a test can swap in a wrapper that fails the N-th call.
struct FileCalls {
  // A directory is kDirectory. `found_name`, when given, gets the last name as the
  // file system stores it (a short 8.3 name looks up its long name).
  Presence (*probe_file)(const std::string& path, std::string* found_name);
  bool (*is_read_only)(const std::string& path);
  Result (*clear_read_only)(const std::string& path);
  Result (*link_file)(const std::string& existing, const std::string& link);  // never overwrites
  Result (*rename_file)(const std::string& from, const std::string& to);      // never overwrites
  Result (*replace_file)(const std::string& from, const std::string& to);     // takes an existing name
  bool (*same_file)(const std::string& a, const std::string& b);  // two names of one file
  Result (*remove_file)(const std::string& path);
  Result (*remove_directory)(const std::string& path);  // only an empty one
  // Reads a whole file, refusing other writers while it is open.
  IoResult (*read_file)(const std::string& path, std::string& data, std::string& error);
  // Creates (or replaces) a file with the given content and flushes it to the disk; a
  // part-written file is removed.
  IoResult (*write_file)(const std::string& path, const std::string& data, std::string& error);
  // Reads `path` in fixed-size blocks, refusing other writers while it is open, and
  // hands each to `sink`: a file of any size, never whole in memory.
  IoResult (*read_blocks)(const std::string& path, const BlockSink& sink, std::string& error);
  // Copies `from` into `to` (created or replaced) block by block, handing each block to
  // `sink`, and flushes it to the disk; a part-written copy is removed.
  IoResult (*copy_file)(const std::string& from, const std::string& to, const BlockSink& sink, std::string& error);
  // Appends `data` to `path` (created when absent) and, with `flush`, flushes it to the
  // disk; without, a power cut may lose it (and what was appended since the last flush).
  IoResult (*append_file)(const std::string& path, const std::string& data, bool flush, std::string& error);
  Result (*make_directory)(const std::string& path);  // one level; fails when it exists
  // Puts a file's bytes on the disk: one that someone else wrote and may not have
  // flushed (a download) is made durable before a rename gives it a name that counts.
  Result (*flush_file)(const std::string& path);
  void (*pause)(unsigned ms);  // between two tries of a busy call
  // True while another process holds the file in a way that blocks a move or a
  // delete, or runs it as its image. Null where nothing locks a file (natively).
  bool (*in_use)(const std::string& path);
};

extern FileCalls file_calls;              // the table in use
extern const FileCalls kSystemFileCalls;  // the system's own calls

// The system's error number of the last file call of the table that failed or found
// its file held, its text, and the milliseconds that busy calls have been waited for
// in all: what the finisher's status tells of a file.
extern unsigned long last_error;
extern unsigned busy_waited_ms;
// Busy calls wait no more once busy_waited_ms reaches this: one budget for a whole run,
// whatever the number of files (no limit unless set).
extern unsigned busy_budget_ms;
std::string ErrorText(unsigned long error);
// The system's number for a denial: ERROR_ACCESS_DENIED, natively EPERM.
extern const unsigned long kAccessDenied;
// The processes that hold a file open, as "name (id)" joined by ", ", where the
// system can tell (Windows' Restart Manager); empty where it cannot or none does.
std::string HoldersOf(const std::string& path);

// A busy call is tried again after growing pauses, for at most this long a call.
constexpr unsigned kBusyWaitMs = 5000;
constexpr unsigned kFirstBusyPauseMs = 50;
constexpr unsigned kLongestBusyPauseMs = 500;

// The pause after `pause` between two tries: doubled, up to the longest.
inline unsigned NextBusyPause(unsigned pause) {
  return pause * 2 < kLongestBusyPauseMs ? pause * 2 : kLongestBusyPauseMs;
}

// Runs `call` until it is not busy or the wait for it is used up.
template <typename Call, typename Outcome>
Outcome WaitWhileBusy(Call call, Outcome busy) {
  Outcome outcome = call();
  for (unsigned waited = 0, pause = kFirstBusyPauseMs;
       outcome == busy && waited < kBusyWaitMs && busy_waited_ms < busy_budget_ms;
       waited += pause, pause = NextBusyPause(pause)) {
    if (pause > kBusyWaitMs - waited) pause = kBusyWaitMs - waited;
    if (pause > busy_budget_ms - busy_waited_ms) pause = busy_budget_ms - busy_waited_ms;
    file_calls.pause(pause);
    busy_waited_ms += pause;
    outcome = call();
  }
  return outcome;
}

inline Presence ProbeFile(const std::string& path, std::string* found_name = nullptr) {
  return file_calls.probe_file(path, found_name);
}
inline bool FileExists(const std::string& path) { return ProbeFile(path) == Presence::kPresent; }
inline bool IsReadOnly(const std::string& path) { return file_calls.is_read_only(path); }
inline bool ClearReadOnly(const std::string& path) {
  return WaitWhileBusy([&] { return file_calls.clear_read_only(path); }, Result::kBusy) == Result::kDone;
}
inline Result LinkFile(const std::string& existing, const std::string& link) {
  return WaitWhileBusy([&] { return file_calls.link_file(existing, link); }, Result::kBusy);
}
inline bool RenameFile(const std::string& from, const std::string& to) {
  return WaitWhileBusy([&] { return file_calls.rename_file(from, to); }, Result::kBusy) == Result::kDone;
}
inline bool ReplaceFile(const std::string& from, const std::string& to) {
  return WaitWhileBusy([&] { return file_calls.replace_file(from, to); }, Result::kBusy) == Result::kDone;
}
inline bool SameFile(const std::string& a, const std::string& b) { return file_calls.same_file(a, b); }
// `a` and `b` are two names of one file: deleting either loses nothing.
bool AreTwoNames(const std::string& a, const std::string& b);
inline bool InUse(const std::string& path) { return file_calls.in_use && file_calls.in_use(path); }
inline bool RemoveFile(const std::string& path) {
  return WaitWhileBusy([&] { return file_calls.remove_file(path); }, Result::kBusy) == Result::kDone;
}
inline bool RemoveEmptyDirectory(const std::string& path) {
  return WaitWhileBusy([&] { return file_calls.remove_directory(path); }, Result::kBusy) == Result::kDone;
}
inline IoResult ReadWholeFile(const std::string& path, std::string& data, std::string& error) {
  return WaitWhileBusy([&] { return file_calls.read_file(path, data, error); }, IoResult::kBusy);
}
inline IoResult WriteWholeFile(const std::string& path, const std::string& data,
                               std::string& error) {
  return file_calls.write_file(path, data, error);
}
inline IoResult ReadBlocks(const std::string& path, const BlockSink& sink, std::string& error) {
  return WaitWhileBusy([&] { return file_calls.read_blocks(path, sink, error); }, IoResult::kBusy);
}
inline IoResult CopyBlocks(const std::string& from, const std::string& to, const BlockSink& sink,
                         std::string& error) {
  return WaitWhileBusy([&] { return file_calls.copy_file(from, to, sink, error); }, IoResult::kBusy);
}
inline IoResult AppendFile(const std::string& path, const std::string& data, std::string& error) {
  return file_calls.append_file(path, data, true, error);
}
// A line whose loss at a power cut costs nothing: the next flushed append, or the file
// written whole, takes it to the disk.
inline IoResult AppendUnflushed(const std::string& path, const std::string& data, std::string& error) {
  return file_calls.append_file(path, data, false, error);
}
inline bool MakeDirectory(const std::string& path) { return file_calls.make_directory(path) == Result::kDone; }

// Characters after which a full path's directory part ends, and the one appended;
// and every character that ends a directory part in a listed path.
#ifdef _WIN32
constexpr const char* kDirectoryDelimiters = "\\:";
constexpr char kPathDelimiter = '\\';
constexpr const char* kNameDelimiters = "\\/:";
#else
constexpr const char* kDirectoryDelimiters = "/";
constexpr char kPathDelimiter = '/';
constexpr const char* kNameDelimiters = "/";
#endif

// The names in a directory, without "." and "..", each marked when it is a directory
// itself; false when it cannot be listed.
struct DirectoryEntry {
  std::string name;
  bool directory;
};
bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>& entries);

// The system's locale-aware, case-ignoring text order: <0, 0 or >0.
int CompareText(const std::string& a, const std::string& b);
// The positions of `texts` in ascending order of that comparison.
std::vector<std::size_t> SortOrder(const std::vector<std::string>& texts);
// True when two paths name the same file by the platform's rule for names (case
// ignored on Windows); both are compared as given.
bool SameName(std::string_view a, std::string_view b);
bool IsFullPath(const std::string& path);
std::string ExpandFileName(const std::string& path);  // the full form of a path
// The form of a full path that takes any length (Windows: "\\?\" or "\\?\UNC\").
std::string ExtendedPathForm(const std::string& full_path);
std::string ModuleFileName();                         // the running executable
unsigned long OwnProcessId();
// What tells this start of a program from every other: the process id with the time the
// process started (natively its start in clock ticks since boot and its PID namespace,
// from /proc; on Windows its creation time). Starts that reuse an id (a new PID namespace each time, as
// containers and sandboxes give) differ by it.
std::string OwnStart();
const char* RawCommandLine();  // the process command line, or nullptr where argv is the source
std::string FromAnsiCodePage(std::string text);  // 8-bit text of the system's code page

// A file as the file system knows it, whatever the spelling of its path: a second
// drive letter, a junction, a short name or the extended form name the same file.
// Windows: the 64-bit volume serial and 128-bit file id of FileIdInfo (unique on ReFS
// too), else the 32-bit serial and 64-bit index; an id of 0 (some file systems give no
// id) is no identity.
struct FileId {
  unsigned long long volume = 0, index = 0, high = 0;
  bool operator==(const FileId& other) const {
    return volume == other.volume && index == other.index && high == other.high;
  }
};
bool IdentifyFile(const std::string& path, FileId& id);  // false when it cannot be opened or has no id
// What tells one version of a file from another without reading it: its size, its
// last write and its identity. A move keeps all three; a write changes the time.
struct FileStamp {
  unsigned long long size = 0, modified = 0;  // modified: in the system's own unit
  FileId id;
  unsigned long links = 0;  // the names the file has; not part of the stamp
  bool link = false;        // StampName's: the name is a symbolic link; not part of the stamp
  bool operator==(const FileStamp& o) const { return size == o.size && modified == o.modified && id == o.id; }
};
// Needs no read access: a file that another process holds open can be stamped.
bool StampFile(const std::string& path, FileStamp& stamp);
// The same of the name itself: a symbolic link is stamped as the link it is.
bool StampName(const std::string& path, FileStamp& stamp);
// A text that is equal for two names exactly when SameName says they are the same.
std::string NameKey(const std::string& name);
bool FileSize(const std::string& path, unsigned long long& size);  // false when it cannot be told
// A symbolic link or a junction (Windows: by its reparse tag): moved, it moves the link
// itself; opened, it opens what it points to.
bool IsLink(const std::string& path);
// The full path of the file or directory that `path` reaches once every link, "." and
// ".." are resolved; empty when it cannot be opened.
std::string ResolvedPath(const std::string& path);
// Makes `path` (a name that must not exist) a new link that points where the link
// `link` points, as it stands; false when the system refuses.
bool CopyLink(const std::string& link, const std::string& path);
// The text of a symbolic link, '/' separated; false for a name that is none.
bool ReadLink(const std::string& path, std::string& text);
// Makes `path` (a name that must not exist) a symbolic link to a file with the text
// `text` ('/' separated, relative to the link's folder); false when the system refuses
// (Windows: without the privilege or developer mode), with the system's error kept.
bool MakeLink(const std::string& text, const std::string& path);
// Makes the renames and deletions made in a directory durable (natively fsync of the
// directory). Windows documents no flush of a directory (only of a volume, for
// administrators) and NTFS journals renames in order: there it does nothing.
void SyncDirectory(const std::string& directory);
// The first `size` bytes of a file, fewer when it is shorter; false when it cannot be read.
bool ReadHead(const std::string& path, std::size_t size, std::string& head);
// The bytes free for this user on the volume of `path`; false when it cannot be told.
bool FreeSpace(const std::string& path, unsigned long long& bytes);

// A file's bytes through a mapping of its pages rather than read into the heap: the
// base of a patch, a download that is decoded, the output it is decoded into. `data` is
// null for an empty file. The handles are the system's, kept for UnmapFile.
struct MappedFile {
  char* data = nullptr;
  unsigned long long size = 0;
  long long file = -1, mapping = -1;
  bool writable = false;
};
// Maps an existing file (not a link) for reading; on Windows no other process may write
// it while it is mapped. False with `error` where it cannot, or where the file does not
// fit in this process's address space.
bool MapFileForReading(const std::string& path, MappedFile& view, std::string& error);
// Creates (or empties) `path` with `size` bytes, their room taken on the disk first, so
// that a full disk fails here rather than at a write through the view; mapped for writing.
bool MapNewFile(const std::string& path, unsigned long long size, MappedFile& view, std::string& error);
// Ends the view; what was written through it is handed to the system for the file (not
// flushed to the disk: the kit flushes what it stages). Does nothing to an unmapped view.
void UnmapFile(MappedFile& view);

// SHA-256 by the system's own implementation: CNG (bcrypt.dll) on Windows, OpenSSL's
// libcrypto natively. Only the kit links it.
struct Sha256 {
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(const char* data, std::size_t size);
  std::string HexDigest();  // lower-case hexadecimal; empty when the system failed
 private:
  void* state_;
};

// ECDSA P-256 over SHA-256, by the system's own implementation as for Sha256. A public
// key is a PEM "PUBLIC KEY" block (SubjectPublicKeyInfo), a signature DER-encoded, as
// OpenSSL writes both. `digest` is the 32 bytes of the signed data's SHA-256.
enum class SignatureCheck { kSigned, kNotSigned, kNotAKey };
SignatureCheck VerifyP256(const std::string& public_key_pem, const std::string& digest, const std::string& signature);
// Whether `der` is a signature exactly as OpenSSL writes one: a SEQUENCE of two positive
// INTEGERs, every length in its short form, every integer minimal (a sign byte only
// where the next has its high bit set), nothing after the end. `rs` gets r and s, 32
// bytes each, big-endian. A high s is taken, as OpenSSL takes it.
bool ParseDerSignature(const std::string& der, unsigned char* rs);
// The release tool's half: a new key pair, its private key a PEM "PRIVATE KEY" block
// (PKCS#8) and its public key as above; and a signature of `digest` by a private key
// ("PRIVATE KEY" or "EC PRIVATE KEY"). False with `error` set when it cannot be had.
bool MakeP256Key(std::string& private_pem, std::string& public_pem, std::string& error);
bool SignP256(const std::string& private_pem, const std::string& digest, std::string& signature, std::string& error);
// Creates the new file `path` that only this user can read or write (natively mode
// 0600; Windows: a protected DACL with this user alone) and writes `data` to it, for a
// private key. Fails on a name that is taken: a key is never overwritten.
IoResult WritePrivateFile(const std::string& path, const std::string& data, std::string& error);

// A small window that tells what a long run does, titled `title`: made at once, shown
// only once `delay_ms` have passed without CloseStatusWindow. Where no window can be
// made (no desktop), nothing; natively, nothing. SetStatus gives its line and progress,
// and with `hold_shutdown` asks a shutdown to wait, saying the line as the reason;
// CloseStatusWindow returns once it is gone.
// Once the session ends (Windows' WM_ENDSESSION), the next SetStatus waits to be ended
// there, between two steps of the run, and goes on only if the process still runs 30 s later.
void OpenStatusWindow(const std::string& title, unsigned delay_ms);
void SetStatus(const std::string& text, unsigned done, unsigned total, bool hold_shutdown);
void CloseStatusWindow();
// The window's client size and its line's and bar's places at `dpi` (96 is 100 %).
struct StatusLayout {
  int width, height, margin, inner, line_height, bar_top, bar_height;
};
StatusLayout StatusLayoutFor(int dpi);

// What became of a process to be ended. kDenied: it runs, and this user may not end
// it (or even look at it).
enum class Ending { kEnded, kNotRunning, kOtherImage, kDenied };
// Ends the process `pid` when its image is the file `program` (a full path) and waits
// up to `wait_ms` for it to be gone. A running process whose image is another file
// (an interpreter running the program, say) is not ended; nor is one of another
// session (another user's), or one started after this one (the id reused after the
// program ended).
Ending EndProcess(int pid, const std::string& program, unsigned wait_ms);
// Returns once no process `pid` runs, at once for none; false when it still runs
// after `wait_ms`. One that this user may not even look at counts as running.
bool AwaitProcessEnd(int pid, unsigned wait_ms);
// Whether an open of a process that failed with `open_error` says that no such process
// is there (Windows: ERROR_INVALID_PARAMETER); any other failure (a denial) leaves it
// running.
bool JudgeUnopened(unsigned long open_error);
// The system's number for a wait that ran out: WAIT_TIMEOUT, natively ETIMEDOUT.
extern const unsigned long kTimedOut;
// What ending a process comes to, from what the system told: the open's error (0 when
// it opened), whether it is of this session, whether it started after this process,
// and whether its image is the program.
inline Ending JudgeEnding(unsigned long open_error, bool same_session, bool started_later, bool is_program) {
  if (!same_session || started_later) return Ending::kNotRunning;  // never ours to end
  if (open_error == kAccessDenied) return Ending::kDenied;
  if (open_error != 0) return Ending::kNotRunning;
  return is_program ? Ending::kEnded : Ending::kOtherImage;
}
bool ProcessRunning(int pid);
// The processes other than this one whose image is one of `files`, compared by
// identity, each with the file it runs: on Windows of this session, with
// `every_session` of every session (as far as this token may open them).
struct RunningImage {
  int pid;
  std::string file;
};
std::vector<RunningImage> ProcessesRunning(const std::vector<std::string>& files, bool every_session = false);
void Pause(unsigned ms);
// Detached, not waited for, with `arguments` as it gets them back; false, with the
// system's error in last_error, when it could not be started. `pid` gets its process id.
bool StartProgram(const std::string& path, const std::vector<std::string>& arguments = {}, int* pid = nullptr);
// Whether a process start can carry `arguments` after a program's path: on Windows the
// command line's 32,767 UTF-16 units leave 32,000 for the arguments, each quoted and
// after a blank; natively each argument must be under 128 KiB (Linux's MAX_ARG_STRLEN)
// and all of them under 1 MiB, well inside ARG_MAX with an environment.
bool ArgumentsFit(const std::vector<std::string>& arguments);
// Starts `program` with `arguments`, detached and outside this process's job where the
// job allows it; false when it could not be started. `pid` gets its process id.
bool StartProcess(const std::string& program, const std::vector<std::string>& arguments, int* pid = nullptr);
void ClearFileAttributes(const std::string& path);
// Gives `to` the permission bits of `from`, so a copied program stays runnable (POSIX;
// nothing to do on Windows).
void CopyFileMode(const std::string& from, const std::string& to);
// Lets whoever may read the file run it (POSIX; nothing to do on Windows).
void MakeRunnable(const std::string& path);
// Whether the file's owner may run it (POSIX; false on Windows, which has no run bit).
bool HasRunBit(const std::string& path);
// What a program of this platform begins with: "MZ" (PE) on Windows, ELF natively.
bool IsPlatformProgram(const std::string& path);
// A file that a start runs: a PE on Windows; natively an ELF or a "#!" script, either
// with a run bit.
bool IsRunnableProgram(const std::string& path);
// The system's number for a file that is no program: ERROR_BAD_EXE_FORMAT, natively ENOEXEC.
extern const unsigned long kNotAProgram;
// Starts the self-removal script hidden at idle priority in `directory`, outside any
// job that would end it with this process.
void StartScript(const std::string& script, const std::string& executable,
                 const std::string& directory);
// The script interpreter's code page; false when a character has no form there.
bool ToOemCodePage(const std::string& text, std::string& oem);
std::string ShortFileName(const std::string& path);  // the 8.3 last name; empty if none
// Whether the script's interpreter takes `path` as it stands (Windows: fewer than
// MAX_PATH UTF-16 units).
bool FitsInterpreter(const std::string& path);
// The interpreter's command that idles about a second, in the interpreter's code page:
// the system's own ping by its full path on Windows.
std::string PauseCommand();
// A full path as the script's interpreter takes it: as it stands where it is short
// enough, else its short (8.3) form; empty when neither fits.
std::string InterpreterPathForm(const std::string& path);
void ShowError(const std::string& message);  // what an unhandled failure shows
// Every library this process loads from now on comes from the system directory, never
// from the application directory that an update is changing (Windows).
void LoadFromSystemOnly();
// Whether this process's writes to `directory` are redirected to the user's
// VirtualStore: UAC virtualization of a legacy 32-bit program without a manifest, for
// a directory in a folder it protects (Program Files, ProgramData, Windows). A program
// installed per user is not redirected.
bool WritesAreVirtualized(const std::string& directory);

// Per-machine installs: an application directory that this user cannot write is
// updated by one elevated run of the finisher installed there.
// Whether this process may create, replace and delete files in `directory`, as the
// swaps do: an access check with its own token for adding files and folders and
// deleting children (Windows: AccessCheck against the directory's security, so an
// administrator whose token UAC filtered is refused as a standard user is, and a
// creator-owner directory that lets users add but not delete refuses), natively
// access(2) and, in a sticky directory of another owner, refused. False where it cannot
// be told.
bool CanWriteDirectory(const std::string& directory);
// Whether an update of `directory` goes through an elevated run: this process cannot
// write it, or FINISHER_TEST_UNWRITABLE names it (a test's stand-in for a directory
// that only an administrator may write, where the system running the tests has none).
bool NeedsElevation(const std::string& directory);
// How an update of a directory is made: kNone, this process writes it (an elevated
// administrator, a per-user install); kConsent, one elevated run, for which UAC asks an
// administrator's consent or, of a standard user, an administrator's credentials
// (natively the elevation command asks); kUnavailable, it needs elevation and none
// would help or can be had: nothing is staged or ended for it.
enum class ElevationPlan { kNone, kConsent, kUnavailable };
// How an update of `directory` is made: kUnavailable where it
// needs elevation and none would help or can be had (Windows: a directory even an
// administrator may not write, UAC off, elevation denied to standard users by
// policy; natively a read-only volume or no elevation command).
ElevationPlan PlanElevation(const std::string& directory);
// From now on NeedsElevation asks the system alone: the elevated run's.
void IgnoreStandIn();
// How long the unelevated finisher waits for an administrator's consent: `standard`, or
// FINISHER_TEST_CONSENT_MS where a test sets it (a bound it can wait out).
unsigned ConsentWaitMs(unsigned standard);
// Where this user's staging of per-machine updates is kept: %LOCALAPPDATA%\finisher
// on Windows, natively $XDG_CACHE_HOME/finisher or ~/.cache/finisher; empty where
// neither can be told.
std::string UserStagingRoot();
// Asks for `program`'s elevated run with `arguments` and returns at once: Windows asks
// for the consent on a thread of its own (ShellExecuteExW, "runas"); natively the
// command prefix FINISHER_ELEVATE (default "pkexec") runs it, asking as it does. 0 where
// not even the asking could start (last_error).
long long StartElevated(const std::string& program, const std::vector<std::string>& arguments);
// Waits up to `wait_ms` (kWaitForever: no bound) for the run to end; false while it has
// not. Once it has, the run is done with and: kRefused, the user refused or gave no
// consent (Windows' ERROR_CANCELLED); kFailed, it could not be started (last_error);
// kRan, `exit_code` is its code, which natively is also the prefix's own when the prefix
// fails. `said` gets the last line that the run (or natively the prefix) wrote to its
// standard error, where the platform lets it be read (natively; on Windows it stays
// empty).
enum class Elevation { kRan, kRefused, kFailed };
constexpr unsigned kWaitForever = 0xFFFFFFFFu;
bool AwaitElevated(long long run, unsigned wait_ms, Elevation& elevation, unsigned long& exit_code, std::string& said);
// Stops waiting for a run that has not ended: it goes on by itself (a consent still
// asked stays for the administrator to answer).
void LeaveElevated(long long run);
// A write to a pipe nobody reads fails instead of ending this process (POSIX's SIGPIPE):
// the elevated run's standard error may outlive its reader.
void IgnoreBrokenPipes();
#ifndef _WIN32
// The command that runs `program` elevated natively: the words of `setting` (blanks
// separate them; empty or null: "pkexec"), then the program and its arguments.
std::vector<std::string> ElevationCommand(const char* setting, const std::string& program,
                                          const std::vector<std::string>& arguments);
#endif
// A regular file whose own name is no link: what an elevated run reads from a
// directory that the user can write.
bool IsPlainFile(const std::string& path);
// Drops what a file copied from a place that another user can write must not carry
// into a directory that only an administrator can write: set-user-id, set-group-id and
// sticky bits, and write for group and others (POSIX; nothing to do on Windows).
void LimitFileMode(const std::string& path);
// A full path on a local drive as the elevated run takes one from the user: natively
// any full path; on Windows "X:\..." only, never a UNC, device or "\\?\" path, whose
// open could reach a pipe that impersonates its client.
bool IsLocalFullPath(const std::string& path);

// The privileged run's guards. A process whose privilege came from an elevation does
// the elevated task alone, and trusts nothing a user can touch: the application
// directory is held open and must be one that only the system's administrators can
// change, all the way up to the volume's root; the user's staging is read through
// handles, each file opened once without following a link and checked through the
// handle it is read by.
// Natively: started by sudo or pkexec (as their environment says: SUDO_UID,
// PKEXEC_UID) or with real and effective user ids that differ; on Windows a full token
// that a consent gave (TokenElevationTypeFull).
bool RunsElevated();
#ifndef _WIN32
// The decision of RunsElevated from what the system told.
bool JudgeRunsElevated(const char* sudo_uid, const char* pkexec_uid, unsigned long real_uid,
                       unsigned long effective_uid);
// The user who asked for the elevation: SUDO_UID, else PKEXEC_UID, else the real user
// id; false where none of them can be told.
bool AskingUser(unsigned long& uid);
// Whether a directory's (or a file's) owner and mode keep everyone but root from
// changing it, as sudo and OpenSSH's strict modes ask: owned by root, writable by
// neither group nor others.
inline bool JudgeProtectedMode(unsigned long owner, unsigned long mode) { return owner == 0 && !(mode & 022); }
#endif
// A user as the elevated run notes who made an update: natively the user id, on
// Windows the user's SID ("S-1-5-21-..."). This process's own, and the one who asked
// for this process's elevation (natively AskingUser; on Windows the user of the process
// that started this one, the unelevated finisher, where it started before us, else our
// own); empty where it cannot be told.
std::string OwnUser();
std::string AskingUserName();
// Opens the application directory `directory` (a full path, no final delimiter needed)
// for the elevated run and holds it until ReleaseProtectedDirectory (on Windows without
// delete sharing): refused, 0, with `why` set, unless it is reached by no link and it,
// every directory above it, and the files `names` inside it can be changed by no one but
// the system's administrators. The first of `names` is the finisher's own image, which
// must be the running one.
long long HoldProtectedDirectory(const std::string& directory, const std::vector<std::string>& names,
                                 std::string& why);
void ReleaseProtectedDirectory(long long handle);
// Opens the user's staging `path` through handles, reached by no link, owned by the user
// who asked for the elevation; 0 with `why` set where it is refused.
long long OpenUserDirectory(const std::string& path, std::string& why);
void CloseUserDirectory(long long handle);
// What a file read from the user's staging was: its size, and natively its mode.
struct UserFile {
  unsigned long long size = 0;
  unsigned long mode = 0;
};
// Reads `name` (names joined by '/') below the user's staging `directory`: each part
// opened without following a link (and natively without blocking on a FIFO), the file a
// regular one with one link, inside the staging by its final path, of at most `bound`
// bytes; exactly the bytes its handle says it has are handed to `sink`. kOpenFailed
// with `error` set when it is refused or cannot be opened.
IoResult ReadUserFile(long long directory, const std::string& name, unsigned long long bound, const BlockSink& sink,
                      UserFile& file, std::string& error);
// Whether some process holds the LockDirectory lock of the user's staging opened by
// OpenUserDirectory: the user's finisher holds it for the whole of its run. Only asked,
// never taken for longer than the asking.
bool UserDirectoryLocked(long long directory);
// Creates the new file `path` readable by root alone (natively mode 0600; Windows: a
// protected DACL for SYSTEM and Administrators) and writes what `fill` hands to its
// writer, then flushes it. A part-written file is removed. Fails on a name that is taken.
using BlockWriter = std::function<bool(const char* data, std::size_t size)>;
IoResult WriteRootOnlyFile(const std::string& path, const std::function<bool(const BlockWriter&)>& fill,
                           std::string& error);
// Appends what `fill` hands to its writer to `path` (created when absent, emptied first
// with `truncate`); the writer called with no data empties the file and goes on from its
// start. What was written stays, whatever `fill` answers: a download's part, resumed
// later. Not flushed: a part counts only once its hash is checked, and it is flushed
// where it is staged. kStopped when `fill` said stop.
IoResult AppendBlocks(const std::string& path, bool truncate, const std::function<bool(const BlockWriter&)>& fill,
                      std::string& error);
// Gives a file made by WriteRootOnlyFile, whose content was checked, the permissions it
// keeps: natively those of the file `like` where it exists, else `mode`, either less
// set-id, sticky and group or other write bits; on Windows the directory's inherited
// security.
bool ReleaseRootOnlyFile(const std::string& path, const std::string& like, unsigned long mode);

// Waits up to `wait_ms` to be the only finisher or kit working in `directory`; a lock
// that ends with the process and is no thread's, had once per process too. 0 when it
// was not had: held by another, or, with `failure` set to the system's error, for a
// cause of its own (a full or write-protected volume, a lock file this user may not
// open), where no one else holds it either. Windows: the file kLockName in the
// directory, opened without sharing and deleted on close; natively an flock on the
// directory itself.
constexpr const char* kLockName = "~finisher.lock";
long long LockDirectory(const std::string& directory, unsigned wait_ms, unsigned long* failure = nullptr);
// Whether `error` says that the volume is full.
bool IsNoSpace(unsigned long error);
void UnlockDirectory(long long lock);
// What LockDirectory gives where no one who could interfere can take a lock.
constexpr long long kNoLockNeeded = -1;

#ifdef _WIN32
// The Win32 layer's decisions, pure so that tests can give them the errors, code pages
// and lengths that Wine never shows.

// What a replacing move or a delete that failed with `error` comes to. `by_handle`: the handle's
// rename, which file systems and systems without it refuse as unsupported.
// `delete_open_granted`: after a denial, the target could be opened for deletion with
// every sharing (or was held from it): a holder's denial, not the file's rights.
enum class ReplaceVerdict { kTryMove, kBusy, kFailed };
enum class TargetState { kAbsent, kPresent, kReadOnly };
ReplaceVerdict JudgeReplace(unsigned long error, bool delete_pending, TargetState target, bool by_handle,
                            bool delete_open_granted);
// The decision of WritesAreVirtualized, from whether the token has virtualization on,
// the directory's full path and the folders it protects (empty ones are passed over).
bool JudgeVirtualized(bool enabled, const std::string& directory, const std::vector<std::string>& protected_folders);
// Whether a file with `attributes` and the reparse tag `tag` is a link: a symbolic
// link, or a mount point (a junction) of a directory. Any other reparse point (a cloud
// placeholder, a compressed (WOF) or deduplicated file) is a file like any other, and
// its content is what a copy keeps.
bool IsLinkTag(unsigned long attributes, unsigned long tag);
// A symbolic link's text from its reparse data (FSCTL_GET_REPARSE_POINT's answer): the
// substitute name, the one the system follows, '/' separated; false for any other tag
// or data cut short.
bool LinkTextOf(const unsigned char* data, std::size_t size, std::string& text);
// Whether CreateSymbolicLinkW's refusal of the unprivileged flag with `error` means a
// system older than the flag: the link is tried once more without it.
bool RetriesLinkWithoutFlag(unsigned long error);
// Whether the handle's rename failed with an answer that says the volume does not
// support it (invalid parameter, not supported, invalid function): the move goes at
// once there for the rest of the run. Any other refusal falls back for that call alone.
bool RefusesHandleRename(unsigned long error);
// What an open of the lock file that failed with `error` comes to. kHeld: another
// holds it (a sharing violation), or let it go a moment ago (a denial while it is
// delete-pending), so it is waited for. kNoLockNeeded: denied where it is not there,
// this user may create no file here, so no lock of ours can meet another's. kFailed:
// any other cause (a full or write-protected volume; an existing lock file denied for
// good, another user's or one left read-only), reported as it is.
enum class LockVerdict { kHeld, kNoLockNeeded, kFailed };
LockVerdict JudgeLock(unsigned long error, bool exists, bool delete_pending);
// `text` in the 8-bit code page `code_page`; false when a character has no form there.
bool ToCodePage(unsigned code_page, const std::string& text, std::string& out);
// The identity of a file from what the system told: the 128-bit id of FileIdInfo with
// its 64-bit volume serial where that was given and is not 0 (`id128` null where the
// call was refused), else the 32-bit serial and 64-bit index.
FileId ChooseFileId(unsigned long serial, unsigned long long index, const unsigned char* id128,
                    unsigned long long volume);
// `argument` quoted for a command line, so that CommandLineToArgvW (and the C
// runtime's parser) gives it back exactly.
std::string QuoteArgument(const std::string& argument);
// The path to give a process start: `path` where it fits in `limit` UTF-16 units,
// else `short_form` where that fits; empty when neither does.
std::string FitForProcess(const std::string& path, const std::string& short_form, std::size_t limit);
// What the start of the elevated run came to: ShellExecuteExW's result and its error.
// ERROR_CANCELLED (1223) is the user's refusal, also of a prompt that timed out.
Elevation JudgeElevationStart(bool started, unsigned long error);
// The parameters of the elevated run: each argument quoted, joined by blanks.
std::string RunasParameters(const std::vector<std::string>& arguments);
// The privileged run's decisions. Whether a process runs with a full token that a
// consent gave: its elevation type TokenElevationTypeFull (2) on a system with UAC
// (Wine gives every process that type, and has no consent at all).
bool JudgeRunsElevated(int elevation_type, bool system_has_uac);
// Who a security descriptor's owner or an access entry names, as the rule below tells
// them apart.
enum class Trustee { kSystem, kAdministrators, kTrustedInstaller, kOther };
struct AccessEntry {
  bool allow;
  Trustee trustee;
  unsigned long mask;  // generic rights as given
  bool inherit_only;   // for children only: no right on this object
};
// Whether no one but SYSTEM, Administrators and TrustedInstaller can change an object
// with this owner and DACL (`dacl_present` false: a null DACL, which grants everyone
// everything). The owner must be one of them (an owner may always rewrite the DACL).
// Every other allowed entry must grant none of: on `leaf` (the application directory, or
// a file in it) write, add a file or a directory, delete a child, delete, change the
// DACL, take ownership; on an ancestor, delete a child, delete, change the DACL or take
// ownership: adding to an ancestor cannot redirect the path below it (every volume's
// root lets users add folders). A denied entry is passed over: it only refuses.
bool JudgeProtectedSecurity(bool dacl_present, Trustee owner, const std::vector<AccessEntry>& entries, bool leaf);
// How the plan is decided: the access check refused `access_granted`; `uac_enabled`
// false gives no other token through "runas"; `administrators_may_write` false where the
// directory's DACL refuses what the swaps need to an elevated administrator too;
// `standard_user_denied` where this user is no administrator and the policy denies
// standard users' elevation requests (ConsentPromptBehaviorUser 0).
ElevationPlan JudgeElevation(bool access_granted, bool uac_enabled, bool administrators_may_write,
                             bool standard_user_denied);
// Whether the entries of a directory's DACL, in their order, may grant an elevated
// administrator `wanted` (specific rights): the Administrators' entries and, as they
// may name a group that includes them, every other user's allowed entries grant; only
// the Administrators' denied entries refuse.
bool JudgeAdministratorsMayWrite(bool dacl_present, const std::vector<AccessEntry>& entries, unsigned long wanted);
// One file or folder below an application directory, with the rights an access check
// granted this user on it and on its parent folder.
struct EntryAccess {
  bool directory;
  unsigned long granted, parent_granted;
};
// Whether this user may make an update's swaps without elevation: with the swaps' rights
// on the directory (adding files and folders, deleting children); or, where it may add
// but not delete children (a creator-owner directory, as ProgramData's), when every file
// below it may go (deleted by its own right, or by its folder's right to delete children:
// the user made it) and every folder below it takes new files and folders.
bool JudgeSwapAccess(unsigned long directory_granted, const std::vector<EntryAccess>& entries);
// Whether the final path of a handle, as GetFinalPathNameByHandleW gives it
// ("\\?\C:\..." or "\\?\UNC\..."), is the full path `expected` (case ignored, no
// final delimiter needed): no junction, mount point or link on the way. With `inside`,
// whether it lies below `expected` instead.
bool JudgeFinalPath(const std::string& final_path, const std::string& expected, bool inside);
// The security descriptor, self-relative, that WritePrivateFile makes a file with: a
// protected DACL (nothing of the directory's inherited) with one entry, which allows
// this process's user everything. Empty when the user cannot be told.
std::string PrivateFileDescriptor();
#endif

}  // namespace os
