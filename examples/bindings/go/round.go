// One update round through the finisher/kit module, as an application makes it; each
// step is logged to round.log beside the program.
//
//	round [--update FINISHER SITE DOWNLOADS]
//
// SITE is the download site, an address ending in "/": the release published and signed
// in its folder "stable/", the same list signed by a key not trusted in "forged/", nothing
// in "none/"; keys.pem beside the program holds the trusted key. DOWNLOADS is the folder
// the files are downloaded into.
package main

import (
	"errors"
	"fmt"
	"os"
	"path/filepath"
	"runtime"
	"strings"
	"time"

	"finisher/kit"
)

var logPath string

func logLine(format string, values ...interface{}) {
	f, err := os.OpenFile(logPath, os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o644)
	if err == nil {
		fmt.Fprintf(f, format+"\n", values...)
		f.Close()
	}
}

// refused logs a refusal with its code and text, as a caller handles one.
func refused(call string, err error) {
	var e *kit.Error
	if errors.As(err, &e) {
		logLine("refused %s %d %s", e.Call, e.Code, e.Text)
	} else {
		logLine("not refused %s", call)
	}
}

func main() {
	runtime.LockOSThread() // fk_last_error is this thread's
	program, err := os.Executable()
	if err != nil {
		os.Exit(1)
	}
	directory := filepath.Dir(program)
	logPath = filepath.Join(directory, "round.log")
	if err := run(directory, program, os.Args[1:]); err != nil {
		logLine("failed %v", err)
		os.Exit(1)
	}
}

func run(directory, program string, args []string) error {
	// Recovered where it was interrupted; InProgress: a finisher works, and starts us again.
	outcome, err := kit.Startup(directory, program, uint32(os.Getpid()))
	if err != nil {
		return err
	}
	logLine("outcome %d", outcome)
	if outcome == kit.InProgress {
		return nil
	}
	if outcome == kit.Applied {
		logLine("arguments %s", strings.Join(args, "|"))
		version, err := kit.FailedVersion(directory)
		if err != nil {
			return err
		}
		if version == "" {
			version = "none"
		}
		logLine("version to skip %s", version)
		if err := kit.Confirm(directory); err != nil {
			return err
		}
		outcome, _, err = kit.Outcome(directory)
		logLine("confirmed %d %d", kit.OK, outcome)
		return err
	}
	if (len(args) == 4 || len(args) == 5) && args[0] == "--update" {
		running := "1.0.0" // this build's version, after the downloads folder
		if len(args) == 5 {
			running = args[4]
		}
		if err := update(directory, program, args[1], args[2], args[3], running); err != nil {
			return err
		}
		time.Sleep(60 * time.Second) // go on running: the finisher ends this process
		return fmt.Errorf("not ended")
	}
	return nil
}

func update(directory, program, finisher, site, downloads, running string) error {
	// The check: a release that a trusted key signed, and what of it this directory needs.
	keys := filepath.Join(directory, "keys.pem")
	_, err := kit.FetchRelease(site+"none/", keys) // nothing published
	refused("fk_release_fetch", err)
	_, err = kit.FetchRelease(site+"forged/", keys)
	refused("fk_release_fetch", err)
	release, err := kit.FetchRelease(site+"stable/", keys)
	if err != nil {
		return err
	}
	defer release.Close()
	version, err := release.Version()
	if err != nil {
		return err
	}
	logLine("release %s", version)
	wanted, err := release.Wanted(directory, running) // newer, not failed, not waiting
	if err != nil {
		return err
	}
	logLine("wanted %d", map[bool]int{false: 0, true: 1}[wanted])
	needed, err := release.Needed(directory)
	if err != nil {
		return err
	}
	logLine("needed %s", strings.Join(needed, "|"))
	bytes, err := release.DownloadSize(directory)
	if err != nil {
		return err
	}
	logLine("download size %d", bytes)
	var fetched, size uint64
	told := func(d, t uint64) bool { fetched, size = d, t; return false }
	if err := release.Download(directory, downloads, told); err != nil {
		return err
	}
	logLine("downloaded %d %d", fetched, size)
	source := filepath.Join(downloads, "asset.bin")

	_, err = kit.Begin("relative")
	refused("fk_begin", err)
	u, err := kit.Begin(directory)
	if err != nil {
		return err
	}
	defer u.End()
	_, err = kit.Begin(directory)
	refused("fk_begin", err)
	refused("fk_stage_memory", u.StageMemory(filepath.Join(directory, "~finished.file"), []byte{0}))
	refused("fk_stage_file_checked", u.StageFileChecked(filepath.Join(directory, "asset.bin"), source, strings.Repeat("0", 64)))
	refused("fk_stage_release", u.StageRelease(release, downloads, version)) // not newer than itself

	var done, total uint64
	if err := u.SetProgress(func(d, t uint64) bool { done, total = d, t; return false }); err != nil {
		return err
	}
	if err := u.StageMemory(filepath.Join(directory, "данные.txt"), []byte("new")); err != nil {
		return err
	}
	logLine("progress %d %d", done, total)
	for _, step := range []func() error{
		func() error { return u.StageRelease(release, downloads, running) },
		func() error { return u.SetVersion(version) },
		func() error { return u.SetProbation(3) },
		func() error { return u.SetDisplayName("Раунд") },
		func() error { return u.SetRestartArguments([]string{"--updated", "с пробелом"}) },
		func() error { return u.PlaceFinisher(finisher) },
		u.Commit,
	} {
		if err := step(); err != nil {
			return err
		}
	}
	logLine("starting the finisher") // it may end this process before the call returns
	return u.StartFinisher(program, uint32(os.Getpid()))
}
