// Files made from the bytes served in their place: a compressed file (one zstd frame)
// and a patch (one zstd frame made with an earlier version of the file as its
// reference, zstd's "patch from").
#pragma once

#include <string>

namespace kit {

// The largest file that a patch or a compressed file makes, and the largest base a
// patch starts from: the base, the served bytes and the output are all mapped in this
// process's address space. A larger file comes whole.
constexpr unsigned long long kMostDecodedBytes = sizeof(void*) == 4 ? 512ull << 20 : 2048ull << 20;

// Decodes the frame that `encoded` holds into `output` (created or emptied), which must
// come out exactly `size` bytes: a frame that says another size, one that says none, or
// bytes after it are refused before a byte is written, and the decoder can write no
// byte past `size`. `base`: a patch's reference; empty for a compressed file. The
// SHA-256 of what was written; empty with `why` where it was refused (`output` is then
// removed).
std::string DecodeFile(const std::string& encoded, const std::string& base, const std::string& output,
                       unsigned long long size, std::string& why);

}  // namespace kit
