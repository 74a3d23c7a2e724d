// The certificate of the configuration server's TLS side: one PEM file with
// the certificate and its private key, loaded, or created self-signed (RSA
// 2048, SHA-256) when the file does not exist.
#pragma once
#include <string>

#include <Poco/Net/Context.h>

namespace relay {

// The TLS 1.2 suites the server offers: ECDHE key exchange with AES-GCM or
// ChaCha20-Poly1305 only.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// A missing file is created (mode 0600, it holds the private key) when
// create is set, with the subject O=<organisation>, CN=<commonName>. A file
// that exists but cannot be read or does not hold a matching certificate and
// key is never replaced. Null, with a reason in error, when neither works.
Poco::Net::Context::Ptr LoadServerCertificate(const std::string& file, bool create, const std::string& organisation,
                                              const std::string& commonName, std::string* error = nullptr);

}  // namespace relay
