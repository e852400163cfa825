// One update round through the FinisherKit package's binding, as an application makes
// it; each step is logged to round.log beside the program.
//   Round [--program PROGRAM] [--update FINISHER SITE DOWNLOADS]
// FINISHER "-" is the one the package put beside the program.
// PROGRAM is the program file that the finisher ends and starts again: by default this
// process's own (a .NET application's .exe); under Mono, the launcher that runs this
// assembly. A program that a runtime hosts is not ended by the finisher (its image is
// the runtime's): it exits right after handing over, as this one does. SITE is the
// download site, an address ending in "/": the release published and signed in its folder
// "stable/", the same list signed by a key not trusted in "forged/", nothing in "none/";
// keys.pem beside the program holds the trusted key. DOWNLOADS is the folder the files
// are downloaded into.
using System;
using System.Diagnostics;
using System.IO;
using System.Linq;
using static FinisherKit;

static class Round {
    static string log;

    static void Log(string line) { File.AppendAllText(log, line + "\n"); }

    // Runs step; a refusal is logged with its code and text, as a caller handles one.
    static void Refused(string call, Action step) {
        try {
            step();
            Log("not refused " + call);
        } catch (FinisherKitException error) {
            Log("refused " + error.Call + " " + error.Code + " " + error.Text);
        }
    }

    static int Main(string[] args) {
        string program = Process.GetCurrentProcess().MainModule.FileName;
        if (args.Length >= 2 && args[0] == "--program") {
            program = Path.GetFullPath(args[1]);
            args = args.Skip(2).ToArray();
        }
        string directory = Path.GetDirectoryName(program);
        log = Path.Combine(directory, "round.log");
        try {
            Run(directory, program, args);
            return 0;
        } catch (FinisherKitException error) {
            Log("failed " + error.Call + " " + error.Code + " " + error.Text);
            return 1;
        }
    }

    static void Run(string directory, string program, string[] args) {
        // Recovered where it was interrupted; FK_IN_PROGRESS: a finisher works, and starts us again.
        int outcome = Startup(directory, program);
        Log("outcome " + outcome);
        if (outcome == FK_IN_PROGRESS) return;
        if (outcome == FK_APPLIED) {
            Log("arguments " + string.Join("|", args));
            string failed = FailedVersion(directory);
            Log("version to skip " + (failed == "" ? "none" : failed));
            Confirm(directory);
            string[] names;
            Log("confirmed " + FK_OK + " " + Outcome(directory, out names));
            return;
        }
        // After the downloads folder, this build's version.
        if ((args.Length == 4 || args.Length == 5) && args[0] == "--update")
            Check(directory, program, args[1], args[2], args[3], args.Length == 5 ? args[4] : "1.0.0");
    }

    static void Check(string directory, string program, string finisher, string site, string downloads,
                      string running) {
        // The check: a release that a trusted key signed, and what of it this directory needs.
        string keys = Path.Combine(directory, "keys.pem");
        Refused("fk_release_fetch", () => FetchRelease(site + "none/", keys));  // nothing published
        Refused("fk_release_fetch", () => FetchRelease(site + "forged/", keys));
        using (Release release = FetchRelease(site + "stable/", keys)) {
            Log("release " + release.Version());
            Log("wanted " + (release.Wanted(directory, running) ? 1 : 0));  // newer, not failed, not waiting
            Log("needed " + string.Join("|", release.Needed(directory)));
            Log("download size " + release.DownloadSize(directory));
            ulong done = 0, total = 0;
            release.Download(directory, downloads, (d, t) => { done = d; total = t; return false; });
            Log("downloaded " + done + " " + total);
            Stage(directory, program, finisher, release, downloads, Path.Combine(downloads, "asset.bin"), running);
        }
    }

    static void Stage(string directory, string program, string finisher, Release release, string downloads,
                      string source, string running) {
        Refused("fk_begin", () => Begin("relative"));
        using (Update update = Begin(directory)) {
            Refused("fk_begin", () => Begin(directory));
            Refused("fk_stage_memory", () => update.StageMemory(Path.Combine(directory, "~finished.file"), new byte[1]));
            Refused("fk_stage_file_checked",
                    () => update.StageFileChecked(Path.Combine(directory, "asset.bin"), source, new string('0', 64)));
            Refused("fk_stage_release", () => update.StageRelease(release, downloads, release.Version()));  // not newer

            ulong done = 0, total = 0;
            update.SetProgress((d, t) => { done = d; total = t; return false; });
            update.StageMemory(Path.Combine(directory, "данные.txt"), System.Text.Encoding.UTF8.GetBytes("new"));
            Log("progress " + done + " " + total);
            update.StageRelease(release, downloads, running);
            update.SetVersion(release.Version());
            update.SetProbation(3);
            update.SetDisplayName("Раунд");
            update.SetRestartArguments(new[] { "--updated", "с пробелом" });
            update.PlaceFinisher(finisher == "-" ? null : finisher);
            update.Commit();
            Log("starting the finisher");  // it may end this process before the call returns
            update.StartFinisher(program);
        }
    }
}
