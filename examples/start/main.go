// An application's start and its check for an update through the finisher/kit module,
// whole: `app [URL]`. URL is the address of the folder that a release signed with
// finisher-release was published to (finisher-release publish, then sign), ending in '/':
// the application's download site. keys.pem beside the program holds the key that signs
// the releases, and kit/finisher (kit/finisher.exe on Windows) the finisher that the kit
// installs.
package main

import (
	"fmt"
	"os"
	"path/filepath"
	"runtime"
	"time"

	"finisher/kit"
)

const version = "1.0.0"

var finisher = map[bool]string{false: "finisher", true: "finisher.exe"}[runtime.GOOS == "windows"]

func main() {
	runtime.LockOSThread() // the kit's error text is this thread's
	program, err := os.Executable()
	if err != nil {
		os.Exit(1)
	}
	directory := filepath.Dir(program)
	if err := run(directory, program, os.Args[1:]); err != nil {
		fmt.Fprintln(os.Stderr, "update:", err) // the application goes on; the next start tries again
	}
}

func run(directory, program string, args []string) error {
	outcome, err := kit.Startup(directory, program, uint32(os.Getpid()))
	if err != nil || outcome == kit.InProgress {
		return err // InProgress: a finisher works, and starts this program again
	}
	if outcome == kit.Applied {
		if err := kit.Confirm(directory); err != nil { // once this build has shown it works
			return err
		}
	}
	if len(args) == 1 {
		return update(directory, program, args[0])
	}
	return nil
}

func update(directory, program, url string) error {
	release, err := kit.FetchRelease(url, filepath.Join(directory, "keys.pem"))
	if err != nil {
		return err
	}
	defer release.Close()
	wanted, err := release.Wanted(directory, version)
	if err != nil || !wanted {
		return err // not newer, failed here, or waiting to be tried again
	}
	downloads, err := os.MkdirTemp("", "app-update-")
	if err != nil {
		return err
	}
	defer os.RemoveAll(downloads)
	if err := release.Download(directory, downloads, nil); err != nil { // only what the directory lacks
		return err
	}
	u, err := kit.Begin(directory)
	if err != nil {
		return err
	}
	defer u.End()
	label, err := release.Version()
	for _, step := range []func() error{
		func() error { return err },
		func() error { return u.StageRelease(release, downloads, version) },
		func() error { return u.SetVersion(label) },
		func() error { return u.PlaceFinisher(filepath.Join(directory, "kit", finisher)) },
		u.Commit,
		func() error { return u.StartFinisher(program, uint32(os.Getpid())) },
	} {
		if err := step(); err != nil {
			return err
		}
	}
	time.Sleep(time.Minute) // save the user's work first: the finisher ends this process
	return fmt.Errorf("not ended")
}
