// Package kit is the finisher kit's C interface for Go, through cgo. The header and the
// library come from pkg-config's finisher_kit (PKG_CONFIG_PATH=<prefix>/lib/pkgconfig
// for an install outside the system's places), whose run path lets a program start
// where it is built. Every Go string goes in as a C copy that this side frees; every
// text the kit returns is its own and is copied, never freed. A call that fails returns
// an *Error with the kit's call, code and text; fk_last_error is per thread, so call the
// kit from a goroutine locked to its thread (runtime.LockOSThread), or the text read after
// a failure may be another thread's.
package kit

/*
#cgo pkg-config: finisher_kit
#include <stdlib.h>
#include "finisher_kit.h"

int goProgress(void* context, uint64_t done, uint64_t total);
*/
import "C"

import (
	"fmt"
	"strings"
	"sync"
	"unsafe"
)

// The codes and the outcomes of the header.
const (
	OK, Failed, BadArgument, Busy, Pending = C.FK_OK, C.FK_FAILED, C.FK_BAD_ARGUMENT, C.FK_BUSY, C.FK_PENDING
	Mismatch, NoSpace, Cancelled           = C.FK_MISMATCH, C.FK_NO_SPACE, C.FK_CANCELLED
	BadSignature, Older                    = C.FK_BAD_SIGNATURE, C.FK_OLDER
	Network                                = C.FK_NETWORK
	None, Applied, RolledBack              = C.FK_NONE, C.FK_APPLIED, C.FK_ROLLED_BACK
	Interrupted, InProgress, Reverted      = C.FK_INTERRUPTED, C.FK_IN_PROGRESS, C.FK_REVERTED
)

// Update is an fk_update* handle.
type Update struct{ c *C.fk_update }

// Progress tells bytes done of total; a true return cancels the call in progress.
type Progress func(done, total uint64) (stop bool)

var (
	progressMu sync.Mutex
	progresses = map[unsafe.Pointer]Progress{} // the context the kit passes back is the handle
)

//export goProgress
func goProgress(context unsafe.Pointer, done, total C.uint64_t) C.int {
	progressMu.Lock()
	callback := progresses[context]
	progressMu.Unlock()
	if callback != nil && callback(uint64(done), uint64(total)) {
		return 1
	}
	return 0
}

// cText is a C copy of s, freed by the caller.
func cText(s string) *C.char { return C.CString(s) }

func free(texts ...*C.char) {
	for _, text := range texts {
		C.free(unsafe.Pointer(text))
	}
}

func LastError() string { return C.GoString(C.fk_last_error()) }
func LastCode() int     { return int(C.fk_last_code()) }
func NamesSize() uint64 { return uint64(C.fk_names_size()) }

// Error is a call that failed: Call the kit's function, Code one of the codes, Text the
// kit's own.
type Error struct {
	Call string
	Code int
	Text string
}

func (e *Error) Error() string {
	if e.Text == "" {
		return fmt.Sprintf("%s: code %d", e.Call, e.Code)
	}
	return e.Call + ": " + e.Text
}

// check is nil for OK, else the *Error of call.
func check(call string, code C.int) error {
	if code == OK {
		return nil
	}
	return &Error{call, int(code), LastError()}
}

// Begin starts an update of directory (a full path).
func Begin(directory string) (*Update, error) {
	d := cText(directory)
	defer free(d)
	if u := C.fk_begin(d); u != nil {
		return &Update{u}, nil
	}
	return nil, check("fk_begin", C.int(LastCode()))
}

func (u *Update) StageFile(target, source string) error {
	t, s := cText(target), cText(source)
	defer free(t, s)
	return check("fk_stage_file", C.fk_stage_file(u.c, t, s))
}

func (u *Update) StageMemory(target string, data []byte) error {
	t := cText(target)
	defer free(t)
	p := C.CBytes(data) // C memory: the kit never sees a Go pointer
	defer C.free(p)
	return check("fk_stage_memory", C.fk_stage_memory(u.c, t, p, C.size_t(len(data))))
}

func (u *Update) StageRemoval(target string) error {
	t := cText(target)
	defer free(t)
	return check("fk_stage_removal", C.fk_stage_removal(u.c, t))
}

func (u *Update) StageFileChecked(target, source, sha256Hex string) error {
	t, s, h := cText(target), cText(source), cText(sha256Hex)
	defer free(t, s, h)
	return check("fk_stage_file_checked", C.fk_stage_file_checked(u.c, t, s, h))
}

// StageDownload with sha256Hex "" checks no hash.
func (u *Update) StageDownload(target, source, sha256Hex string) error {
	t, s := cText(target), cText(source)
	defer free(t, s)
	var h *C.char
	if sha256Hex != "" {
		h = cText(sha256Hex)
		defer free(h)
	}
	return check("fk_stage_download", C.fk_stage_download(u.c, t, s, h))
}

