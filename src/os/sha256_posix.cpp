// SHA-256 natively: OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "os/os.h"

namespace os {

Sha256::Sha256() : state_(EVP_MD_CTX_new()) {
  if (state_ && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(state_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_));
    state_ = nullptr;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_)); }

void Sha256::Add(const char* data, std::size_t size) {
  if (state_ && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), data, size) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_));
    state_ = nullptr;
  }
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (!state_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), digest, &size) != 1) return std::string();
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += kDigits[digest[i] >> 4], hex += kDigits[digest[i] & 15];
  return hex;
}

}  // namespace os
