// The C calls that fetch a release, beside kit.cpp's: the finisher links the kit's other
// objects for its elevated run, and carries no network code.
#include "kit/finisher_kit.h"

#include "kit/fetch.h"
#include "kit/update.h"

using namespace kit;

extern "C" {

fk_release* fk_release_fetch(const char* url, const char* trusted_keys) {
  fk_release* fetched = nullptr;
  CallGuarded([&] {
    if (!url || !*url || !trusted_keys || !*trusted_keys)
      throw CodedFailure(FK_BAD_ARGUMENT, "Missing or empty argument: url or trusted keys");
    if (!IsFolderAddress(url))
      throw CodedFailure(FK_BAD_ARGUMENT,
                         "Not the address of a folder (http:// or https://, ending in '/'): \"" + std::string(url) + "\"");
    fetched = FetchRelease(url, trusted_keys);
    return FK_OK;
  });
  return fetched;
}

int fk_release_download(const fk_release* release, const char* directory, const char* downloads, fk_progress progress,
                        void* context) {
  return CallGuarded([&] {
    if (!release || !directory || !*directory || !downloads || !*downloads)
      throw CodedFailure(FK_BAD_ARGUMENT, "Missing or empty argument: release, directory or downloads");
    RequireDirectory(directory);
    DownloadRelease(*release, directory, downloads, [&](unsigned long long done, unsigned long long total) {
      return !progress || progress(context, done, total) == 0;
    });
    return FK_OK;
  });
}

int fk_release_download_size(const fk_release* release, const char* directory, uint64_t* bytes) {
  if (bytes) *bytes = 0;
  return CallGuarded([&] {
    if (!release || !directory || !*directory || !bytes)
      throw CodedFailure(FK_BAD_ARGUMENT, "Missing or empty argument: release, directory or bytes");
    RequireDirectory(directory);
    *bytes = DownloadSize(*release, directory);
    return FK_OK;
  });
}

}  // extern "C"
