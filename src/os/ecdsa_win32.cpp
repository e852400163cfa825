// ECDSA P-256 on Windows: CNG's bcrypt.dll signs and verifies; crypt32.dll decodes the
// PEM and the key's DER that OpenSSL writes. Both are parts of the system, loaded from
// its directory when first needed.
#include <windows.h>
#include <wincrypt.h>
#include <bcrypt.h>

#include <cstring>
#include <memory>
#include <vector>

#include "os/os.h"
#include "os/win32.h"

namespace os {
namespace {

// The system's calls from the system directory, when the first key is read.
constexpr NTSTATUS kNotFound = NTSTATUS(0xC0000225);
FINISHER_SYSTEM_WRAPPER(L"crypt32.dll", CryptStringToBinaryA, FALSE)
FINISHER_SYSTEM_WRAPPER(L"crypt32.dll", CryptDecodeObjectEx, FALSE)
FINISHER_SYSTEM_WRAPPER(L"bcrypt.dll", BCryptOpenAlgorithmProvider, kNotFound)
FINISHER_SYSTEM_WRAPPER(L"bcrypt.dll", BCryptImportKeyPair, kNotFound)
FINISHER_SYSTEM_WRAPPER(L"bcrypt.dll", BCryptDestroyKey, kNotFound)
FINISHER_SYSTEM_WRAPPER(L"bcrypt.dll", BCryptVerifySignature, kNotFound)
FINISHER_SYSTEM_WRAPPER(L"bcrypt.dll", BCryptGenerateKeyPair, kNotFound)
FINISHER_SYSTEM_WRAPPER(L"bcrypt.dll", BCryptFinalizeKeyPair, kNotFound)
FINISHER_SYSTEM_WRAPPER(L"bcrypt.dll", BCryptExportKey, kNotFound)
FINISHER_SYSTEM_WRAPPER(L"bcrypt.dll", BCryptSignHash, kNotFound)

using Bytes = std::vector<unsigned char>;

// The DER inside a PEM block, by the system's base64 decoder.
Bytes FromPem(const std::string& pem) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr))
    return Bytes();
  Bytes der(size);
  if (!CryptStringToBinaryA(pem.data(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                            nullptr))
    return Bytes();
  der.resize(size);
  return der;
}

// What CryptDecodeObjectEx allocated.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
template <typename T>
using Decoded = std::unique_ptr<T, LocalFreer>;

template <typename T>
Decoded<T> Decode(LPCSTR type, const unsigned char* data, std::size_t size) {
  void* decoded = nullptr;
  DWORD length = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, type, data, DWORD(size), CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded,
                           &length))
    return Decoded<T>();
  return Decoded<T>(static_cast<T*>(decoded));
}

BCRYPT_ALG_HANDLE Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0)) ? handle
                                                                                                       : nullptr;
  }();
  return provider;
}

struct KeyCloser {
  void operator()(void* key) const { BCryptDestroyKey(key); }
};
using Key = std::unique_ptr<void, KeyCloser>;

// A key from a blob: the header, X and Y, and for a private key d, each 32 bytes big-endian.
Key ImportKey(const wchar_t* type, ULONG magic, const unsigned char* point, const unsigned char* d = nullptr) {
  Bytes blob(sizeof(BCRYPT_ECCKEY_BLOB) + (d ? 96 : 64));
  BCRYPT_ECCKEY_BLOB header = {magic, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, point, 64);
  if (d) std::memcpy(blob.data() + sizeof header + 64, d, 32);
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!Provider() || !BCRYPT_SUCCESS(BCryptImportKeyPair(Provider(), nullptr, type, &key, blob.data(),
                                                          ULONG(blob.size()), 0)))
    return Key();
  return Key(key);
}

