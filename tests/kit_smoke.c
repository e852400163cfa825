/* A smoke test of the kit's DLL, built for 64-bit Windows: one round over its C
   interface in a fresh directory (stage, commit, outcome, recover, forget). */
#include <stdio.h>
#include <string.h>

#include "kit/finisher_kit.h"

#ifdef _WIN32
#include <windows.h>
static void FreshDirectory(char* path, size_t size) {
  char base[MAX_PATH];
  GetTempPathA(MAX_PATH, base);
  snprintf(path, size, "%sfinisher-kit-smoke.%lu", base, GetCurrentProcessId());
  CreateDirectoryA(path, NULL);
}
#else
#include <stdlib.h>
static void FreshDirectory(char* path, size_t size) {
  snprintf(path, size, "/tmp/finisher-kit-smoke.XXXXXX");
  mkdtemp(path);
}
#endif

static int passed = 0, failed = 0;
static void Check(int ok, const char* what) {
  if (ok) ++passed;
  else ++failed, printf("failed: %s (%s)\n", what, fk_last_error());
}

int main(void) {
  char directory[1024], target[1100];
  int outcome = -1;
  fk_update* update;
  FreshDirectory(directory, sizeof directory);
  snprintf(target, sizeof target, "%s%cdata.txt", directory, directory[1] == ':' ? '\\' : '/');
  update = fk_begin(directory);
  Check(update != NULL, "begin");
  Check(fk_stage_memory(update, target, "new", 3) == FK_OK, "stage");
  Check(fk_commit(update) == FK_OK, "commit");
  fk_end(update);
  Check(fk_outcome(directory, &outcome, NULL, 0) == FK_OK && outcome == FK_INTERRUPTED, "outcome before the finisher");
  Check(fk_recover(directory, "app.exe", 1, &outcome) == FK_OK && outcome == FK_ROLLED_BACK, "recover");
  Check(fk_forget(directory) == FK_OK, "forget");
  Check(fk_outcome(directory, &outcome, NULL, 0) == FK_OK && outcome == FK_NONE, "outcome after forget");
  Check(fk_stage_memory(NULL, target, "x", 1) == FK_BAD_ARGUMENT, "a bad argument");
  Check(fk_names_size() == 1, "no names");
  Check(fk_confirm(directory) == FK_OK, "confirm with nothing to confirm");
  Check(fk_revert(directory, "app.exe", 1) == FK_BAD_ARGUMENT, "revert with nothing to revert");
  update = fk_begin(directory);
  Check(update != NULL && fk_stage_removal(update, "data.txt") == FK_BAD_ARGUMENT, "a relative removal");
  fk_end(update);
  printf("kit smoke test (%u-bit): %d passed, %d failed\n", (unsigned)(sizeof(void*) * 8), passed, failed);
  return failed != 0;
}
