// Known answers for the release signature: keys and a signature made by OpenSSL 3
// ("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "openssl dgst
// -sha256 -sign"), to be verified by the system's own ECDSA on each platform; C and C++.
#ifndef RELEASE_VECTORS_H
#define RELEASE_VECTORS_H

static const char kVectorTrustedKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEJPTGzaw+A3nSKCgjMvuPnGRVwQZY\n"
    "zHR+c0C5MNkDtae/ns3ROFid7nGgxDv1186tMDVxT3QsXAqZvg4lURHvjA==\n"
    "-----END PUBLIC KEY-----\n";

static const char kVectorOtherKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEvWKz14B0sPWkvQtpgNFlU1q8UYbG\n"
    "bpBmjJW492llm1ctUjzPX2LN++Py+YvPUMhGBcVAJ9lJmIjWtVH6ql83IQ==\n"
    "-----END PUBLIC KEY-----\n";

// A key of another curve (P-384): no key for a release.
static const char kVectorP384Key[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAELVtTLgHjGVaPF2P9f2AqixZvHFsmqnrX\n"
    "GRa0XFGw/2Ps5pJWHimt/HmckBpBygVzesO9UyRkqCXVbU1bYRJ2NaXS8cJ4GdV7\n"
    "ur57+5SoZRmotYIySaLsQroXOsaevm27\n"
    "-----END PUBLIC KEY-----\n";

// Signed by the trusted key, as it stands (UTF-8).
static const char kVectorList[] =
    "finisher release 1\n"
    "version 2.10.0\n"
    "file 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824 5 hello.txt\n"
    "file 3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d 1 Приложение с пробелом/b.bin\n"
    "remove old.dll\n";

// The DER signature of kList, in hexadecimal.
static const char kVectorSignatureHex[] =
    "3045022100ea5c578511bfb2730985fbd1ae551cba4ed15b0877c3991dacd4d77ae0596e3a02205625bec5525d253197d943826a3ebd499e6384202d1fd1fc4d9d592030e8e6ea";

#endif