// The P-256 public key of a SubjectPublicKeyInfo, decoded by the system.
Key PublicKey(const std::string& pem) {
  const Bytes der = FromPem(pem);
  if (der.empty()) return Key();
  auto info = Decode<CERT_PUBLIC_KEY_INFO>(X509_PUBLIC_KEY_INFO, der.data(), der.size());
  if (!info || std::strcmp(info->Algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) != 0) return Key();
  const CRYPT_OBJID_BLOB& parameters = info->Algorithm.Parameters;
  auto curve = Decode<LPSTR>(X509_OBJECT_IDENTIFIER, parameters.pbData, parameters.cbData);
  const CRYPT_BIT_BLOB& point = info->PublicKey;
  if (!curve || std::strcmp(*curve, szOID_ECC_CURVE_P256) != 0 || point.cbData != 65 || point.pbData[0] != 4)
    return Key();
  return ImportKey(BCRYPT_ECCPUBLIC_BLOB, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, point.pbData + 1);
}

// DER of what the tool writes, where the system has no encoder everywhere (Wine has
// none for these): a length, an element, an unsigned integer.
void AddLength(std::string& der, std::size_t length) {
  if (length >= 0x80) der += char(0x81);  // all of ours are under 256 bytes
  der += char(length);
}
std::string Element(char tag, const std::string& content) {
  std::string der(1, tag);
  AddLength(der, content.size());
  return der + content;
}
std::string Integer(const unsigned char* big_endian, std::size_t size) {
  while (size > 1 && big_endian[0] == 0) ++big_endian, --size;
  std::string content = (big_endian[0] & 0x80) ? std::string(1, '\0') : std::string();
  return Element(0x02, content + std::string(reinterpret_cast<const char*>(big_endian), size));
}

const std::string kP256Curve = Element(0x06, std::string("\x2a\x86\x48\xce\x3d\x03\x01\x07", 8));
const std::string kEcAlgorithm = Element(0x30, Element(0x06, "\x2a\x86\x48\xce\x3d\x02\x01") + kP256Curve);

std::string Point(const unsigned char* xy) {
  return Element(0x03, std::string("\0\x04", 2) + std::string(reinterpret_cast<const char*>(xy), 64));
}

std::string Pem(const char* label, const std::string& der) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  for (std::size_t at = 0; at < der.size(); at += 3) {
    unsigned value = (unsigned char)der[at] << 16;
    if (at + 1 < der.size()) value |= (unsigned char)der[at + 1] << 8;
    if (at + 2 < der.size()) value |= (unsigned char)der[at + 2];
    base64 += kDigits[value >> 18], base64 += kDigits[(value >> 12) & 63];
    base64 += at + 1 < der.size() ? kDigits[(value >> 6) & 63] : '=';
    base64 += at + 2 < der.size() ? kDigits[value & 63] : '=';
  }
  std::string pem = std::string("-----BEGIN ") + label + "-----\n";
  for (std::size_t at = 0; at < base64.size(); at += 64) pem += base64.substr(at, 64) + "\n";
  return pem + "-----END " + label + "-----\n";
}

// One element of DER at `at`: its tag, and its content's place. False past the end or
// for a length the tool never reads (the keys it reads are short).
struct Tlv {
  unsigned char tag = 0;
  std::size_t begin = 0, end = 0;
};
bool Next(const Bytes& der, std::size_t& at, std::size_t limit, Tlv& e) {
  if (at + 2 > limit) return false;
  e.tag = der[at];
  std::size_t length = der[at + 1], header = 2;
  if (length == 0x81 && at + 3 <= limit) length = der[at + 2], header = 3;
  else if (length == 0x82 && at + 4 <= limit) length = (der[at + 2] << 8) | der[at + 3], header = 4;
  else if (length >= 0x80) return false;
  e.begin = at + header, e.end = e.begin + length;
  if (e.end > limit) return false;
  at = e.end;
  return true;
}

