// One update round through kit.go, as an application makes it; each step is logged to
// round.log beside the program.
//
//	round [--update FINISHER SOURCE]
package main

import (
	"fmt"
	"os"
	"path/filepath"
	"runtime"
	"strings"
	"time"
)

var logPath string

func logLine(format string, values ...interface{}) {
	f, err := os.OpenFile(logPath, os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o644)
	if err == nil {
		fmt.Fprintf(f, format+"\n", values...)
		f.Close()
	}
}

func refused(call string, code int) { logLine("refused %s %d %s", call, code, LastError()) }

func main() {
	runtime.LockOSThread() // fk_last_error is this thread's
	program, err := os.Executable()
	if err != nil {
		os.Exit(1)
	}
	directory := filepath.Dir(program)
	logPath = filepath.Join(directory, "round.log")
	code, outcome, _ := Outcome(directory)
	if code != OK {
		logLine("failed fk_outcome %s", LastError())
		os.Exit(1)
	}
	logLine("outcome %d", outcome)
	args := os.Args[1:]
	if outcome == Applied {
		logLine("arguments %s", strings.Join(args, "|"))
		confirmed := Confirm(directory)
		_, outcome, _ = Outcome(directory)
		logLine("confirmed %d %d", confirmed, outcome)
		return
	}
	if len(args) == 3 && args[0] == "--update" {
		if update(directory, program, args[1], args[2]) != OK {
			os.Exit(1)
		}
		time.Sleep(60 * time.Second) // go on running: the finisher ends this process
		logLine("not ended")
		os.Exit(1)
	}
}

func update(directory, program, finisher, source string) int {
	if Begin("relative") == nil {
		refused("fk_begin", LastCode())
	}
	u := Begin(directory)
	if u == nil {
		logLine("failed fk_begin %s", LastError())
		return Failed
	}
	defer u.End()
	if Begin(directory) == nil {
		refused("fk_begin", LastCode())
	}
	if code := u.StageMemory(filepath.Join(directory, "~finished.file"), []byte{0}); code != OK {
		refused("fk_stage_memory", code)
	}
	if code := u.StageFileChecked(filepath.Join(directory, "asset.bin"), source, strings.Repeat("0", 64)); code != OK {
		refused("fk_stage_file_checked", code)
	}
	var done, total uint64
	steps := []struct {
		call string
		run  func() int
	}{
		{"fk_set_progress", func() int { return u.SetProgress(func(d, t uint64) bool { done, total = d, t; return false }) }},
		{"fk_stage_memory", func() int { return u.StageMemory(filepath.Join(directory, "данные.txt"), []byte("new")) }},
		{"fk_stage_file", func() int { return u.StageFile(filepath.Join(directory, "asset.bin"), source) }},
		{"fk_set_restart_arguments", func() int { return u.SetRestartArguments([]string{"--updated", "с пробелом"}) }},
		{"fk_place_finisher", func() int { return u.PlaceFinisher(finisher) }},
		{"fk_commit", u.Commit},
		{"fk_start_finisher", func() int { return u.StartFinisher(program, uint32(os.Getpid())) }},
	}
	for i, step := range steps {
		if step.call == "fk_start_finisher" {
			logLine("starting the finisher") // it may end this process before the call returns
		}
		if code := step.run(); code != OK {
			logLine("failed %s %d %s", step.call, code, LastError())
			return code
		}
		if i == 1 {
			logLine("progress %d %d", done, total)
		}
	}
	return OK
}
