/* A main application installed for all users, for the per-machine tests: it lies in a
   directory that its user cannot write, with the finisher and finisher.keys beside it.

     machine_app run LOG-DIR              logs its start and runs until LOG-DIR/stop
                                          appears; LOG-DIR/revert makes it revert
     machine_app update LOG-DIR RELEASE   stages RELEASE/release.list (signed by
                                          release.sig, files in RELEASE/files), starts
                                          the finisher and runs on until it is ended

   Each start appends a line to LOG-DIR/log: "run version=V uid=U outcome=O
   reason=R" (on Windows " parent=P" after it), R the call field of the status's first failed line ("-" for none);
   after a failed line, "why E T" gives its error number and text and "at F" its file; LOG-DIR/confirm makes it
   confirm an applied update ("confirmed CODE"); an
   update appends "update needs=N" and then "started", or "refused CALL CODE" where a
   call refused it; an update whose finisher did not end it appends "kept running" and
   runs on as "run" does; a revert that fails appends "revert CODE" (one that works ends the
   program). MACHINE_AFTER_COMMIT, when set, is run by the shell after the
   commit: a test changes a staged file there; MACHINE_PROBATION, when set, is the
   update's probation; MACHINE_DIES=V makes version V log "died" and exit at once on "run";
   MACHINE_RECOVER, when set, makes "run" recover an interrupted update ("recover CODE
   OUTCOME"). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kit/finisher_kit.h"

#ifndef MACHINE_VERSION
#define MACHINE_VERSION 1
#endif

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
static void Nap(void) { Sleep(50); }
/* The parent's process id: the tests tell the unelevated finisher from the elevated. */
static unsigned ParentId(void) {
  unsigned parent = 0;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = (unsigned)entry.th32ParentProcessID;
  CloseHandle(snapshot);
  return parent;
}
static unsigned OwnId(void) { return (unsigned)GetCurrentProcessId(); }
static unsigned UserId(void) { return 0; }
static void OwnPath(char* path, size_t size) { GetModuleFileNameA(NULL, path, (DWORD)size); }
static const char kDelimiter = '\\';
#else
#include <unistd.h>
static void Nap(void) { usleep(50000); }
static unsigned OwnId(void) { return (unsigned)getpid(); }
static unsigned UserId(void) { return (unsigned)getuid(); }
static void OwnPath(char* path, size_t size) {
  const ssize_t n = readlink("/proc/self/exe", path, size - 1);
  path[n > 0 ? n : 0] = '\0';
}
static const char kDelimiter = '/';
#endif

static char program[4096], directory[4096], log_dir[4096];

static void Log(const char* line) {
  char path[4200];
  snprintf(path, sizeof path, "%s%clog", log_dir, kDelimiter);
  FILE* log = fopen(path, "ab");  /* LF alone, as the tests read it */
  if (!log) exit(3);
  fprintf(log, "%s\n", line);
  fclose(log);
}

static int Exists(const char* name) {
  char path[4200];
  snprintf(path, sizeof path, "%s%c%s", log_dir, kDelimiter, name);
  FILE* file = fopen(path, "r");
  if (file) fclose(file);
  return file != NULL;
}

static int Refused(const char* call, int code) {
  char line[4300];
  snprintf(line, sizeof line, "refused %s %d %s", call, code, fk_last_error());
  Log(line);
  return 1;
}

/* The call field of the status's first failed line, its file, and its error number and
   text. */
static void FirstReason(char* reason, size_t size, char* file, size_t file_size, char* why, size_t why_size) {
  static char status[65536];
  snprintf(reason, size, "-");
  why[0] = file[0] = '\0';
  if (fk_reasons(directory, status, sizeof status) == 0) return;
  const char* failed = strstr(status, "failed\t");
  if (!failed || (failed != status && failed[-1] != '\n')) return;
  const char* call = strchr(failed + 7, '\t');
  if (!call) return;
  snprintf(file, file_size, "%.*s", (int)(call - failed - 7), failed + 7);
  ++call;
  size_t n = strcspn(call, "\t\n");
  if (n >= size) n = size - 1;
  memcpy(reason, call, n);
  reason[n] = '\0';
  const char* error = call + strcspn(call, "\t\n");
  if (*error != '\t') return;
  ++error;
  n = strcspn(error, "\n");
  const char* end = error + n;
  while (end > error && end[-1] == '\t') --end;  /* the fields after the text */
  n = (size_t)(end - error);
  const char* after = memchr(error, '\t', n);   /* the error number, a tab, the text, its fields */
  if (after) {
    const char* text_end = memchr(after + 1, '\t', (size_t)(end - after - 1));
    snprintf(why, why_size, "%.*s %.*s", (int)(after - error), error,
             (int)((text_end ? text_end : end) - after - 1), after + 1);
  }
}

