// The kit's C interface for C# (P/Invoke): .NET Framework 4.7 or later, .NET Core 3 or
// later, Mono. Build for x86 to load the 32-bit finisher_kit.dll, for x64 the 64-bit one.
// Every call is cdecl; text goes in as UTF-8 and comes back from the kit's own buffer,
// which the kit owns: nothing returned is freed here. Begin, OpenRelease, Startup and the
// rest in C#'s style throw a FinisherKitException with the kit's call, code and text; the
// fk_ declarations beside them return the kit's codes as they are.
using System;
using System.Runtime.InteropServices;
using System.Text;

public static class FinisherKit {
    // "finisher_kit.dll" on Windows, libfinisher_kit.so natively.
    const string Library = "finisher_kit";

    // The package's finisher, which a build for a runtime identifier copies beside the
    // program with the rest of runtimes/<rid>/native/; fk_place_finisher copies it.
    public static string FinisherPath() {
        bool windows = Environment.OSVersion.Platform == PlatformID.Win32NT;
        string name = windows ? "FinisherKit.finisher.exe" : "FinisherKit.finisher";
        return System.IO.Path.Combine(AppContext.BaseDirectory, name);
    }

    public const int FK_OK = 0, FK_FAILED = 1, FK_BAD_ARGUMENT = 2, FK_BUSY = 3, FK_PENDING = 4,
                     FK_MISMATCH = 5, FK_NO_SPACE = 6, FK_CANCELLED = 7, FK_BAD_SIGNATURE = 8, FK_OLDER = 9,
                     FK_NETWORK = 10;
    public const int FK_NONE = 0, FK_APPLIED = 1, FK_ROLLED_BACK = 2, FK_INTERRUPTED = 3,
                     FK_IN_PROGRESS = 4, FK_REVERTED = 5;

    // int (*)(void* context, uint64_t done, uint64_t total): keep the delegate alive
    // (in a field) for as long as the update may call it.
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate int Progress(IntPtr context, ulong done, ulong total);

    // const char* returned: the kit's, never freed (a string return type would free it).
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern IntPtr fk_last_error();
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_last_code();
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern UIntPtr fk_names_size();

    // fk_update*: an opaque handle, IntPtr.Zero on failure.
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern IntPtr fk_begin([MarshalAs(UnmanagedType.LPUTF8Str)] string directory);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_stage_file(IntPtr update, [MarshalAs(UnmanagedType.LPUTF8Str)] string target,
                                           [MarshalAs(UnmanagedType.LPUTF8Str)] string source);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_stage_memory(IntPtr update, [MarshalAs(UnmanagedType.LPUTF8Str)] string target,
                                             byte[] data, UIntPtr size);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_stage_removal(IntPtr update, [MarshalAs(UnmanagedType.LPUTF8Str)] string target);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_stage_file_checked(IntPtr update, [MarshalAs(UnmanagedType.LPUTF8Str)] string target,
                                                   [MarshalAs(UnmanagedType.LPUTF8Str)] string source,
                                                   [MarshalAs(UnmanagedType.LPUTF8Str)] string sha256Hex);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_stage_download(IntPtr update, [MarshalAs(UnmanagedType.LPUTF8Str)] string target,
                                               [MarshalAs(UnmanagedType.LPUTF8Str)] string source,
                                               [MarshalAs(UnmanagedType.LPUTF8Str)] string sha256Hex);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_set_progress(IntPtr update, Progress callback, IntPtr context);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern int fk_set_restart_arguments(IntPtr update, IntPtr[] arguments, UIntPtr count);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_place_finisher(IntPtr update, [MarshalAs(UnmanagedType.LPUTF8Str)] string source);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_commit(IntPtr update);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_start_finisher(IntPtr update, [MarshalAs(UnmanagedType.LPUTF8Str)] string program,
                                               uint processId);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern void fk_end(IntPtr update);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_outcome([MarshalAs(UnmanagedType.LPUTF8Str)] string directory, out int outcome,
                                        byte[] differing, UIntPtr size);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_recover([MarshalAs(UnmanagedType.LPUTF8Str)] string directory,
                                        [MarshalAs(UnmanagedType.LPUTF8Str)] string program, uint processId,
                                        out int outcome);
    // The start's one call: the outcome, recovered where it was interrupted; FK_IN_PROGRESS: exit.
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_startup([MarshalAs(UnmanagedType.LPUTF8Str)] string directory,
                                        [MarshalAs(UnmanagedType.LPUTF8Str)] string program, uint processId,
                                        out int outcome);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern UIntPtr fk_reasons([MarshalAs(UnmanagedType.LPUTF8Str)] string directory,
                                            byte[] buffer, UIntPtr size);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_confirm([MarshalAs(UnmanagedType.LPUTF8Str)] string directory);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_revert([MarshalAs(UnmanagedType.LPUTF8Str)] string directory,
                                       [MarshalAs(UnmanagedType.LPUTF8Str)] string program, uint processId);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_forget([MarshalAs(UnmanagedType.LPUTF8Str)] string directory);
    // Whether an update of the directory asks for elevation (a per-machine install): needs is 1 then.
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_needs_elevation([MarshalAs(UnmanagedType.LPUTF8Str)] string directory, out int needs);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_set_version(IntPtr update, [MarshalAs(UnmanagedType.LPUTF8Str)] string label);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_set_probation(IntPtr update, uint starts);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_set_display_name(IntPtr update, [MarshalAs(UnmanagedType.LPUTF8Str)] string name);

