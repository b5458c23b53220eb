// Minisign verification of update packages with keys made for the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "build_config.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"
#include "updates/minisign.h"

namespace qu = quellion::updates;
using quellion::testing::MinisignSigner;
using quellion::testing::read_text;
using quellion::testing::TempDir;
using quellion::testing::write_text;

namespace {

// Shared package text. Tampered variants differ from it by one appended or changed character.
const std::string kPackage = "#!/bin/sh\necho installing\n";

// Splits text into its newline-terminated lines and drops anything after the last newline. join
// restores the text exactly only when it ends in a newline.
std::vector<std::string> lines(const std::string& file) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // at is set inside the condition before it is used, and start moves past each newline found.
  for (std::size_t at; (at = file.find('\n', start)) != std::string::npos; start = at + 1)
    out.push_back(file.substr(start, at - start));
  return out;
}

std::string join(const std::vector<std::string>& l) {
  std::string out;
  for (const auto& line : l) out += line + "\n";
  return out;
}

// Every signing mode is verified twice: once with base64 of the signature file and once with the
// raw file text. verify_minisign must accept both forms.
TEST(Minisign, AcceptsBothAlgorithmsAndBothSignatureForms) {
  MinisignSigner signer;
  for (bool prehashed : {true, false}) {
    auto file = signer.signature_file(kPackage, prehashed);
    EXPECT_TRUE(qu::verify_minisign(kPackage, qu::base64_encode(file), signer.public_key_base64()))
        << (prehashed ? "ED" : "Ed");
    // The signature file itself, not base64 of it.
    EXPECT_TRUE(qu::verify_minisign(kPackage, file, signer.public_key_base64()));
  }
}