// The private scalar and public point of a P-256 key as OpenSSL writes it: PKCS#8
// ("PRIVATE KEY") around SEC1's ECPrivateKey ("EC PRIVATE KEY"), or SEC1 alone. The
// public point must be there; OpenSSL always writes it.
bool ReadPrivateKey(const Bytes& der, unsigned char* d, unsigned char* xy) {
  std::size_t at = 0;
  Tlv outer, e;
  if (!Next(der, at, der.size(), outer) || outer.tag != 0x30) return false;
  at = outer.begin;
  if (!Next(der, at, outer.end, e) || e.tag != 0x02) return false;
  std::size_t key_end = outer.end;
  if (e.end - e.begin == 1 && der[e.begin] == 0) {  // PKCS#8: the algorithm, then SEC1 in an octet string
    Tlv algorithm, octets;
    if (!Next(der, at, outer.end, algorithm) || !Next(der, at, outer.end, octets) || octets.tag != 0x04) return false;
    if (Element(0x30, std::string(der.begin() + algorithm.begin, der.begin() + algorithm.end)) != kEcAlgorithm)
      return false;
    at = octets.begin;
    if (!Next(der, at, octets.end, outer) || outer.tag != 0x30) return false;
    at = outer.begin, key_end = outer.end;
    if (!Next(der, at, key_end, e) || e.tag != 0x02) return false;
  }
  if (e.end - e.begin != 1 || der[e.begin] != 1) return false;  // ECPrivateKey version 1
  bool scalar = false, point = false;
  while (Next(der, at, key_end, e)) {
    if (e.tag == 0x04 && e.end - e.begin == 32) std::memcpy(d, &der[e.begin], 32), scalar = true;
    if (e.tag == 0xa0) {  // the curve
      const std::string curve(der.begin() + e.begin, der.begin() + e.end);
      if (curve != kP256Curve) return false;
    }
    if (e.tag == 0xa1) {
      std::size_t inner = e.begin;
      Tlv bits;
      if (!Next(der, inner, e.end, bits) || bits.tag != 0x03 || bits.end - bits.begin != 66 || der[bits.begin] != 0 ||
          der[bits.begin + 1] != 4)
        return false;
      std::memcpy(xy, &der[bits.begin + 2], 64), point = true;
    }
  }
  return scalar && point;
}

std::string SystemError(const char* what, NTSTATUS status) {
  char number[16];
  wsprintfA(number, "%08lX", static_cast<unsigned long>(status));
  return std::string(what) + " (NTSTATUS 0x" + number + ")";
}

}  // namespace

// A private key's file, for the release tool: here, with the signatures, so that only the
// programs that sign link the system's security calls.
std::string PrivateFileDescriptor() {
  HANDLE token = nullptr;
  union {
    TOKEN_USER user;
    char room[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } owner;
  DWORD size = 0;
  union {
    ACL acl;
    char room[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
  } dacl;
  SECURITY_DESCRIPTOR absolute;
  const bool described = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                         GetTokenInformation(token, TokenUser, &owner, sizeof owner, &size) &&
                         InitializeAcl(&dacl.acl, sizeof dacl, ACL_REVISION) &&
                         AddAccessAllowedAce(&dacl.acl, ACL_REVISION, FILE_ALL_ACCESS, owner.user.User.Sid) &&
                         InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) &&
                         SetSecurityDescriptorDacl(&absolute, TRUE, &dacl.acl, FALSE) &&
                         SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  if (token) CloseHandle(token);
  DWORD length = 0;
  if (!described) return std::string();
  MakeSelfRelativeSD(&absolute, nullptr, &length);
  std::string relative(length, '\0');
  if (!length || !MakeSelfRelativeSD(&absolute, &relative[0], &length)) return std::string();
  return relative;
}

IoResult WritePrivateFile(const std::string& path, const std::string& data, std::string& error) {
  std::string descriptor = PrivateFileDescriptor();
  if (descriptor.empty()) return error = ErrorText(GetLastError()), IoResult::kOpenFailed;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor[0], FALSE};
  const std::wstring name = win32::PathArgument(path);
  const HANDLE file =
      CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return error = ErrorText(GetLastError()), IoResult::kOpenFailed;
  DWORD written = 0;
  const bool ok = WriteFile(file, data.data(), DWORD(data.size()), &written, nullptr) && written == data.size() &&
                  FlushFileBuffers(file);
  const DWORD failure = GetLastError();
  CloseHandle(file);
  if (ok) return IoResult::kOk;
  DeleteFileW(name.c_str());
  return error = ErrorText(failure), IoResult::kTransferFailed;
}

