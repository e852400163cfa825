// ECDSA P-256 natively: OpenSSL's libcrypto, which reads and writes its own PEM and DER.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "os/os.h"

namespace os {
namespace {

struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Context = std::unique_ptr<EVP_PKEY_CTX, Free>;
using Bio = std::unique_ptr<BIO, Free>;

Bio Reader(const std::string& pem) { return Bio(BIO_new_mem_buf(pem.data(), int(pem.size()))); }

// Only P-256 keys are the release's: any other key, EC or not, signs nothing here.
bool IsP256(EVP_PKEY* key) {
  char group[64] = {0};
  size_t length = 0;
  return key && EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1 &&
         std::strcmp(group, "prime256v1") == 0;
}

std::string Written(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, std::size_t(size)) : std::string();
}

std::string OpenSslError(const char* what) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

}  // namespace

// A private key's file, for the release tool: here, with the signatures.
IoResult WritePrivateFile(const std::string& path, const std::string& data, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return error = ErrorText(errno), IoResult::kOpenFailed;
  bool ok = fchmod(fd, 0600) == 0;  // whatever the umask allowed
  for (std::size_t done = 0; ok && done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    ok = n > 0;
    done += ok ? std::size_t(n) : 0;
  }
  ok = ok && fsync(fd) == 0;
  const int failure = errno;
  if (close(fd) == 0 && ok) return IoResult::kOk;
  unlink(path.c_str());
  return error = ErrorText(failure), IoResult::kTransferFailed;
}

SignatureCheck VerifyP256(const std::string& public_key_pem, const std::string& digest, const std::string& signature) {
  Bio bio = Reader(public_key_pem);
  Key key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!IsP256(key.get()) || digest.size() != 32) return ERR_clear_error(), SignatureCheck::kNotAKey;
  unsigned char rs[64];
  if (!ParseDerSignature(signature, rs)) return SignatureCheck::kNotSigned;  // the one rule of both builds
  Context context(EVP_PKEY_CTX_new(key.get(), nullptr));
  const bool signed_ = context && EVP_PKEY_verify_init(context.get()) == 1 &&
                       EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
                       EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                       signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                                       digest.size()) == 1;
  ERR_clear_error();
  return signed_ ? SignatureCheck::kSigned : SignatureCheck::kNotSigned;
}

bool MakeP256Key(std::string& private_pem, std::string& public_pem, std::string& error) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Bio secret(BIO_new(BIO_s_mem())), open(BIO_new(BIO_s_mem()));
  if (!key || !secret || !open ||
      PEM_write_bio_PrivateKey(secret.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(open.get(), key.get()) != 1) {
    error = OpenSslError("Cannot make a P-256 key");
    return false;
  }
  private_pem = Written(secret.get());
  public_pem = Written(open.get());
  return true;
}

bool SignP256(const std::string& private_pem, const std::string& digest, std::string& signature, std::string& error) {
  Bio bio = Reader(private_pem);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!IsP256(key.get())) {
    error = key ? "Not a P-256 key" : OpenSslError("Not a private key");
    return false;
  }
  Context context(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::size_t size = 0;
  if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(digest.data()),
                    digest.size()) != 1) {
    error = OpenSslError("Cannot sign");
    return false;
  }
  signature.assign(size, '\0');
  if (EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(&signature[0]), &size,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1) {
    error = OpenSslError("Cannot sign");
    return false;
  }
  signature.resize(size);
  return true;
}

}  // namespace os
