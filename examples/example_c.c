/* An example main application in plain C over the kit's C interface.

     example_c                    runs until a file "example.stop" appears beside it
     example_c --update DIR NAME... [--remove NAME...]
                                  stages DIR/NAME for each NAME of its own directory
                                  and the removal of each NAME after --remove, puts
                                  DIR's finisher in place, commits, starts the
                                  finisher and runs until the finisher ends it
     example_c --confirm          confirms an applied update: the new build works
     example_c --revert           hands the old versions of an applied update back
                                  through the finisher, which starts the old build
     example_c --updated          as example_c: the finisher starts the new build so
     example_c --release DIR N    updates from the signed release in DIR (release.list,
                                  release.sig, and the published files in DIR/files),
                                  checked against keys.pem beside it: skips a version
                                  reverted or rolled back here, downloads what the directory needs
                                  to DIR/downloads, stages it with a probation of N
                                  starts, and goes on as --update
     example_c --fetch URL DIR N  as --release, from the release published at URL (the
                                  address of its folder, ending in '/'): fetches and
                                  checks it, and downloads what is needed through the
                                  kit into DIR/downloads; DIR holds the finisher

   At every start it first appends "start v<version> outcome=<...>", then its
   arguments, each after a blank, to example.log
   beside it; while a finisher is at work it exits at once; after an interrupted
   update it recovers, and a recovery that ends here appends "recovered outcome=<...>";
   after a revert or a rollback it appends "version to skip <version>".
   An applied outcome stays until it is confirmed (by --confirm, or by the next
   --update); every other outcome is forgotten once logged. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kit/finisher_kit.h"

#ifndef EXAMPLE_VERSION
#define EXAMPLE_VERSION 1
#endif
#define QUOTED(x) #x
#define VERSION_TEXT(v) QUOTED(v) ".0.0" /* the installed version: "1.0.0" */

#ifdef _WIN32
#include <windows.h>
#define DELIMITER '\\'
#define FINISHER "finisher.exe"
static void OwnPath(char* path, size_t size) {
  wchar_t wide[4096];
  const DWORD n = GetModuleFileNameW(NULL, wide, 4096);
  path[WideCharToMultiByte(CP_UTF8, 0, wide, (int)n, path, (int)size - 1, NULL, NULL)] = '\0';
}
static uint32_t OwnProcessId(void) { return (uint32_t)GetCurrentProcessId(); }
static FILE* Open(const char* path, const wchar_t* mode) {
  wchar_t wide[4096];
  MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 4096);
  return _wfopen(wide, mode);
}
static void Nap(void) { Sleep(50); }
#define MODE(m) L##m
#else
#include <unistd.h>
#define DELIMITER '/'
#define FINISHER "finisher"
static void OwnPath(char* path, size_t size) {
  const ssize_t n = readlink("/proc/self/exe", path, size - 1);
  path[n > 0 ? n : 0] = '\0';
}
static uint32_t OwnProcessId(void) { return (uint32_t)getpid(); }
static FILE* Open(const char* path, const char* mode) { return fopen(path, mode); }
static void Nap(void) { usleep(50000); }
#define MODE(m) m
#endif

static char directory[4096], program[1024], log_path[8192];

static void Log(const char* line) {
  FILE* log = Open(log_path, MODE("ab"));
  if (!log) return;
  fprintf(log, "%s\n", line);
  fclose(log);
}

static const char* Name(int outcome) {
  switch (outcome) {
    case FK_APPLIED: return "applied";
    case FK_ROLLED_BACK: return "rolled-back";
    case FK_INTERRUPTED: return "interrupted";
    case FK_IN_PROGRESS: return "in-progress";
    case FK_REVERTED: return "reverted";
    default: return "none";
  }
}

/* Appends each line of what the finisher did after "reason ". */
static void LogReasons(void) {
  char* text;
  char* line;
  const size_t size = fk_reasons(directory, NULL, 0);
  if (size <= 1 || !(text = (char*)malloc(size))) return;
  fk_reasons(directory, text, size);
  for (line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
    char entry[8192];
    snprintf(entry, sizeof entry, "reason %s", line);
    Log(entry);
  }
  free(text);
}

static int Fail(const char* what) {
  char line[8192];
  snprintf(line, sizeof line, "failed %s: %s", what, fk_last_error());
  Log(line);
  return 1;
}

