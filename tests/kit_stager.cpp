// A second instance of an application that stages an update one step at a time:
//   kit_stager DIRECTORY CONTROL
// Before each step (begin, stage, commit, end) it waits for a file "<step>.go" in the
// directory CONTROL, and after it writes "<step>.done" there with the step's code.
#include <cstdio>
#include <string>

#include "kit/finisher_kit.h"

#ifdef _WIN32
#include <windows.h>
static void Nap() { Sleep(10); }
static const char* const kSeparator = "\\";
#else
#include <unistd.h>
static void Nap() { usleep(10000); }
static const char* const kSeparator = "/";
#endif

static std::string control;

static bool Exists(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file) std::fclose(file);
  return file != nullptr;
}

static void Await(const char* step) {
  for (int waited = 0; waited < 120000 && !Exists(control + kSeparator + step + ".go"); waited += 10) Nap();
}

static void Done(const char* step, int code) {
  const std::string path = control + kSeparator + step + ".done";
  FILE* file = std::fopen((path + ".new").c_str(), "wb");
  if (!file) return;
  std::fprintf(file, "%d", code);
  std::fclose(file);
  std::rename((path + ".new").c_str(), path.c_str());
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string directory = argv[1];
  control = argv[2];
  Await("begin");
  fk_update* update = fk_begin(directory.c_str());
  Done("begin", update ? FK_OK : fk_last_code());
  if (!update) return 1;
  Await("stage");
  Done("stage", fk_stage_memory(update, (directory + kSeparator + "x.txt").c_str(), "their x", 7));
  Await("commit");
  Done("commit", fk_commit(update));
  Await("end");
  fk_end(update);
  Done("end", FK_OK);
  return 0;
}