// SetProgress with nil switches it off.
func (u *Update) SetProgress(callback Progress) error {
	progressMu.Lock()
	defer progressMu.Unlock()
	if callback == nil {
		delete(progresses, unsafe.Pointer(u.c))
		return check("fk_set_progress", C.fk_set_progress(u.c, nil, nil))
	}
	progresses[unsafe.Pointer(u.c)] = callback
	return check("fk_set_progress", C.fk_set_progress(u.c, C.fk_progress(C.goProgress), unsafe.Pointer(u.c)))
}

func (u *Update) SetRestartArguments(arguments []string) error {
	texts := make([]*C.char, len(arguments)+1) // one more, so that &texts[0] is valid for none
	for i, argument := range arguments {
		texts[i] = cText(argument)
	}
	defer free(texts[:len(arguments)]...)
	// A Go slice of C pointers may be passed: it holds no Go pointer.
	return check("fk_set_restart_arguments", C.fk_set_restart_arguments(u.c, &texts[0], C.size_t(len(arguments))))
}

func (u *Update) PlaceFinisher(source string) error {
	s := cText(source)
	defer free(s)
	return check("fk_place_finisher", C.fk_place_finisher(u.c, s))
}

func (u *Update) Commit() error { return check("fk_commit", C.fk_commit(u.c)) }

// StartFinisher hands over: the finisher ends processID and starts program again.
func (u *Update) StartFinisher(program string, processID uint32) error {
	p := cText(program)
	defer free(p)
	return check("fk_start_finisher", C.fk_start_finisher(u.c, p, C.uint32_t(processID)))
}

// End releases the handle; an update not committed is given up.
func (u *Update) End() {
	C.fk_end(u.c)
	progressMu.Lock()
	delete(progresses, unsafe.Pointer(u.c))
	progressMu.Unlock()
}

func (u *Update) SetVersion(label string) error {
	l := cText(label)
	defer free(l)
	return check("fk_set_version", C.fk_set_version(u.c, l))
}

func (u *Update) SetDisplayName(name string) error {
	n := cText(name)
	defer free(n)
	return check("fk_set_display_name", C.fk_set_display_name(u.c, n))
}

func (u *Update) SetProbation(starts uint) error {
	return check("fk_set_probation", C.fk_set_probation(u.c, C.uint(starts)))
}

// StageRelease stages what the directory needs of the release from downloads.
func (u *Update) StageRelease(r *Release, downloads, installedVersion string) error {
	d, v := cText(downloads), cText(installedVersion)
	defer free(d, v)
	return check("fk_stage_release", C.fk_stage_release(u.c, r.c, d, v))
}

// Release is an fk_release* handle: a signed release list.
type Release struct{ c *C.fk_release }

// OpenRelease opens a list that a key of trustedKeys signed.
func OpenRelease(list, signature, trustedKeys string) (*Release, error) {
	l, s, k := cText(list), cText(signature), cText(trustedKeys)
	defer free(l, s, k)
	if r := C.fk_release_open(l, s, k); r != nil {
		return &Release{r}, nil
	}
	return nil, check("fk_release_open", C.int(LastCode()))
}

// FetchRelease fetches the release published in the folder at url (ending in '/') and
// checks it against trustedKeys.
func FetchRelease(url, trustedKeys string) (*Release, error) {
	u, k := cText(url), cText(trustedKeys)
	defer free(u, k)
	if r := C.fk_release_fetch(u, k); r != nil {
		return &Release{r}, nil
	}
	return nil, check("fk_release_fetch", C.int(LastCode()))
}

// Download fetches every file the directory lacks from the fetched release's folder into
// downloads; progress (nil for none) is told the bytes of the whole download, on this
// goroutine's thread.
func (r *Release) Download(directory, downloads string, progress Progress) error {
	d, w := cText(directory), cText(downloads)
	defer free(d, w)
	if progress == nil {
		return check("fk_release_download", C.fk_release_download(r.c, d, w, nil, nil))
	}
	key := unsafe.Pointer(r.c)
	progressMu.Lock()
	progresses[key] = progress
	progressMu.Unlock()
	defer func() {
		progressMu.Lock()
		delete(progresses, key)
		progressMu.Unlock()
	}()
	return check("fk_release_download", C.fk_release_download(r.c, d, w, C.fk_progress(C.goProgress), key))
}

// version is the text fill writes into a buffer of 128 bytes.
func version(call string, fill func(p *C.char, size C.size_t) C.int) (string, error) {
	p := (*C.char)(C.malloc(128))
	defer C.free(unsafe.Pointer(p))
	if err := check(call, fill(p, 128)); err != nil {
		return "", err
	}
	return C.GoString(p), nil
}

// Version is the release's version.
func (r *Release) Version() (string, error) {
	return version("fk_release_version", func(p *C.char, size C.size_t) C.int { return C.fk_release_version(r.c, p, size) })
}

