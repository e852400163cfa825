// The thin platform layer. The core calls only these wrappers; the build picks
// os_win32.cpp or os_posix.cpp behind this header.
#pragma once

#include <string>

namespace os {

enum class IoResult { kOk, kOpenFailed, kTransferFailed };
// What a look for a file found; kUnknown when the look itself failed.
enum class Presence { kAbsent, kPresent, kUnknown };

// The file calls of the transaction, the manifest reader and the script writer,
// behind a table so that a test can swap in a wrapper that fails the N-th call.
struct FileCalls {
  Presence (*probe_file)(const std::string& path);  // a directory is absent
  bool (*rename_file)(const std::string& from, const std::string& to);  // never overwrites
  bool (*remove_file)(const std::string& path);
  bool (*remove_directory)(const std::string& path);  // only an empty one
  // Reads a whole file, refusing other writers while it is open.
  IoResult (*read_file)(const std::string& path, std::string& data, std::string& error);
  // Creates (or replaces) a file with the given content; a part-written file is removed.
  IoResult (*write_file)(const std::string& path, const std::string& data, std::string& error);
};

extern FileCalls file_calls;            // the table in use
extern const FileCalls kSystemFileCalls;  // the system's own calls

inline Presence ProbeFile(const std::string& path) { return file_calls.probe_file(path); }
inline bool FileExists(const std::string& path) { return ProbeFile(path) == Presence::kPresent; }
inline bool RenameFile(const std::string& from, const std::string& to) {
  return file_calls.rename_file(from, to);
}
inline bool RemoveFile(const std::string& path) { return file_calls.remove_file(path); }
inline bool RemoveEmptyDirectory(const std::string& path) {
  return file_calls.remove_directory(path);
}
inline IoResult ReadWholeFile(const std::string& path, std::string& data, std::string& error) {
  return file_calls.read_file(path, data, error);
}
inline IoResult WriteWholeFile(const std::string& path, const std::string& data,
                               std::string& error) {
  return file_calls.write_file(path, data, error);
}

// Characters after which a full path's directory part ends, and the one appended.
#ifdef _WIN32
constexpr const char* kDirectoryDelimiters = "\\:";
constexpr char kPathDelimiter = '\\';
#else
constexpr const char* kDirectoryDelimiters = "/";
constexpr char kPathDelimiter = '/';
#endif

// The system's locale-aware, case-ignoring text order: <0, 0 or >0.
int CompareText(const std::string& a, const std::string& b);
std::string ExpandFileName(const std::string& path);  // the full form of a path
std::string ModuleFileName();                         // the running executable
const char* RawCommandLine();  // the process command line, or nullptr where argv is the source

// Ends the process `pid` when its executable is `program` (a full path) and waits
// up to `wait_ms` for it to be gone. Returns true when it was ended.
bool EndProcess(int pid, const std::string& program, unsigned wait_ms);
void Pause(unsigned ms);
void StartProgram(const std::string& path);  // detached, not waited for
void ClearFileAttributes(const std::string& path);
// Starts the self-removal script hidden at idle priority in `directory`.
void StartScript(const std::string& script, const std::string& executable,
                 const std::string& directory);
std::string ToOemCodePage(const std::string& text);  // the script interpreter's code page
void ShowError(const std::string& message);       // what an unhandled failure shows

}  // namespace os
