// The built-in root list: exactly Mozilla's roots for TLS server authentication (Debian ships
// them one per file), never a machine's own trust store, and the root that Mozilla restricts to
// names under ".tr" marked so.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "context/root_certificates.h"
#include "service/restricted_roots.h"

using namespace quellion;

namespace {

const std::filesystem::path kMozillaRoots = "/usr/share/ca-certificates/mozilla";

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Reads PEM certificates one after another until PEM_read_bio_X509 returns null, at the end of the
// input or at the first block it cannot parse. Each certificate is owned by a unique_ptr that
// frees it with X509_free.
std::vector<X509Ptr> certificates(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::vector<X509Ptr> out;
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr))
    out.emplace_back(cert, &X509_free);
  return out;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A SHA-256 over the whole DER certificate, as raw bytes. It is the key that identifies a root in
// the comparisons below.
std::string fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  X509_digest(cert, EVP_sha256(), digest, &size);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Hashes only the DER SubjectPublicKeyInfo, not the whole certificate, since the restricted-root
// entries are keyed by the root's key.
std::array<unsigned char, 32> key_sha256(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  std::array<unsigned char, 32> digest{};
  unsigned int digest_size = 0;
  EVP_Digest(der, static_cast<std::size_t>(size), digest.data(), &digest_size, EVP_sha256(),
             nullptr);
  OPENSSL_free(der);
  return digest;
}

std::string subject_of(X509* cert) {
  // X509_NAME_oneline cuts the subject to fit 512 bytes; it is only used in messages.
  char line[512];
  X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line);
  return line;
}

// Mozilla's roots as Debian ships them, by fingerprint, with their subjects.
std::map<std::string, std::string> mozilla_roots() {
  std::map<std::string, std::string> roots;
  for (const auto& entry : std::filesystem::directory_iterator(kMozillaRoots)) {
    // Only .crt files count, and each must hold exactly one certificate. The map is keyed by
    // fingerprint, so duplicate files collapse into one entry.
    if (entry.path().extension() != ".crt") continue;
    auto certs = certificates(read_text(entry.path()));
    EXPECT_EQ(certs.size(), 1u) << entry.path();
    for (auto& cert : certs) roots[fingerprint(cert.get())] = subject_of(cert.get());
  }
  return roots;
}

}  // namespace

TEST(BuiltInRoots, AreExactlyMozillasServerAuthenticationRoots) {
  const auto mozilla = mozilla_roots();
  // The lower bound guards against a missing or empty directory, which would let the comparison
  // below pass trivially.
  ASSERT_GT(mozilla.size(), 100u);
  const auto embedded = certificates(context::root_certificates_pem());
  EXPECT_EQ(embedded.size(), context::root_certificate_count());
  std::set<std::string> seen;
  // The check runs both ways: every embedded root must be in the system list and appear only once,
  // and then every system root must have been seen.
  for (const auto& cert : embedded) {
    const std::string print = fingerprint(cert.get());
    EXPECT_TRUE(mozilla.contains(print))
        << "not one of Mozilla's roots: " << subject_of(cert.get());
    EXPECT_TRUE(seen.insert(print).second) << "twice: " << subject_of(cert.get());
  }
  EXPECT_EQ(seen.size(), mozilla.size());
  for (const auto& [print, subject] : mozilla)
    EXPECT_TRUE(seen.contains(print)) << "missing: " << subject;
}

TEST(BuiltInRoots, TheTubitakRootIsRestrictedToNamesUnderTr) {
  const auto restricted = context::name_restricted_roots();
  ASSERT_EQ(restricted.size(), 1u);
  EXPECT_NE(restricted[0].subject.find("CN=TUBITAK Kamu SM SSL Kok Sertifikasi - Surum 1"),
            std::string_view::npos)
      << restricted[0].subject;
  EXPECT_EQ(restricted[0].suffix, ".tr");
  // The key marked is that root's own.
  const auto file = kMozillaRoots / "TUBITAK_Kamu_SM_SSL_Kok_Sertifikasi_-_Surum_1.crt";
  auto tubitak = certificates(read_text(file));
  ASSERT_EQ(tubitak.size(), 1u) << file;
  // The restricted entry is matched by public-key hash against that root's certificate file.
  EXPECT_EQ(restricted[0].key_sha256, key_sha256(tubitak[0].get()));

  // The client side carries it, and no other.
  auto roots = service::restricted_roots(std::nullopt, std::nullopt);
  ASSERT_TRUE(roots.has_value()) << roots.error();
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].key_sha256, restricted[0].key_sha256);
  EXPECT_EQ((*roots)[0].suffix, ".tr");
}

TEST(BuiltInRoots, NamesUnderASuffixEndAtALabelBoundary) {
  // The match ignores case and allows one trailing dot. The suffix itself, a bare label, an empty
  // label as in x..tr, and a suffix that sits mid-name or only as a string ending (xtr,
  // example.trx) are not under it.
  const std::pair<const char*, bool> cases[] = {
      {"x.tr", true},
      {"a.b.tr", true},
      {"X.TR", true},
      {"gov.Tr", true},
      {"x.tr.", true},
      {"xtr", false},
      {"tr", false},
      {".tr", false},
      {"tr.", false},
      {"x..tr", false},
      {"tr.example.com", false},
      {"x.tr.example.com", false},
      {"example.trx", false},
      {"", false},
  };
  for (const auto& [name, under] : cases)
    EXPECT_EQ(service::name_under(name, ".tr"), under) << name;
}