SignatureCheck VerifyP256(const std::string& public_key_pem, const std::string& digest, const std::string& signature) {
  Key key = PublicKey(public_key_pem);
  if (!key || digest.size() != 32) return SignatureCheck::kNotAKey;
  unsigned char rs[64];
  if (!ParseDerSignature(signature, rs)) return SignatureCheck::kNotSigned;
  Bytes hash(digest.begin(), digest.end());
  return BCRYPT_SUCCESS(BCryptVerifySignature(key.get(), nullptr, hash.data(), 32, rs, 64, 0))
             ? SignatureCheck::kSigned
             : SignatureCheck::kNotSigned;
}

bool MakeP256Key(std::string& private_pem, std::string& public_pem, std::string& error) {
  BCRYPT_KEY_HANDLE handle = nullptr;
  NTSTATUS status = Provider() ? BCryptGenerateKeyPair(Provider(), &handle, 256, 0) : NTSTATUS(0xC0000225);
  Key key(BCRYPT_SUCCESS(status) ? handle : nullptr);
  if (key) status = BCryptFinalizeKeyPair(key.get(), 0);
  unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 96];
  ULONG size = 0;
  if (BCRYPT_SUCCESS(status)) status = BCryptExportKey(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, blob, sizeof blob, &size, 0);
  if (!BCRYPT_SUCCESS(status) || size != sizeof blob) {
    error = SystemError("Cannot make a P-256 key", status);
    return false;
  }
  const unsigned char* xy = blob + sizeof(BCRYPT_ECCKEY_BLOB);
  const std::string sec1 = Element(0x30, Element(0x02, "\x01") +
                                  Element(0x04, std::string(reinterpret_cast<const char*>(xy + 64), 32)) +
                                  Element(char(0xa1), Point(xy)));
  private_pem = Pem("PRIVATE KEY", Element(0x30, Element(0x02, std::string(1, '\0')) + kEcAlgorithm +
                                                     Element(0x04, sec1)));
  public_pem = Pem("PUBLIC KEY", Element(0x30, kEcAlgorithm + Point(xy)));
  SecureZeroMemory(blob, sizeof blob);
  return true;
}

bool SignP256(const std::string& private_pem, const std::string& digest, std::string& signature, std::string& error) {
  Bytes der = FromPem(private_pem);
  unsigned char d[32], xy[64];
  const bool read = ReadPrivateKey(der, d, xy);
  SecureZeroMemory(der.data(), der.size());
  if (!read || digest.size() != 32) {
    error = "Not a P-256 private key with its public key, as OpenSSL writes it";
    return false;
  }
  Key key = ImportKey(BCRYPT_ECCPRIVATE_BLOB, BCRYPT_ECDSA_PRIVATE_P256_MAGIC, xy, d);
  SecureZeroMemory(d, sizeof d);
  Bytes hash(digest.begin(), digest.end());
  unsigned char rs[64];
  ULONG size = 0;
  const NTSTATUS status = key ? BCryptSignHash(key.get(), nullptr, hash.data(), 32, rs, 64, &size, 0)
                              : NTSTATUS(0xC000000D);
  if (!BCRYPT_SUCCESS(status) || size != 64) {
    error = SystemError("Cannot sign", status);
    return false;
  }
  signature = Element(0x30, Integer(rs, 32) + Integer(rs + 32, 32));
  return true;
}

}  // namespace os
