// The decoding of a compressed file or a patch: the served bytes, the base and the
// output are mapped, and zstd decodes in one pass from one into the other, so the heap
// holds its context alone, whatever the file's size.
#include "kit/patches.h"

#include <zstd.h>

#include <memory>

#include "os/os.h"

namespace kit {

namespace {

// The views of one decoding, unmapped whatever way it ends.
struct Views {
  os::MappedFile encoded, base, output;
  ~Views() {
    os::UnmapFile(encoded);
    os::UnmapFile(base);
    os::UnmapFile(output);
  }
};

struct ContextCloser {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Why the frame cannot make a file of `size` bytes; empty where it can.
std::string FrameRefusal(const os::MappedFile& encoded, unsigned long long size) {
  const unsigned long long says = ZSTD_getFrameContentSize(encoded.data, std::size_t(encoded.size));
  if (says == ZSTD_CONTENTSIZE_ERROR) return "not a zstd frame";
  if (says == ZSTD_CONTENTSIZE_UNKNOWN) return "a frame that does not say its size";
  if (says != size)
    return "a frame of " + std::to_string(says) + " bytes where the list says " + std::to_string(size);
  const std::size_t frame = ZSTD_findFrameCompressedSize(encoded.data, std::size_t(encoded.size));
  if (ZSTD_isError(frame)) return ZSTD_getErrorName(frame);
  if (frame != encoded.size) return "bytes after its frame";
  return std::string();
}

}  // namespace

std::string DecodeFile(const std::string& encoded_path, const std::string& base_path, const std::string& output_path,
                       unsigned long long size, std::string& why) {
  Views views;
  std::string error;
  if (size == 0 || size > kMostDecodedBytes) return why = "no file of " + std::to_string(size) + " bytes is decoded", "";
  if (!os::MapFileForReading(encoded_path, views.encoded, error))
    return why = "cannot map \"" + encoded_path + "\": " + error, "";
  if (!base_path.empty() && !os::MapFileForReading(base_path, views.base, error))
    return why = "cannot map the base \"" + base_path + "\": " + error, "";
  if (views.base.size > kMostDecodedBytes) return why = "the base is too large to map", "";
  why = FrameRefusal(views.encoded, size);
  if (!why.empty()) return "";
  std::unique_ptr<ZSTD_DCtx, ContextCloser> context(ZSTD_createDCtx());
  if (!context) return why = "no memory for the decoder", "";
  // A patch's frame reaches back over the whole base, whatever window it names.
  ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, sizeof(void*) == 4 ? 30 : 31);
  if (views.base.size > 0) {
    const std::size_t referenced = ZSTD_DCtx_refPrefix(context.get(), views.base.data, std::size_t(views.base.size));
    if (ZSTD_isError(referenced)) return why = ZSTD_getErrorName(referenced), "";
  }
  if (!os::MapNewFile(output_path, size, views.output, error))
    return why = "cannot make \"" + output_path + "\": " + error, "";
  // The output's view is exactly the listed size: the decoder has no room for more.
  const std::size_t made = ZSTD_decompressDCtx(context.get(), views.output.data, std::size_t(size), views.encoded.data,
                                               std::size_t(views.encoded.size));
  if (ZSTD_isError(made) || made != size) {
    why = ZSTD_isError(made) ? ZSTD_getErrorName(made) : "fewer bytes than the frame says";
    os::UnmapFile(views.output);
    os::RemoveFile(output_path);
    return "";
  }
  os::Sha256 hash;
  hash.Add(views.output.data, std::size_t(size));
  return hash.HexDigest();
}

}  // namespace kit
