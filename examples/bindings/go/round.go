// One update round through the finisher/kit module, as an application makes it; each
// step is logged to round.log beside the program.
//
//	round [--update FINISHER SERVER]
//
// SERVER stands for the download site: the signed release (release.list, release.sig,
// and forged.sig by a key not trusted) and its files in SERVER/files; keys.pem beside
// the program holds the trusted key.
package main

import (
	"fmt"
	"io"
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

func refused(call string, code int) { logLine("refused %s %d %s", call, code, kit.LastError()) }

func main() {
	runtime.LockOSThread() // fk_last_error is this thread's
	program, err := os.Executable()
	if err != nil {
		os.Exit(1)
	}
	directory := filepath.Dir(program)
	logPath = filepath.Join(directory, "round.log")
	// Recovered where it was interrupted; InProgress: a finisher works, and starts us again.
	code, outcome := kit.Startup(directory, program, uint32(os.Getpid()))
	if code != kit.OK {
		logLine("failed fk_startup %s", kit.LastError())
		os.Exit(1)
	}
	logLine("outcome %d", outcome)
	if outcome == kit.InProgress {
		return
	}
	args := os.Args[1:]
	if outcome == kit.Applied {
		logLine("arguments %s", strings.Join(args, "|"))
		version := kit.FailedVersion(directory)
		if version == "" {
			version = "none"
		}
		logLine("version to skip %s", version)
		confirmed := kit.Confirm(directory)
		_, outcome, _ = kit.Outcome(directory)
		logLine("confirmed %d %d", confirmed, outcome)
		return
	}
	if len(args) == 3 && args[0] == "--update" {
		if update(directory, program, args[1], args[2]) != kit.OK {
			os.Exit(1)
		}
		time.Sleep(60 * time.Second) // go on running: the finisher ends this process
		logLine("not ended")
		os.Exit(1)
	}
}

// download copies a file from the server's directory, as a download would fetch it.
func download(from, to string) error {
	in, err := os.Open(from)
	if err != nil {
		return err
	}
	defer in.Close()
	out, err := os.Create(to)
	if err != nil {
		return err
	}
	if _, err = io.Copy(out, in); err != nil {
		out.Close()
		return err
	}
	return out.Close()
}

func update(directory, program, finisher, server string) int {
	// The check: a release that a trusted key signed, and what of it this directory needs.
	keys, list := filepath.Join(directory, "keys.pem"), filepath.Join(server, "release.list")
	if kit.OpenRelease(list, filepath.Join(server, "forged.sig"), keys) == nil {
		refused("fk_release_open", kit.LastCode())
	}
	release := kit.OpenRelease(list, filepath.Join(server, "release.sig"), keys)
	if release == nil {
		logLine("failed fk_release_open %s", kit.LastError())
		return kit.Failed
	}
	defer release.Close()
	logLine("release %s", release.Version())
	_, wanted := release.Wanted(directory, "1.0.0") // newer, not failed, not waiting
	logLine("wanted %d", map[bool]int{false: 0, true: 1}[wanted])
	_, needed := release.Needed(directory)
	logLine("needed %s", strings.Join(needed, "|"))
	downloads, source := filepath.Join(server, "downloads"), filepath.Join(server, "files", "asset.bin")
	for _, name := range needed {
		if err := download(filepath.Join(server, "files", name), filepath.Join(downloads, name)); err != nil {
			logLine("failed download %v", err)
			return kit.Failed
		}
	}

	if kit.Begin("relative") == nil {
		refused("fk_begin", kit.LastCode())
	}
	u := kit.Begin(directory)
	if u == nil {
		logLine("failed fk_begin %s", kit.LastError())
		return kit.Failed
	}
	defer u.End()
	if kit.Begin(directory) == nil {
		refused("fk_begin", kit.LastCode())
	}
	if code := u.StageMemory(filepath.Join(directory, "~finished.file"), []byte{0}); code != kit.OK {
		refused("fk_stage_memory", code)
	}
	if code := u.StageFileChecked(filepath.Join(directory, "asset.bin"), source, strings.Repeat("0", 64)); code != kit.OK {
		refused("fk_stage_file_checked", code)
	}
	if code := u.StageRelease(release, downloads, "2.0.0"); code != kit.OK {
		refused("fk_stage_release", code) // not newer than what is installed
	}
	var done, total uint64
	steps := []struct {
		call string
		run  func() int
	}{
		{"fk_set_progress", func() int { return u.SetProgress(func(d, t uint64) bool { done, total = d, t; return false }) }},
		{"fk_stage_memory", func() int { return u.StageMemory(filepath.Join(directory, "данные.txt"), []byte("new")) }},
		{"fk_stage_release", func() int { return u.StageRelease(release, downloads, "1.0.0") }},
		{"fk_set_version", func() int { return u.SetVersion("2.0.0") }},
		{"fk_set_probation", func() int { return u.SetProbation(3) }},
		{"fk_set_display_name", func() int { return u.SetDisplayName("Раунд") }},
		{"fk_set_restart_arguments", func() int { return u.SetRestartArguments([]string{"--updated", "с пробелом"}) }},
		{"fk_place_finisher", func() int { return u.PlaceFinisher(finisher) }},
		{"fk_commit", u.Commit},
		{"fk_start_finisher", func() int { return u.StartFinisher(program, uint32(os.Getpid())) }},
	}
	for i, step := range steps {
		if step.call == "fk_start_finisher" {
			logLine("starting the finisher") // it may end this process before the call returns
		}
		if code := step.run(); code != kit.OK {
			logLine("failed %s %d %s", step.call, code, kit.LastError())
			return code
		}
		if i == 1 {
			logLine("progress %d %d", done, total)
		}
	}
	return kit.OK
}
