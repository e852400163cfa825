// SHA-256 on Windows: CNG's bcrypt.dll, a part of the system.
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "os/os.h"
#include "os/win32.h"

namespace os {
namespace {

// CNG's calls from the system directory, when the first hash is made.
constexpr NTSTATUS kNotFound = NTSTATUS(0xC0000225);
FINISHER_SYSTEM_WRAPPER(L"bcrypt.dll", BCryptOpenAlgorithmProvider, kNotFound)
FINISHER_SYSTEM_WRAPPER(L"bcrypt.dll", BCryptGetProperty, kNotFound)
FINISHER_SYSTEM_WRAPPER(L"bcrypt.dll", BCryptCreateHash, kNotFound)
FINISHER_SYSTEM_WRAPPER(L"bcrypt.dll", BCryptHashData, kNotFound)
FINISHER_SYSTEM_WRAPPER(L"bcrypt.dll", BCryptFinishHash, kNotFound)
FINISHER_SYSTEM_WRAPPER(L"bcrypt.dll", BCryptDestroyHash, kNotFound)

// The algorithm's provider, opened once: opening it is the costly part.
BCRYPT_ALG_HANDLE Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ? handle : nullptr;
  }();
  return provider;
}

struct State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;  // the hash's working memory, owned here
};

}  // namespace

Sha256::Sha256() : state_(nullptr) {
  const BCRYPT_ALG_HANDLE provider = Provider();
  DWORD length = 0, got = 0;
  if (!provider || !BCRYPT_SUCCESS(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                                      sizeof length, &got, 0)))
    return;
  State* state = new State;
  state->object.resize(length);
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &state->hash, state->object.data(), length, nullptr, 0, 0))) {
    delete state;
    return;
  }
  state_ = state;
}

Sha256::~Sha256() {
  State* state = static_cast<State*>(state_);
  if (state) BCryptDestroyHash(state->hash);
  delete state;
}

void Sha256::Add(const char* data, std::size_t size) {
  State* state = static_cast<State*>(state_);
  while (state && size > 0) {
    const ULONG chunk = size > 0x40000000 ? 0x40000000 : ULONG(size);
    if (!BCRYPT_SUCCESS(BCryptHashData(state->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), chunk, 0))) {
      BCryptDestroyHash(state->hash);
      delete state;
      state_ = state = nullptr;
      return;
    }
    data += chunk, size -= chunk;
  }
}

std::string Sha256::HexDigest() {
  State* state = static_cast<State*>(state_);
  UCHAR digest[32];
  if (!state || !BCRYPT_SUCCESS(BCryptFinishHash(state->hash, digest, sizeof digest, 0))) return std::string();
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (UCHAR byte : digest) hex += kDigits[byte >> 4], hex += kDigits[byte & 15];
  return hex;
}

}  // namespace os