/* Runs until the finisher ends us, or until "example.stop" appears. */
static int Run(void) {
  char stop[8192];
  int waited;
  snprintf(stop, sizeof stop, "%sexample.stop", directory);
  for (waited = 0; waited < 120000; waited += 50) {
    FILE* f = Open(stop, MODE("rb"));
    if (f) return fclose(f), 0;
    Nap();
  }
  return 0;
}

/* What the finisher starts the new build with. */
static const char* const restart[] = {"--updated"};

/* The rest of an update staged from DIR: DIR's finisher placed, the commit, the
   finisher started; then running until the finisher ends us. */
static int HandOver(fk_update* update, const char* from) {
  char source[8192];
  snprintf(source, sizeof source, "%s%c%s", from, DELIMITER, FINISHER);
  if (fk_place_finisher(update, source) != FK_OK) return Fail("place the finisher");
  if (fk_set_restart_arguments(update, restart, 1) != FK_OK) return Fail("set the restart arguments");
  if (fk_commit(update) != FK_OK) return Fail("commit");
  if (fk_start_finisher(update, program, OwnProcessId()) != FK_OK) return Fail("start the finisher");
  fk_end(update);
  return Run();
}

/* NAME... [--remove NAME...]: the files to replace or add, then those to remove. */
static int Update(const char* from, char** names, int count) {
  char target[4096], source[4096];
  int i, removing = 0;
  fk_update* update = fk_begin(directory); /* confirms an applied update */
  if (!update) return Fail("begin");
  for (i = 0; i < count; ++i) {
    if (strcmp(names[i], "--remove") == 0) {
      removing = 1;
      continue;
    }
    snprintf(target, sizeof target, "%s%s", directory, names[i]);
    snprintf(source, sizeof source, "%s%c%s", from, DELIMITER, names[i]);
    if (removing ? fk_stage_removal(update, target) != FK_OK : fk_stage_file(update, target, source) != FK_OK)
      return Fail("stage");
  }
  return HandOver(update, from);
}

/* A download: here a copy from the "server" directory. */
static int Download(const char* from, const char* to) {
  char block[65536];
  size_t n;
  FILE* in = Open(from, MODE("rb"));
  FILE* out = in ? Open(to, MODE("wb")) : NULL;
  int ok = out != NULL;
  while (ok && (n = fread(block, 1, sizeof block, in)) > 0) ok = fwrite(block, 1, n, out) == n;
  if (in) fclose(in);
  if (out && fclose(out) != 0) ok = 0;
  return ok;
}

/* The whole check for an update from a signed release, with the kit's calls alone: from
   the files in `from`, or fetched from `url` where that is not null. */
static int UpdateFromRelease(const char* from, const char* url, unsigned probation) {
  char list[8192], signature[8192], keys[8192], downloads[8192], source[16384], target[16384];
  char version[128], failed[128], line[8192] = "needed";
  char *needed, *name;
  int wanted = 0;
  fk_release* release;
  fk_update* update;
  snprintf(list, sizeof list, "%s%crelease.list", from, DELIMITER);
  snprintf(signature, sizeof signature, "%s%crelease.sig", from, DELIMITER);
  snprintf(keys, sizeof keys, "%skeys.pem", directory);
  snprintf(downloads, sizeof downloads, "%s%cdownloads", from, DELIMITER);
  release = url ? fk_release_fetch(url, keys) : fk_release_open(list, signature, keys);
  if (!release) return Fail(url ? "fetch the release" : "open the release");
  fk_release_version(release, version, sizeof version);
  /* Newer than this build, not failed here, not waiting to be tried again. */
  if (fk_release_wanted(release, directory, VERSION_TEXT(EXAMPLE_VERSION), &wanted) != FK_OK)
    return Fail("decide on the release");
  if (!wanted) {
    const int failed_here = fk_failed_version(directory, failed, sizeof failed) == FK_OK && strcmp(failed, version) == 0;
    snprintf(line, sizeof line, "skipped %s, %s", version, failed_here ? "reverted here before" : "not wanted now");
    Log(line);
    fk_release_close(release);
    return Run();
  }
  if (fk_release_needed(release, directory, NULL, 0) != FK_OK) return Fail("read what is needed");
  needed = (char*)malloc(fk_names_size());
  if (!needed || fk_release_needed(release, directory, needed, fk_names_size()) != FK_OK)
    return Fail("read what is needed");
  for (name = strtok(needed, "\n"); name; name = strtok(NULL, "\n")) { /* flat names in this example */
    snprintf(source, sizeof source, "%s%cfiles%c%s", from, DELIMITER, DELIMITER, name);
    snprintf(target, sizeof target, "%s%c%s", downloads, DELIMITER, name);
    if (!url && !Download(source, target)) return Log("failed download"), 1;
    strncat(strcat(line, " "), name, sizeof line - strlen(line) - 2);
  }
  free(needed);
  if (url) { /* the kit downloads them, resumed and checked as they arrive */
    uint64_t bytes = 0;
    if (fk_release_download_size(release, directory, &bytes) != FK_OK) return Fail("tell the download's size");
    snprintf(line + strlen(line), sizeof line - strlen(line), " (%lu bytes)", (unsigned long)bytes);
    if (fk_release_download(release, directory, downloads, NULL, NULL) != FK_OK) return Fail("download");
  }
  Log(line);
  update = fk_begin(directory); /* confirms an applied update */
  if (!update) return Fail("begin");
  if (fk_stage_release(update, release, downloads, VERSION_TEXT(EXAMPLE_VERSION)) != FK_OK)
    return Fail("stage the release");
  fk_release_close(release);
  if (fk_set_probation(update, probation) != FK_OK) return Fail("set the probation");
  return HandOver(update, from);
}

