// One update round through the FinisherKit package's binding, as an application makes
// it; each step is logged to round.log beside the program.
//   Round [--program PROGRAM] [--update FINISHER SERVER]
// FINISHER "-" is the one the package put beside the program.
// PROGRAM is the program file that the finisher ends and starts again: by default this
// process's own (a .NET application's .exe); under Mono, the launcher that runs this
// assembly. A program that a runtime hosts is not ended by the finisher (its image is
// the runtime's): it exits right after handing over, as this one does. SERVER stands for
// the download site: the signed release (release.list, release.sig, and forged.sig by a
// key not trusted) and its files in SERVER/files; keys.pem beside the program holds the
// trusted key.
using System;
using System.Diagnostics;
using System.IO;
using System.Linq;
using static FinisherKit;

static class Round {
    static string log;
    static Progress progress;  // a field: the kit may call it until fk_end

    static void Log(string line) { File.AppendAllText(log, line + "\n"); }

    static void Refused(string call, int code) { Log("refused " + call + " " + code + " " + LastError()); }

    static int Main(string[] args) {
        string program = Process.GetCurrentProcess().MainModule.FileName;
        if (args.Length >= 2 && args[0] == "--program") {
            program = Path.GetFullPath(args[1]);
            args = args.Skip(2).ToArray();
        }
        string directory = Path.GetDirectoryName(program);
        log = Path.Combine(directory, "round.log");
        int outcome;
        string[] names;
        // Recovered where it was interrupted; FK_IN_PROGRESS: a finisher works, and starts us again.
        if (fk_startup(directory, program, (uint)Process.GetCurrentProcess().Id, out outcome) != FK_OK) {
            Log("failed fk_startup " + LastError());
            return 1;
        }
        Log("outcome " + outcome);
        if (outcome == FK_IN_PROGRESS) return 0;
        if (outcome == FK_APPLIED) {
            Log("arguments " + string.Join("|", args));
            string failed = FailedVersion(directory);
            Log("version to skip " + (failed == "" ? "none" : failed));
            int code = fk_confirm(directory);
            Outcome(directory, out outcome, out names);
            Log("confirmed " + code + " " + outcome);
            return 0;
        }
        if (args.Length < 3 || args[0] != "--update") return 0;
        return Update(directory, program, args[1], args[2]);
    }

    static int Update(string directory, string program, string finisher, string server) {
        // The check: a release that a trusted key signed, and what of it this directory needs.
        string keys = Path.Combine(directory, "keys.pem"), list = Path.Combine(server, "release.list");
        if (fk_release_open(list, Path.Combine(server, "forged.sig"), keys) == IntPtr.Zero)
            Refused("fk_release_open", fk_last_code());
        IntPtr release = fk_release_open(list, Path.Combine(server, "release.sig"), keys);
        if (release == IntPtr.Zero) { Log("failed fk_release_open " + LastError()); return 1; }
        Log("release " + ReleaseVersion(release));
        int wanted;  // newer, not failed, not waiting
        fk_release_wanted(release, directory, "1.0.0", out wanted);
        Log("wanted " + wanted);
        string[] needed;
        ReleaseNeeded(release, directory, out needed);
        Log("needed " + string.Join("|", needed));
        string downloads = Path.Combine(server, "downloads"), source = Path.Combine(server, "files", "asset.bin");
        foreach (string name in needed)  // the download, here a copy from the server's directory
            File.Copy(Path.Combine(server, "files", name), Path.Combine(downloads, name));
        try {
            return Stage(directory, program, finisher, release, downloads, source);
        } finally {
            fk_release_close(release);
        }
    }

    static int Stage(string directory, string program, string finisher, IntPtr release, string downloads,
                     string source) {
        if (fk_begin("relative") == IntPtr.Zero) Refused("fk_begin", fk_last_code());
        IntPtr update = fk_begin(directory);
        if (update == IntPtr.Zero) { Log("failed fk_begin " + LastError()); return 1; }
        if (fk_begin(directory) == IntPtr.Zero) Refused("fk_begin", fk_last_code());
        int code = fk_stage_memory(update, Path.Combine(directory, "~finished.file"), new byte[1], (UIntPtr)1);
        if (code != FK_OK) Refused("fk_stage_memory", code);
        code = fk_stage_file_checked(update, Path.Combine(directory, "asset.bin"), source, new string('0', 64));
        if (code != FK_OK) Refused("fk_stage_file_checked", code);
        code = fk_stage_release(update, release, downloads, "2.0.0");
        if (code != FK_OK) Refused("fk_stage_release", code);  // not newer than what is installed

        ulong done = 0, total = 0;
        progress = (context, d, t) => { done = d; total = t; return 0; };
        byte[] data = System.Text.Encoding.UTF8.GetBytes("new");
        string[] steps = { "fk_set_progress", "fk_stage_memory", "fk_stage_release", "fk_set_version",
                           "fk_set_probation", "fk_set_display_name", "fk_set_restart_arguments",
                           "fk_place_finisher", "fk_commit", "fk_start_finisher" };
        Func<int>[] calls = {
            () => fk_set_progress(update, progress, IntPtr.Zero),
            () => fk_stage_memory(update, Path.Combine(directory, "данные.txt"), data, (UIntPtr)data.Length),
            () => fk_stage_release(update, release, downloads, "1.0.0"),
            () => fk_set_version(update, "2.0.0"),
            () => fk_set_probation(update, 3),
            () => fk_set_display_name(update, "Раунд"),
            () => SetRestartArguments(update, new[] { "--updated", "с пробелом" }),
            () => fk_place_finisher(update, finisher == "-" ? FinisherPath() : finisher),
            () => fk_commit(update),
            () => fk_start_finisher(update, program, (uint)Process.GetCurrentProcess().Id),
        };
        for (int i = 0; i < calls.Length; i++) {
            if (steps[i] == "fk_start_finisher") Log("starting the finisher");  // it may end this process
            code = calls[i]();
            if (code != FK_OK) { Log("failed " + steps[i] + " " + code + " " + LastError()); break; }
            if (i == 1) Log("progress " + done + " " + total);
        }
        fk_end(update);
        return code;
    }
}