    // fk_release*: an opaque handle, IntPtr.Zero on failure (fk_last_code() says why).
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern IntPtr fk_release_open([MarshalAs(UnmanagedType.LPUTF8Str)] string list,
                                                [MarshalAs(UnmanagedType.LPUTF8Str)] string signature,
                                                [MarshalAs(UnmanagedType.LPUTF8Str)] string trustedKeys);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern int fk_release_version(IntPtr release, byte[] buffer, UIntPtr size);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern int fk_release_needed(IntPtr release, [MarshalAs(UnmanagedType.LPUTF8Str)] string directory,
                                        byte[] names, UIntPtr size);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_stage_release(IntPtr update, IntPtr release,
                                              [MarshalAs(UnmanagedType.LPUTF8Str)] string downloads,
                                              [MarshalAs(UnmanagedType.LPUTF8Str)] string installedVersion);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern IntPtr fk_release_fetch([MarshalAs(UnmanagedType.LPUTF8Str)] string url,
                                                 [MarshalAs(UnmanagedType.LPUTF8Str)] string trustedKeys);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_release_download(IntPtr release, [MarshalAs(UnmanagedType.LPUTF8Str)] string directory,
                                                 [MarshalAs(UnmanagedType.LPUTF8Str)] string downloads,
                                                 Progress progress, IntPtr context);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_release_download_size(IntPtr release,
                                                      [MarshalAs(UnmanagedType.LPUTF8Str)] string directory,
                                                      out ulong bytes);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern void fk_release_close(IntPtr release);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern int fk_failed_version([MarshalAs(UnmanagedType.LPUTF8Str)] string directory, byte[] buffer,
                                        UIntPtr size);
    // Whether to download the release now: wanted is 1 for a newer version, not failed, not waiting.
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_release_wanted(IntPtr release, [MarshalAs(UnmanagedType.LPUTF8Str)] string directory,
                                               [MarshalAs(UnmanagedType.LPUTF8Str)] string installedVersion,
                                               out int wanted);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fk_forget_failed([MarshalAs(UnmanagedType.LPUTF8Str)] string directory);

    // The release's version; null on failure.
    public static string ReleaseVersion(IntPtr release) {
        byte[] buffer = new byte[128];
        return fk_release_version(release, buffer, (UIntPtr)buffer.Length) == FK_OK ? Text(buffer) : null;
    }

    // The listed files the directory does not hold in the listed version, one a line:
    // what to download. The buffer grows once when the names need more.
    public static int ReleaseNeeded(IntPtr release, string directory, out string[] names) {
        return Names((buffer, size) => fk_release_needed(release, directory, buffer, size), out names);
    }

    // The version of the last update that failed here as a build; "" when none.
    public static string FailedVersion(string directory) {
        byte[] buffer = new byte[128];
        return fk_failed_version(directory, buffer, (UIntPtr)buffer.Length) == FK_OK ? Text(buffer) : "";
    }

    // The text of this thread's last failure.
    public static string LastError() {
        IntPtr text = fk_last_error();
        int length = 0;
        while (Marshal.ReadByte(text, length) != 0) length++;
        byte[] bytes = new byte[length];
        Marshal.Copy(text, bytes, 0, length);
        return Encoding.UTF8.GetString(bytes);
    }

    // The outcome and the names fk_outcome gives, one a line; the buffer grows once
    // when the names need more.
    public static int Outcome(string directory, out int outcome, out string[] names) {
        int value = FK_NONE;
        int code = Names((buffer, size) => fk_outcome(directory, out value, buffer, size), out names);
        outcome = value;
        return code;
    }

    // Calls fill with a buffer, once more with the size the kit asks for when the names
    // need more; the names, a line each.
    static int Names(Func<byte[], UIntPtr, int> fill, out string[] names) {
        byte[] buffer = new byte[4096];
        int code = fill(buffer, (UIntPtr)buffer.Length);
        if (code == FK_OK && (ulong)fk_names_size() > (ulong)buffer.Length) {
            buffer = new byte[(ulong)fk_names_size()];
            code = fill(buffer, (UIntPtr)buffer.Length);
        }
        names = code == FK_OK ? Lines(buffer) : new string[0];
        return code;
    }

