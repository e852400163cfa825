// The kit's C interface for C# (P/Invoke): .NET Framework 4.7 or later, .NET Core 3 or
// later, Mono. Build for x86 to load the 32-bit finisher_kit.dll, for x64 the 64-bit one.
// Every call is cdecl; text goes in as UTF-8 and comes back from the kit's own buffer,
// which the kit owns: nothing returned is freed here.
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
                     FK_MISMATCH = 5, FK_NO_SPACE = 6, FK_CANCELLED = 7, FK_BAD_SIGNATURE = 8, FK_OLDER = 9;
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

    static string Text(byte[] buffer) {
        int length = Array.IndexOf(buffer, (byte)0);
        return Encoding.UTF8.GetString(buffer, 0, length < 0 ? buffer.Length : length);
    }

    static string[] Lines(byte[] buffer) {
        return Text(buffer).Split(new[] { '\n' }, StringSplitOptions.RemoveEmptyEntries);
    }
}
