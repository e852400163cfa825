// What the release tool serves in place of a file's bytes: the file compressed, and a
// patch from an earlier version, each one zstd frame that names its size.
#pragma once

#include <cstddef>
#include <string>

namespace tool {

constexpr int kLevel = 19;
constexpr unsigned long long kLevelWindow = 8ull << 20;  // level 19's window for a large input
// A patch whose base and file together are larger than this is made at another level.
constexpr unsigned long long kMostOptimalPatch = 64ull << 20;
constexpr int kLargePatchLevel = 13;
// `base` empty: the file compressed at kLevel, with long-distance matching over a window of
// up to 128 MiB (zstd's --long) where the file is larger than the level's window. Else a
// patch: the base is the frame's reference, and the window covers it and the file, so a
// match may reach back to the base's first byte.
// Throws kit::Failure where zstd fails.
std::string Encode(const char* data, std::size_t size, const char* base = nullptr, std::size_t base_size = 0);

}  // namespace tool
