/* The least an application does with the kit. At every start, before it loads anything
   an update may change: the outcome of the last update. To update: stage, place the
   finisher, commit, start it, and go on running (here: exit) until it is done.
     minimal DIR                        at a start: prints the outcome
     minimal DIR FINISHER TARGET SOURCE an update of TARGET from SOURCE */
#include <stdio.h>
#include "finisher_kit.h"
#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

static int Check(int code, const char* call) {
  if (code != FK_OK) fprintf(stderr, "%s: %d %s\n", call, code, fk_last_error());
  return code;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) return fprintf(stderr, "minimal DIR [FINISHER TARGET SOURCE]\n"), 2;
  const char* dir = argv[1];
  int outcome = FK_NONE;
  if (Check(fk_outcome(dir, &outcome, NULL, 0), "fk_outcome")) return 1;
  printf("outcome %d\n", outcome);
  if (outcome == FK_IN_PROGRESS) return 0; /* a finisher is at work: it starts us again */
  if (outcome == FK_INTERRUPTED) Check(fk_recover(dir, argv[0], (uint32_t)getpid(), &outcome), "fk_recover");
  if (outcome == FK_APPLIED) Check(fk_confirm(dir), "fk_confirm"); /* once this build works */
  else if (outcome != FK_NONE && outcome != FK_INTERRUPTED) Check(fk_forget(dir), "fk_forget");
  if (argc == 2) return 0;

  fk_update* update = fk_begin(dir);
  if (!update) return Check(fk_last_code(), "fk_begin");
  int code = Check(fk_stage_file(update, argv[3], argv[4]), "fk_stage_file");
  if (!code) code = Check(fk_set_restart_arguments(update, (const char* const*)&argv[1], 1), "fk_set_restart_arguments");
  if (!code) code = Check(fk_place_finisher(update, argv[2]), "fk_place_finisher");
  if (!code) code = Check(fk_commit(update), "fk_commit");
  /* Save the user's work first: the finisher may end this process before the call returns. */
  if (!code) code = Check(fk_start_finisher(update, argv[0], (uint32_t)getpid()), "fk_start_finisher");
  fk_end(update); /* gives up an update that was not committed */
  return code;
}