// The minisign tool itself (Debian package minisign) and our verifier agree, both ways.
TEST(Minisign, AgreesWithTheMinisignTool) {
  // std::system returns nonzero when the tool cannot run, and the test is then skipped rather than
  // failed.
  if (std::system("minisign -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  TempDir dir;
  const std::string d = dir.path().string();
  write_text(dir / "package", kPackage);
  // Inside the temporary directory, creates a key pair with no password (-W), a default signature
  // whose trusted comment names the file, and a legacy signature (-l). Output is silenced, so only
  // the exit status counts.
  ASSERT_EQ(std::system(("cd '" + d + "' && minisign -G -W -p tool.pub -s tool.sec >/dev/null && " +
                         "minisign -S -W -s tool.sec -m package -x ed.sig -t 'file:package' "
                         ">/dev/null && minisign -S -l -W -s tool.sec -m package -x legacy.sig "
                         ">/dev/null")
                            .c_str()),
            0);
  // Encodes the whole key file in base64, the same form that public_key_base64 yields.
  const auto tool_key = qu::base64_encode(read_text(dir / "tool.pub"));
  for (const char* sig : {"ed.sig", "legacy.sig"}) {
    const auto file = read_text(dir / sig);
    EXPECT_TRUE(qu::verify_minisign(kPackage, qu::base64_encode(file), tool_key)) << sig;
    // Appending one byte to the package must break both signature kinds.
    EXPECT_FALSE(qu::verify_minisign(kPackage + "x", qu::base64_encode(file), tool_key)) << sig;
  }

  MinisignSigner signer;
  // The tool reads a key file, so our base64 key is decoded before it is written. The dereference
  // relies on that decode succeeding.
  write_text(dir / "ours.pub", *qu::base64_decode(signer.public_key_base64()));
  for (bool prehashed : {true, false}) {
    write_text(dir / "ours.sig", signer.signature_file(kPackage, prehashed));
    // -V verifies and -q silences output. Exit status 0 means the tool accepts our signature.
    EXPECT_EQ(std::system(("minisign -V -q -p '" + d + "/ours.pub' -m '" + d + "/package' -x '" +
                           d + "/ours.sig'")
                              .c_str()),
              0)
        << (prehashed ? "ED" : "Ed");
  }
}

TEST(Minisign, TheBuildsKeyIsAMinisignPublicKey) {
  EXPECT_EQ(std::string_view(quellion::build::kUpdatePubkey).size(), 152u);
  // The embedded key must have exactly the length shown and must parse as a minisign public key.
  EXPECT_TRUE(qu::parse_public_key(quellion::build::kUpdatePubkey));
}

TEST(Minisign, RefusesWhatDoesNotVerify) {
  MinisignSigner signer;
  MinisignSigner other;
  const std::string key = signer.public_key_base64();

  // Another key that happens to carry the same key id.
  MinisignSigner impostor;
  // Copying only the key id lets the id comparison pass, so this case can only fail in the
  // signature check.
  impostor.key_id = signer.key_id;

  // Replaces the third line, which holds the trusted comment, and keeps the global signature that
  // covered the old comment. Only the comment check can then fail.
  auto with_comment = [&](const std::string& comment) {
    auto l = lines(signer.signature_file(kPackage));
    l[2] = "trusted comment: " + comment;
    return qu::base64_encode(join(l));
  };

  struct Case {
    std::string name;
    std::string data;
    std::string signature;
    std::string error;
  };
  // Each case pairs bad input with a fixed error text. A different key id has its own message,
  // while an impostor with a matching id gives the generic verification failure.
  const std::vector<Case> cases = {
      {"tampered package ED", kPackage + " ", signer.sign(kPackage, true),
       "The signature verification failed"},
      {"tampered package Ed", "#!/bin/sh\necho INSTALLING\n", signer.sign(kPackage, false),
       "The signature verification failed"},
      {"other key id", kPackage, other.sign(kPackage),
       "The signature was created with a different key than the one provided"},
      {"same id, other key", kPackage, impostor.sign(kPackage),
       "The signature verification failed"},
      {"altered trusted comment", kPackage, with_comment("timestamp:1700000000\tfile:other"),
       "The signature's trusted comment failed verification"},
      {"not base64", kPackage, "%%%", "The update signature is not valid: Invalid base64 length"},
      {"not a signature file", kPackage, qu::base64_encode("hello\n"),
       "The update signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto ok = qu::verify_minisign(c.data, c.signature, key);
    // ASSERT_FALSE ends the test before error() is read on a result that verified.
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(ok.error(), c.error) << c.name;
  }
}

TEST(Minisign, RefusesAnUnknownAlgorithmAndABrokenKey) {
  MinisignSigner signer;
  auto l = lines(signer.signature_file(kPackage));
  // The second line holds the base64 signature. Overwriting its second decoded byte changes the
  // two-byte algorithm tag, and the line is then re-encoded.
  auto raw = *qu::base64_decode(l[1]);
  raw[1] = 'X';
  l[1] = qu::base64_encode(raw);
  auto bad = qu::verify_minisign(kPackage, qu::base64_encode(join(l)), signer.public_key_base64());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "The update signature uses an unsupported algorithm");

  // A two-line file is refused as a key, with a key error rather than a verification failure.
  auto no_key = qu::verify_minisign(kPackage, signer.sign(kPackage), qu::base64_encode("x\ny\n"));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "The update public key is not a minisign public key");
}

TEST(Minisign, Base64IsStrict) {
  struct Case {
    std::string text;
    bool valid;
    std::string bytes;
  };
  // Only canonical padded base64 is accepted: the empty string or complete four-character groups.
  // Refused are nonzero leftover bits (Zh==, Zm9=), short or excess padding, padding in
  // mid-string, trailing whitespace and the URL-safe alphabet. For refused cases the bytes field
  // goes unused.
  const std::vector<Case> cases = {
      {"", true, ""},          {"Zg==", true, "f"},   {"Zm8=", true, "fo"}, {"Zm9v", true, "foo"},
      {"Zh==", false, ""},     {"Zm9=", false, ""},   {"Zg=", false, ""},   {"Z===", false, ""},
      {"Zg==Zg==", false, ""}, {"Zm9v\n", false, ""}, {"Zm-v", false, ""},
  };
  for (const auto& c : cases) {
    auto decoded = qu::base64_decode(c.text);
    EXPECT_EQ(decoded.has_value(), c.valid) << c.text;
    if (decoded) {
      EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
  }
}

}  // namespace