    // What the finisher did with each file in its last run, one line each.
    public static string[] Reasons(string directory) {
        ulong size = (ulong)fk_reasons(directory, null, UIntPtr.Zero);
        if (size == 0) return new string[0];
        byte[] buffer = new byte[size];
        fk_reasons(directory, buffer, (UIntPtr)buffer.Length);
        return Lines(buffer);
    }

    // The arguments as UTF-8 copies this side allocates and frees.
    public static int SetRestartArguments(IntPtr update, string[] arguments) {
        IntPtr[] texts = new IntPtr[arguments.Length];
        try {
            for (int i = 0; i < arguments.Length; i++) {
                byte[] bytes = Encoding.UTF8.GetBytes(arguments[i] + "\0");
                texts[i] = Marshal.AllocHGlobal(bytes.Length);
                Marshal.Copy(bytes, 0, texts[i], bytes.Length);
            }
            return fk_set_restart_arguments(update, texts, (UIntPtr)texts.Length);
        } finally {
            foreach (IntPtr text in texts) if (text != IntPtr.Zero) Marshal.FreeHGlobal(text);
        }
    }

    static void Check(string call, int code) {
        if (code != FK_OK) throw new FinisherKitException(call, code, LastError());
    }

    static uint ThisProcess() { return (uint)System.Diagnostics.Process.GetCurrentProcess().Id; }

    // fk_begin: an update of the directory (a full path); Dispose ends it.
    public static Update Begin(string directory) {
        IntPtr handle = fk_begin(directory);
        if (handle == IntPtr.Zero) throw new FinisherKitException("fk_begin", fk_last_code(), LastError());
        return new Update(handle);
    }

    // fk_release_open: a list that a key of trustedKeys signed; Dispose closes it.
    public static Release OpenRelease(string list, string signature, string trustedKeys) {
        IntPtr handle = fk_release_open(list, signature, trustedKeys);
        if (handle == IntPtr.Zero) throw new FinisherKitException("fk_release_open", fk_last_code(), LastError());
        return new Release(handle);
    }

    // fk_release_fetch: the release published in the folder at url (ending in '/'),
    // checked against trustedKeys; Dispose closes it.
    public static Release FetchRelease(string url, string trustedKeys) {
        IntPtr handle = fk_release_fetch(url, trustedKeys);
        if (handle == IntPtr.Zero) throw new FinisherKitException("fk_release_fetch", fk_last_code(), LastError());
        return new Release(handle);
    }

    // fk_startup, the start's one call: the outcome, recovered where it was interrupted;
    // FK_IN_PROGRESS: exit now. processId: this process by default.
    public static int Startup(string directory, string program) { return Startup(directory, program, ThisProcess()); }
    public static int Startup(string directory, string program, uint processId) {
        int outcome;
        Check("fk_startup", fk_startup(directory, program, processId, out outcome));
        return outcome;
    }

    // fk_recover: the outcome after the recovery.
    public static int Recover(string directory, string program, uint processId) {
        int outcome;
        Check("fk_recover", fk_recover(directory, program, processId, out outcome));
        return outcome;
    }

    // fk_outcome: the outcome, and the names of the files not in that state.
    public static int Outcome(string directory, out string[] names) {
        int outcome;
        Check("fk_outcome", Outcome(directory, out outcome, out names));
        return outcome;
    }

    public static void Confirm(string directory) { Check("fk_confirm", fk_confirm(directory)); }
    public static void Revert(string directory, string program, uint processId) {
        Check("fk_revert", fk_revert(directory, program, processId));
    }
    public static void Forget(string directory) { Check("fk_forget", fk_forget(directory)); }
    // fk_forget_failed: the failed version and the wait of an untried one are forgotten.
    public static void ForgetFailed(string directory) { Check("fk_forget_failed", fk_forget_failed(directory)); }

    // fk_needs_elevation as it answers: 0 no elevation, 1 one consent (a per-machine
    // install), 2 elevation would not help or cannot be had here.
    public static int ElevationNeed(string directory) {
        int need;
        Check("fk_needs_elevation", fk_needs_elevation(directory, out need));
        return need;
    }

    // A signed release list, open.
    public sealed class Release : IDisposable {
        public IntPtr Handle { get; private set; }
        internal Release(IntPtr handle) { Handle = handle; }

        public string Version() {
            byte[] buffer = new byte[128];
            Check("fk_release_version", fk_release_version(Handle, buffer, (UIntPtr)buffer.Length));
            return Text(buffer);
        }

        // Whether to download this release now: newer than installedVersion (null for none),
        // not the failed version, not waiting to be tried again.
        public bool Wanted(string directory, string installedVersion) {
            int wanted;
            Check("fk_release_wanted", fk_release_wanted(Handle, directory, installedVersion, out wanted));
            return wanted != 0;
        }