static int Run(void) {
  int outcome = FK_NONE;
  char line[1024], reason[64], file[700], why[700];
  /* A build that dies at its start, before its first outcome. */
  const char* dies = getenv("MACHINE_DIES");
  if (dies && atoi(dies) == MACHINE_VERSION) {
    Log("died");
    return 3;
  }
  if (fk_outcome(directory, &outcome, NULL, 0) != FK_OK) return Refused("fk_outcome", fk_last_code());
  FirstReason(reason, sizeof reason, file, sizeof file, why, sizeof why);
  snprintf(line, sizeof line, "run version=%d uid=%u outcome=%d reason=%s", MACHINE_VERSION, UserId(), outcome, reason);
#ifdef _WIN32
  snprintf(line + strlen(line), sizeof line - strlen(line), " parent=%u", ParentId());
#endif
  Log(line);
  if (why[0]) {
    snprintf(line, sizeof line, "why %s", why);
    Log(line);
    snprintf(line, sizeof line, "at %s", file);
    Log(line);
  }
  if (outcome == FK_ROLLED_BACK || outcome == FK_REVERTED) fk_forget(directory);
  /* The recovery the documentation asks for, where MACHINE_RECOVER is set: this process
     then runs until the finisher ends it and starts the program again. */
  if (outcome == FK_INTERRUPTED && getenv("MACHINE_RECOVER") && *getenv("MACHINE_RECOVER")) {
    const int recovered = fk_recover(directory, program, OwnId(), &outcome);
    snprintf(line, sizeof line, "recover %d %d", recovered, outcome);
    Log(line);
  }
  for (int i = 0; i < 1200 && !Exists("stop"); ++i) {
    if (Exists("confirm") && outcome == FK_APPLIED) {
      snprintf(line, sizeof line, "confirmed %d", fk_confirm(directory));
      Log(line);
      outcome = FK_NONE;
    }
    if (Exists("revert") && outcome == FK_APPLIED) {
      const int reverted = fk_revert(directory, program, OwnId());
      snprintf(line, sizeof line, "revert %d %s", reverted, fk_last_error());
      if (reverted != FK_OK) Log(line);
      outcome = FK_NONE;
    }
    Nap();
  }
  return 0;
}

static int Update(const char* release_dir) {
  char list[4200], signature[4200], keys[4200], files[4200], line[64];
  snprintf(list, sizeof list, "%s%crelease.list", release_dir, kDelimiter);
  snprintf(signature, sizeof signature, "%s%crelease.sig", release_dir, kDelimiter);
  snprintf(files, sizeof files, "%s%cfiles", release_dir, kDelimiter);
  snprintf(keys, sizeof keys, "%s%cfinisher.keys", directory, kDelimiter);
  int needs = -1;
  if (fk_needs_elevation(directory, &needs) != FK_OK) return Refused("fk_needs_elevation", fk_last_code());
  snprintf(line, sizeof line, "update needs=%d", needs);
  Log(line);
  fk_release* release = fk_release_open(list, signature, keys);
  if (!release) return Refused("fk_release_open", fk_last_code());
  fk_update* update = fk_begin(directory);
  if (!update) return Refused("fk_begin", fk_last_code());
  const char* restart[] = {"run", log_dir};
  int result = fk_stage_file(update, program, program);
  if (result != FK_BAD_ARGUMENT) return Refused("fk_stage_file was taken", result);
  if ((result = fk_stage_release(update, release, files, "1.0")) != FK_OK) return Refused("fk_stage_release", result);
  if ((result = fk_set_restart_arguments(update, restart, 2)) != FK_OK) return Refused("fk_set_restart_arguments", result);
  if (getenv("MACHINE_PROBATION") && *getenv("MACHINE_PROBATION") &&
      (result = fk_set_probation(update, (unsigned)atoi(getenv("MACHINE_PROBATION")))) != FK_OK)
    return Refused("fk_set_probation", result);
  if ((result = fk_commit(update)) != FK_OK) return Refused("fk_commit", result);
  if (getenv("MACHINE_AFTER_COMMIT") && system(getenv("MACHINE_AFTER_COMMIT")) != 0) return Refused("after commit", 0);
  if ((result = fk_start_finisher(update, program, OwnId())) != FK_OK) return Refused("fk_start_finisher", result);
  fk_end(update);
  fk_release_close(release);
  Log("started");
  /* The finisher ends it once the elevated run is ready; one that gave up leaves it
     running, and the outcome tells it so (FK_NONE only while a test's trap stands in
     for the staging's state). */
  for (int i = 0; i < 1200; ++i) {
    int outcome = FK_IN_PROGRESS;
    if (fk_outcome(directory, &outcome, NULL, 0) == FK_OK && outcome != FK_IN_PROGRESS && outcome != FK_NONE) {
      Log("kept running");
      return Run();
    }
    Nap();
  }
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  OwnPath(program, sizeof program);
  strcpy(directory, program);
  *strrchr(directory, kDelimiter) = '\0';
  snprintf(log_dir, sizeof log_dir, "%s", argv[2]);
  if (strcmp(argv[1], "run") == 0) return Run();
  if (strcmp(argv[1], "update") == 0 && argc == 4) return Update(argv[3]);
  return 2;
}