static int Main(int argc, char** argv) {
  char self[4096], line[1024];
  int outcome = FK_NONE, recovered = FK_NONE, i;
  OwnPath(self, sizeof self);
  strcpy(directory, self);
  *(strrchr(directory, DELIMITER) + 1) = '\0';
  strcpy(program, self + strlen(directory));
  snprintf(log_path, sizeof log_path, "%sexample.log", directory);

  if (fk_outcome(directory, &outcome, NULL, 0) != FK_OK) return Fail("outcome");
  snprintf(line, sizeof line, "start v%d outcome=%s", EXAMPLE_VERSION, Name(outcome));
  for (i = 1; i < argc && strlen(line) + strlen(argv[i]) + 2 < sizeof line; ++i)
    strcat(strcat(line, " "), argv[i]);  /* with its arguments */
  Log(line);
  if (outcome == FK_IN_PROGRESS) return 0;  /* the finisher at work starts us when it is done */
  if (outcome != FK_NONE && outcome != FK_APPLIED) LogReasons();
  if (outcome == FK_REVERTED || outcome == FK_ROLLED_BACK) {
    char failed[128];
    fk_failed_version(directory, failed, sizeof failed);
    snprintf(line, sizeof line, "version to skip %s", failed);
    Log(line);
  }
  if (outcome == FK_INTERRUPTED) {
    if (fk_recover(directory, program, OwnProcessId(), &recovered) != FK_OK) return Fail("recover");
    if (recovered == FK_INTERRUPTED) return Run();  /* the finisher ends us and starts the result */
    snprintf(line, sizeof line, "recovered outcome=%s", Name(recovered));
    Log(line);
  }
  if (outcome != FK_NONE && outcome != FK_APPLIED && recovered != FK_APPLIED)
    fk_forget(directory); /* taken note of */
  if (argc >= 4 && strcmp(argv[1], "--update") == 0) return Update(argv[2], argv + 3, argc - 3);
  if (argc >= 4 && strcmp(argv[1], "--release") == 0)
    return UpdateFromRelease(argv[2], NULL, (unsigned)atoi(argv[3]));
  if (argc >= 5 && strcmp(argv[1], "--fetch") == 0)
    return UpdateFromRelease(argv[3], argv[2], (unsigned)atoi(argv[4]));
  if (argc >= 2 && strcmp(argv[1], "--confirm") == 0) {
    if (fk_confirm(directory) != FK_OK) return Fail("confirm");
    Log("confirmed");
  }
  if (argc >= 2 && strcmp(argv[1], "--revert") == 0 &&
      fk_revert(directory, program, OwnProcessId()) != FK_OK)
    return Fail("revert");
  return Run();
}

#ifdef _WIN32
int wmain(int argc, wchar_t** wargv) {  /* the arguments as UTF-8 */
  char** argv = (char**)calloc((size_t)argc + 1, sizeof *argv);
  int i;
  for (i = 0; i < argc; ++i) {
    argv[i] = (char*)malloc(4 * wcslen(wargv[i]) + 1);
    WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, argv[i], (int)(4 * wcslen(wargv[i]) + 1), NULL, NULL);
  }
  return Main(argc, argv);
}
#else
int main(int argc, char** argv) { return Main(argc, argv); }
#endif