        // The listed files the directory does not hold in the listed version: what to download.
        public string[] Needed(string directory) {
            string[] names;
            Check("fk_release_needed", ReleaseNeeded(Handle, directory, out names));
            return names;
        }

        // How many bytes Download fetches for the directory.
        public ulong DownloadSize(string directory) {
            ulong bytes;
            Check("fk_release_download_size", fk_release_download_size(Handle, directory, out bytes));
            return bytes;
        }

        // Every file the directory lacks, from the fetched release's folder into downloads;
        // progress returns true to cancel.
        public void Download(string directory, string downloads, Func<ulong, ulong, bool> progress = null) {
            Progress callback = progress == null ? null : (Progress)((context, done, total) => progress(done, total) ? 1 : 0);
            Check("fk_release_download", fk_release_download(Handle, directory, downloads, callback, IntPtr.Zero));
            GC.KeepAlive(callback);
        }

        public void Dispose() {
            if (Handle != IntPtr.Zero) fk_release_close(Handle);
            Handle = IntPtr.Zero;
        }
    }

    // An update being staged; Dispose ends it (fk_end), so that one not committed is given up.
    public sealed class Update : IDisposable {
        public IntPtr Handle { get; private set; }
        Progress Callback { get; set; }  // the one the kit holds, alive as long as the update
        internal Update(IntPtr handle) { Handle = handle; }

        public void StageFile(string target, string source) { Check("fk_stage_file", fk_stage_file(Handle, target, source)); }
        public void StageMemory(string target, byte[] data) {
            Check("fk_stage_memory", fk_stage_memory(Handle, target, data, (UIntPtr)data.Length));
        }
        public void StageRemoval(string target) { Check("fk_stage_removal", fk_stage_removal(Handle, target)); }
        public void StageFileChecked(string target, string source, string sha256Hex) {
            Check("fk_stage_file_checked", fk_stage_file_checked(Handle, target, source, sha256Hex));
        }
        // No sha256Hex checks no hash.
        public void StageDownload(string target, string source, string sha256Hex = null) {
            Check("fk_stage_download", fk_stage_download(Handle, target, source, sha256Hex));
        }
        // callback(done, total) returns true to cancel; null switches it off.
        public void SetProgress(Func<ulong, ulong, bool> callback) {
            Progress next = callback == null ? null : (Progress)((context, done, total) => callback(done, total) ? 1 : 0);
            Check("fk_set_progress", fk_set_progress(Handle, next, IntPtr.Zero));
            Callback = next;
        }
        public void SetRestartArguments(string[] arguments) {
            Check("fk_set_restart_arguments", FinisherKit.SetRestartArguments(Handle, arguments));
        }
        public void SetDisplayName(string name) { Check("fk_set_display_name", fk_set_display_name(Handle, name)); }
        public void SetVersion(string label) { Check("fk_set_version", fk_set_version(Handle, label)); }
        public void SetProbation(uint starts) { Check("fk_set_probation", fk_set_probation(Handle, starts)); }
        public void StageRelease(Release release, string downloads, string installedVersion) {
            Check("fk_stage_release", fk_stage_release(Handle, release.Handle, downloads, installedVersion));
        }
        // By default the finisher the package put beside the program.
        public void PlaceFinisher(string source = null) {
            Check("fk_place_finisher", fk_place_finisher(Handle, source ?? FinisherPath()));
        }
        public void Commit() { Check("fk_commit", fk_commit(Handle)); }
        // The finisher ends this process and starts program again.
        public void StartFinisher(string program) { StartFinisher(program, ThisProcess()); }
        public void StartFinisher(string program, uint processId) {
            Check("fk_start_finisher", fk_start_finisher(Handle, program, processId));
        }

        public void Dispose() {
            if (Handle != IntPtr.Zero) fk_end(Handle);
            Handle = IntPtr.Zero;
            Callback = null;
        }
    }

    static string Text(byte[] buffer) {
        int length = Array.IndexOf(buffer, (byte)0);
        return Encoding.UTF8.GetString(buffer, 0, length < 0 ? buffer.Length : length);
    }

    static string[] Lines(byte[] buffer) {
        return Text(buffer).Split(new[] { '\n' }, StringSplitOptions.RemoveEmptyEntries);
    }
}

// A call of the kit that failed: Call the kit's function, Code one of the FK_ codes, Text
// the kit's own.
public class FinisherKitException : Exception {
    public string Call { get; private set; }
    public int Code { get; private set; }
    public string Text { get; private set; }

    public FinisherKitException(string call, int code, string text)
        : base(call + ": " + (text == "" ? "code " + code : text)) {
        Call = call;
        Code = code;
        Text = text;
    }
}
