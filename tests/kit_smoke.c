/* A smoke test of the kit's DLL, built for 64-bit Windows: one round over its C
   interface in a fresh directory (stage, commit, outcome, recover, forget), and a release
   list that OpenSSL signed checked by the system's ECDSA. */
#include <stdio.h>
#include <string.h>

#include "kit/finisher_kit.h"
#include "release_vectors.h"

#ifdef _WIN32
#include <windows.h>
/* The name joins the temporary path and the process id with no separator between, because
   GetTempPathA returns a path that ends in a backslash. */
static void FreshDirectory(char* path, size_t size) {
  char base[MAX_PATH];
  GetTempPathA(MAX_PATH, base);
  snprintf(path, size, "%sfinisher-kit-smoke.%lu", base, GetCurrentProcessId());
  CreateDirectoryA(path, NULL);
}
#else
#include <stdlib.h>
/* mkdtemp overwrites the six X's in place, so path must be a writable array and holds the final
   name afterwards. */
static void FreshDirectory(char* path, size_t size) {
  snprintf(path, size, "/tmp/finisher-kit-smoke.XXXXXX");
  mkdtemp(path);
}
#endif

static void WriteAs(const char* path, const char* data, size_t size) {
  FILE* f = fopen(path, "wb");
  if (f) fwrite(data, 1, size, f), fclose(f);
}

static int passed = 0, failed = 0;
/* The arguments are evaluated before the call, so fk_last_error() describes the kit call just
   tested. A failure is counted and the run goes on. */
static void Check(int ok, const char* what) {
  if (ok) ++passed;
  else ++failed, printf("failed: %s (%s)\n", what, fk_last_error());
}

int main(void) {
  char directory[1024], target[1100];
  int outcome = -1;
  fk_update* update;
  FreshDirectory(directory, sizeof directory);
  /* A colon in second place, as in "C:\Temp", marks a Windows drive and selects the backslash. The
     target must be absolute, since the kit refuses relative ones. */
  snprintf(target, sizeof target, "%s%cdata.txt", directory, directory[1] == ':' ? '\\' : '/');
  update = fk_begin(directory);
  Check(update != NULL, "begin");
  Check(fk_stage_memory(update, target, "new", 3) == FK_OK, "stage");
  Check(fk_commit(update) == FK_OK, "commit");
  fk_end(update);
  Check(fk_outcome(directory, &outcome, NULL, 0) == FK_OK && outcome == FK_INTERRUPTED, "outcome before the finisher");
  /* No finisher was started, so the new text never left its staged copy and recovery can only end
     all old. */
  Check(fk_recover(directory, "app.exe", 1, &outcome) == FK_OK && outcome == FK_ROLLED_BACK, "recover");
  Check(fk_forget(directory) == FK_OK, "forget");
  Check(fk_outcome(directory, &outcome, NULL, 0) == FK_OK && outcome == FK_NONE, "outcome after forget");
  Check(fk_stage_memory(NULL, target, "x", 1) == FK_BAD_ARGUMENT, "a bad argument");
  /* An empty list still needs one byte for its NUL. */
  Check(fk_names_size() == 1, "no names");
  Check(fk_confirm(directory) == FK_OK, "confirm with nothing to confirm");
  Check(fk_revert(directory, "app.exe", 1) == FK_BAD_ARGUMENT, "revert with nothing to revert");
  update = fk_begin(directory);
  Check(update != NULL && fk_stage_removal(update, "data.txt") == FK_BAD_ARGUMENT, "a relative removal");
  fk_end(update);
  {
    char list[1100], signature[1100], keys[1100], version[16], der[128];
    /* Two hex digits make one byte, so 142 digits would give 71; der has room for 256 digits. */
    size_t i, size = strlen(kVectorSignatureHex) / 2;
    fk_release* release;
    for (i = 0; i < size; ++i) {
      unsigned byte = 0;
      sscanf(kVectorSignatureHex + 2 * i, "%2x", &byte);
      der[i] = (char)byte;
    }
    /* The suffix extends the directory's own name, so these three files lie beside the directory,
       not in it. */
    snprintf(list, sizeof list, "%s.list", directory);
    snprintf(signature, sizeof signature, "%s.sig", directory);
    snprintf(keys, sizeof keys, "%s.pem", directory);
    WriteAs(list, kVectorList, strlen(kVectorList));
    WriteAs(signature, der, size);
    WriteAs(keys, kVectorTrustedKey, strlen(kVectorTrustedKey));
    release = fk_release_open(list, signature, keys);
    Check(release != NULL && fk_release_version(release, version, sizeof version) == FK_OK &&
          strcmp(version, "2.10.0") == 0, "a release that OpenSSL signed");
    fk_release_close(release);
    /* Flips the lowest bit of the middle byte, der[35] for 71 bytes. The list and key stay
       unchanged, so only the signature can cause the refusal. */
    der[size / 2] ^= 1;
    WriteAs(signature, der, size);
    Check(fk_release_open(list, signature, keys) == NULL && fk_last_code() == FK_BAD_SIGNATURE, "a flipped bit");
    remove(list), remove(signature), remove(keys);
  }
  printf("kit smoke test (%u-bit): %d passed, %d failed\n", (unsigned)(sizeof(void*) * 8), passed, failed);
  return failed != 0;
}
