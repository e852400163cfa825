#include "tool/encode.h"

#define ZSTD_STATIC_LINKING_ONLY  // the window's bounds; the library is linked statically
#include <zstd.h>

#include <memory>

#include "kit/files.h"

namespace tool {

namespace {

struct ContextCloser {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

void Set(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value) {
  const std::size_t result = ZSTD_CCtx_setParameter(context, parameter, value);
  if (ZSTD_isError(result)) throw kit::Failure(std::string("zstd: ") + ZSTD_getErrorName(result));
}

int WindowLogFor(unsigned long long bytes) {
  int log = ZSTD_WINDOWLOG_MIN;
  while (log < ZSTD_WINDOWLOG_MAX && (1ull << log) < bytes) ++log;
  return log;
}

}  // namespace

std::string Encode(const char* data, std::size_t size, const char* base, std::size_t base_size) {
  std::unique_ptr<ZSTD_CCtx, ContextCloser> context(ZSTD_createCCtx());
  if (!context) throw kit::Failure("zstd: no memory for the compressor");
  // Measured with zstd 1.5.4 in one thread: its optimal parsers (levels 16 and up) reuse
  // little of a base past about 64 MB (a 100 MB file with 1 % changed came out whole),
  // where level 13's finds it all.
  const unsigned long long reach = static_cast<unsigned long long>(base_size) + size;
  Set(context.get(), ZSTD_c_compressionLevel, base_size > 0 && reach > kMostOptimalPatch ? kLargePatchLevel : kLevel);
  // Long-distance matching where the level's own window (8 MiB) does not cover the bytes
  // to match: below that it finds nothing more, and its matches cost a few bytes.
  if (reach > kLevelWindow) Set(context.get(), ZSTD_c_enableLongDistanceMatching, 1);
  Set(context.get(), ZSTD_c_checksumFlag, 0);  // the list's SHA-256 checks the file
  if (base_size > 0) {
    Set(context.get(), ZSTD_c_windowLog, WindowLogFor(reach));
    const std::size_t referenced = ZSTD_CCtx_refPrefix(context.get(), base, base_size);
    if (ZSTD_isError(referenced)) throw kit::Failure(std::string("zstd: ") + ZSTD_getErrorName(referenced));
  }
  std::string out(ZSTD_compressBound(size), '\0');
  const std::size_t made = ZSTD_compress2(context.get(), &out[0], out.size(), data, size);
  if (ZSTD_isError(made)) throw kit::Failure(std::string("zstd: ") + ZSTD_getErrorName(made));
  out.resize(made);
  return out;
}

}  // namespace tool
