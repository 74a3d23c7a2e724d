/*
 * Supplies the TLS context for the relay's web listener from one PEM file that holds a private key
 * and its certificate. LoadServerCertificate checks whether the file exists; when it does not and
 * create is set, it makes a 2048-bit RSA key and a self-signed certificate, valid for ten years,
 * and writes them to that file first. It then reads the pair back, checks that they match, and
 * loads them into a Poco server context that accepts TLS 1.2 or later and does not verify clients.
 * Each failure returns false or nullptr and puts a message naming the file in the optional error
 * string. OpenSSL objects are held in unique_ptrs with matching free functions, so early returns
 * release them.
 */
#include "relay/web/Certificate.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace relay {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

std::string OpenSslError() {
  // Takes the oldest queued OpenSSL error, then empties the queue so that stale errors do not
  // surface in a later message.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

bool ReadPem(const std::string& file, X509Ptr& cert, PKeyPtr& key, std::string* error) {
  {
    // The certificate and the key are each read from a fresh BIO, because a PEM read skips blocks
    // of other kinds; reading from the start again finds the key whether it comes before or after
    // the certificate.
    BioPtr bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) {
      SetError(error, file + ": " + OpenSslError());
      return false;
    }
    cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }
  {
    BioPtr bio(BIO_new_file(file.c_str(), "r"));
    // The empty passphrase means a key encrypted with a real passphrase fails to load and is
    // reported as no private key.
    if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  }
  if (!cert || !key) {
    SetError(error, file + (cert ? ": no private key" : ": no certificate"));
    ERR_clear_error();
    return false;
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    SetError(error, file + ": the private key does not match the certificate");
    ERR_clear_error();
    return false;
  }
  return true;
}

bool AddName(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                    -1, -1, 0) == 1;
}

bool CreatePem(const std::string& file, const std::string& organisation, const std::string& commonName,
               std::string* error) {
  // Every step is chained through ok, so the first failure stops the rest and the message comes
  // from the OpenSSL error queue.
  PKeyPtr key(EVP_RSA_gen(2048));
  X509Ptr cert(X509_new());
  unsigned char serial[8];
  bool ok = key && cert && RAND_bytes(serial, sizeof serial) == 1;
  if (ok) {
    serial[0] &= 0x7F;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
  }
  X509_NAME* name = ok ? X509_get_subject_name(cert.get()) : nullptr;
  // Version value 2 means X.509 v3; 3650 days is 315360000 seconds; the issuer is the subject
  // itself, so the certificate is self-signed.
  ok = ok && X509_set_version(cert.get(), 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600) &&
       X509_set_pubkey(cert.get(), key.get()) == 1 && AddName(name, "O", organisation) &&
       AddName(name, "CN", commonName) && X509_set_issuer_name(cert.get(), name) == 1 &&
       X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) {
    SetError(error, "cannot make a certificate: " + OpenSslError());
    return false;
  }

  // Written to a private temp file and linked to its name, so a half-written
  // file is never seen and an existing one never replaced.
  std::string tmp = file + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    SetError(error, file + ": " + std::strerror(errno));
    return false;
  }
  // The file holds an unencrypted private key, so it is made readable by its owner only before
  // anything is written to it.
  fchmod(fd, 0600);
  FILE* f = fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    unlink(tmp.c_str());
    SetError(error, file + ": " + std::strerror(errno));
    return false;
  }
  ok = PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
       PEM_write_X509(f, cert.get()) == 1 && fflush(f) == 0 && fsync(fileno(f)) == 0;
  // fclose runs even when a write failed, so the descriptor is always released.
  ok = (fclose(f) == 0) && ok;
  // link fails when the name already exists, so a file created in the meantime is reported as an
  // error rather than overwritten.
  if (ok && link(tmp.c_str(), file.c_str()) != 0) {
    SetError(error, file + ": " + std::strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  // The temporary name is removed in every case, leaving only the linked name when the write
  // succeeded.
  unlink(tmp.c_str());
  if (!ok) SetError(error, file + ": cannot write the certificate");
  return ok;
}

}  // namespace

Poco::Net::Context::Ptr LoadServerCertificate(const std::string& file, bool create, const std::string& organisation,
                                              const std::string& commonName, std::string* error) {
  struct stat st{};
  // Only a missing file, with create set, leads to creating one; any other stat failure is
  // returned with its errno text.
  if (stat(file.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) {
      SetError(error, file + ": " + std::strerror(errno));
      return nullptr;
    }
    if (!CreatePem(file, organisation, commonName, error)) return nullptr;
  }
  X509Ptr cert;
  PKeyPtr key;
  if (!ReadPem(file, cert, key, error)) return nullptr;

  try {
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_NONE;
    params.loadDefaultCAs = false;
    // TLS 1.2 only with forward secrecy and an AEAD cipher; TLS 1.3 keeps its own suites.
    params.cipherList = kTls12Ciphers;
    Poco::Net::Context::Ptr ctx = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, params);
    ctx->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    // The key and certificate are loaded into the underlying SSL_CTX directly, from the objects
    // read and checked above.
    if (SSL_CTX_use_certificate(ctx->sslContext(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx->sslContext(), key.get()) != 1) {
      SetError(error, file + ": " + OpenSslError());
      return nullptr;
    }
    return ctx;
  } catch (const Poco::Exception& e) {
    SetError(error, file + ": " + e.displayText());
    return nullptr;
  }
}

}  // namespace relay
