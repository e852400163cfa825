// An application's start and its check for an update through the FinisherKit package,
// whole: `App [URL]`. URL is the address of the folder that a release signed with
// finisher-release was published to (finisher-release publish, then sign), ending in '/':
// the application's download site. keys.pem beside the program holds the key that signs
// the releases.
using System;
using System.Diagnostics;
using System.IO;
using System.Reflection;

static class App {
    const string Version = "1.0.0";

    static int Main(string[] args) {
        string directory = AppContext.BaseDirectory.TrimEnd(Path.DirectorySeparatorChar);
        // A .NET apphost is the program itself; a runtime that hosts the assembly (dotnet,
        // Mono) is the program, started again with the assembly's path.
        string program = Process.GetCurrentProcess().MainModule.FileName;
        string[] restart = Path.GetDirectoryName(program) == directory
                               ? new string[0] : new[] { Assembly.GetEntryAssembly().Location };
        try {
            int outcome = FinisherKit.Startup(directory, program);
            if (outcome == FinisherKit.FK_IN_PROGRESS) return 0;  // a finisher works, and starts us again
            if (outcome == FinisherKit.FK_APPLIED) FinisherKit.Confirm(directory);  // once this build works
            if (args.Length == 1) Update(directory, program, restart, args[0]);
        } catch (FinisherKitException error) {
            Console.Error.WriteLine("update: " + error.Message);  // the next start tries again
        }
        return 0;
    }

    static void Update(string directory, string program, string[] restart, string url) {
        string downloads = Path.Combine(Path.GetTempPath(), "app-update-" + Guid.NewGuid().ToString("N"));
        using (FinisherKit.Release release = FinisherKit.FetchRelease(url, Path.Combine(directory, "keys.pem"))) {
            if (!release.Wanted(directory, Version)) return;  // not newer, failed here, or waiting
            try {
                release.Download(directory, downloads);  // only what the directory lacks, resumed where cut
                using (FinisherKit.Update update = FinisherKit.Begin(directory)) {
                    update.StageRelease(release, downloads, Version);
                    update.SetVersion(release.Version());
                    update.SetRestartArguments(restart);
                    update.PlaceFinisher();
                    update.Commit();
                    update.StartFinisher(program);  // save the user's work first: the finisher ends us
                }
            } finally {
                if (Directory.Exists(downloads)) Directory.Delete(downloads, true);
            }
        }
        Environment.Exit(0);
    }
}
