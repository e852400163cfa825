// What the release tool serves in place of a file's bytes: the file compressed, and a
// patch from an earlier version, each one zstd frame that names its size.
#pragma once

#include <cstddef>
#include <string>

namespace tool {

constexpr int kLevel = 19;
// `base` empty: the file compressed (long-distance matching over a window of up to 128
// MiB, as zstd's --long). Else a patch: the base is the frame's reference, and the
// window covers it and the file, so a match may reach back to the base's first byte.
// Throws kit::Failure where zstd fails.
std::string Encode(const char* data, std::size_t size, const char* base = nullptr, std::size_t base_size = 0);

}  // namespace tool