// Needed is the listed files the directory does not hold in the listed version: what to
// download.
func (r *Release) Needed(directory string) ([]string, error) {
	d := cText(directory)
	defer free(d)
	return namesOf("fk_release_needed", func(p *C.char, size C.size_t) C.int { return C.fk_release_needed(r.c, d, p, size) })
}
func (r *Release) Close() { C.fk_release_close(r.c) }

// DownloadSize says how many bytes Download fetches for the directory.
func (r *Release) DownloadSize(directory string) (uint64, error) {
	d := cText(directory)
	defer free(d)
	var bytes C.uint64_t
	err := check("fk_release_download_size", C.fk_release_download_size(r.c, d, &bytes))
	return uint64(bytes), err
}

// Wanted says whether to download the release now: newer than installedVersion ("" for
// none), not the failed version, not waiting to be tried again.
func (r *Release) Wanted(directory, installedVersion string) (bool, error) {
	d := cText(directory)
	defer free(d)
	var v *C.char
	if installedVersion != "" {
		v = cText(installedVersion)
		defer free(v)
	}
	var value C.int
	err := check("fk_release_wanted", C.fk_release_wanted(r.c, d, v, &value))
	return value != 0, err
}

// ForgetFailed forgets the failed version and the wait of an untried one.
func ForgetFailed(directory string) error {
	d := cText(directory)
	defer free(d)
	return check("fk_forget_failed", C.fk_forget_failed(d))
}

// FailedVersion is the version of the last update that failed as a build; "" when none.
func FailedVersion(directory string) (string, error) {
	d := cText(directory)
	defer free(d)
	return version("fk_failed_version", func(p *C.char, size C.size_t) C.int { return C.fk_failed_version(d, p, size) })
}

// Outcome is the outcome and the names of the files not in its state.
func Outcome(directory string) (outcome int, names []string, err error) {
	d := cText(directory)
	defer free(d)
	var value C.int
	names, err = namesOf("fk_outcome", func(p *C.char, size C.size_t) C.int { return C.fk_outcome(d, &value, p, size) })
	return int(value), names, err
}

// namesOf calls fill with a C buffer, once more with the size the kit asks for when the
// names need more; the names.
func namesOf(call string, fill func(p *C.char, size C.size_t) C.int) ([]string, error) {
	for size := uint64(4096); ; size = NamesSize() {
		p := (*C.char)(C.malloc(C.size_t(size)))
		err := check(call, fill(p, C.size_t(size)))
		text := C.GoString(p)
		C.free(unsafe.Pointer(p))
		if err != nil {
			return nil, err
		}
		if NamesSize() <= size {
			return lines(text), nil
		}
	}
}

// Startup is the start's one call: the outcome, recovered where it was interrupted;
// InProgress means exit now.
func Startup(directory, program string, processID uint32) (int, error) {
	d, p := cText(directory), cText(program)
	defer free(d, p)
	var value C.int
	err := check("fk_startup", C.fk_startup(d, p, C.uint32_t(processID), &value))
	return int(value), err
}

// Recover is the outcome after the recovery.
func Recover(directory, program string, processID uint32) (int, error) {
	d, p := cText(directory), cText(program)
	defer free(d, p)
	var value C.int
	err := check("fk_recover", C.fk_recover(d, p, C.uint32_t(processID), &value))
	return int(value), err
}

// Reasons is what the finisher did with each file in its last run, a line each.
func Reasons(directory string) []string {
	d := cText(directory)
	defer free(d)
	size := C.fk_reasons(d, nil, 0)
	if size == 0 {
		return nil
	}
	p := (*C.char)(C.malloc(size))
	defer C.free(unsafe.Pointer(p))
	C.fk_reasons(d, p, size)
	return lines(C.GoString(p))
}

func Confirm(directory string) error {
	d := cText(directory)
	defer free(d)
	return check("fk_confirm", C.fk_confirm(d))
}

func Revert(directory, program string, processID uint32) error {
	d, p := cText(directory), cText(program)
	defer free(d, p)
	return check("fk_revert", C.fk_revert(d, p, C.uint32_t(processID)))
}

func Forget(directory string) error {
	d := cText(directory)
	defer free(d)
	return check("fk_forget", C.fk_forget(d))
}

// ElevationNeed is fk_needs_elevation's answer: 0 no elevation, 1 one consent (a
// per-machine install), 2 elevation would not help or cannot be had here.
func ElevationNeed(directory string) (int, error) {
	d := cText(directory)
	defer free(d)
	var value C.int
	err := check("fk_needs_elevation", C.fk_needs_elevation(d, &value))
	return int(value), err
}

// NeedsElevation says whether an update of the directory asks for elevation (a
// per-machine install); true too where elevation would not help (ElevationNeed tells the
// two apart).
func NeedsElevation(directory string) (bool, error) {
	need, err := ElevationNeed(directory)
	return need != 0, err
}

func lines(text string) []string {
	if text == "" {
		return nil
	}
	return strings.Split(strings.TrimSuffix(text, "\n"), "\n")
}
