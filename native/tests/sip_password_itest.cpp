// The SIP password store against a real Secret Service (run inside scripts/test-session).
#include <gtest/gtest.h>

#include "os/credentials.h"
#include "settings/sip_password.h"
#include "support/command_call.h"

using namespace quellion;
using namespace quellion::settings;

using Password = std::optional<std::string>;

namespace {

// Each test uses its own account texts, so runs never see each other's entries.
std::string account(std::string_view tag) {
  return std::string(tag) + "-" + std::to_string(::getpid()) + "@pbx.example";
}

}  // namespace

// A lookup of an entry that was never written succeeds with an empty optional, not an error.
TEST(SipPasswordStore, AbsentEntryReadsAsNull) {
  os::SystemCredentialStore store;
  auto r = sip_password_get(store, account("never"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Password());
}

TEST(SipPasswordStore, StoredByteForByte) {
  os::SystemCredentialStore store;
  const std::string acct = account("bytes");
  // The passwords cover single spaces, surrounding spaces, non-ASCII text, tab and newline, 4000
  // bytes, and an embedded NUL. The length argument 10 keeps the bytes after the NUL. Each must
  // read back unchanged.
  for (const std::string& password :
       {std::string("p1"), std::string(" "), std::string("  lead and trail  "),
        std::string("üñíçødé ✓"), std::string("tab\tnew\nline"), std::string(4000, 'x'),
        std::string("nul\0inside", 10)}) {
    ASSERT_TRUE(sip_password_set(store, acct, password).has_value());
    auto r = sip_password_get(store, acct);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, Password(password));
  }
  // Removes the entry so nothing from this run stays in the store.
  ASSERT_TRUE(sip_password_set(store, acct, std::nullopt).has_value());
}

TEST(SipPasswordStore, MissingNullOrEmptyPasswordRemovesTheEntry) {
  os::SystemCredentialStore store;
  const std::string acct = account("remove");
  // An absent optional and an empty string both count as removal. Each is tried after a fresh
  // write of "secret".
  for (const std::optional<std::string>& removal :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ASSERT_TRUE(sip_password_set(store, acct, "secret").has_value());
    ASSERT_TRUE(sip_password_set(store, acct, removal).has_value());
    EXPECT_EQ(sip_password_get(store, acct).value(), Password());
    // Removing an absent entry is no error.
    EXPECT_TRUE(sip_password_set(store, acct, removal).has_value());
  }
}

TEST(SipPasswordStore, AccountTextIsNotFoldedOrTrimmed) {
  os::SystemCredentialStore store;
  const std::string acct = account("case");
  ASSERT_TRUE(sip_password_set(store, acct, "one").has_value());
  std::string upper = acct;
  // Only the first character changes case, and the lookup must miss, so the account text is not
  // folded.
  upper[0] = 'C';
  EXPECT_EQ(sip_password_get(store, upper).value(), Password());
  EXPECT_EQ(sip_password_get(store, " " + acct).value(), Password());
  EXPECT_EQ(sip_password_get(store, acct).value(), Password("one"));
  ASSERT_TRUE(sip_password_set(store, acct, std::nullopt).has_value());
}

TEST(SipPasswordStore, AccountTextWithNulIsRefused) {
  os::SystemCredentialStore store;
  const std::string acct = account("nul");
  // The two-argument constructor keeps the NUL and the byte after it. Both the write and the read
  // must fail.
  const std::string bad = acct + std::string("\0x", 2);
  EXPECT_FALSE(sip_password_set(store, bad, "p").has_value());
  EXPECT_FALSE(sip_password_get(store, bad).has_value());
  EXPECT_EQ(sip_password_get(store, acct).value(), Password())
      << "the text before the NUL is not touched";
}

TEST(SipPasswordStore, PasswordThatIsNotTextIsAnErrorNotACrash) {
  os::SystemCredentialStore store;
  const std::string acct = account("binary");
  // Writes straight through the store under kCredentialService, bypassing sip_password_set, so the
  // stored bytes are not text. Reading them back through sip_password_get must then return an
  // error.
  ASSERT_TRUE(store.set(kCredentialService, acct, "\xff\xfe").has_value());
  auto r = sip_password_get(store, acct);
  EXPECT_FALSE(r.has_value());
  ASSERT_TRUE(sip_password_set(store, acct, std::nullopt).has_value());
}

TEST(SipPasswordStore, TheCommandsAnswerTheTextOrNull) {
  quellion::app::CommandContext ctx;
  ctx.credentials = std::make_shared<os::SystemCredentialStore>();
  const std::string acct = account("command");
  // Each call goes through call_command with JSON arguments, the same way the page calls the
  // commands.
  auto call = [&](const char* name, Json args) {
    return quellion::testing::call_command(ctx, name, std::move(args));
  };
  EXPECT_EQ(call("sip_password_get", {{"account", acct}}), Json(nullptr));
  EXPECT_EQ(call("sip_password_set", {{"account", acct}, {"password", "pw"}}), Json(nullptr));
  EXPECT_EQ(call("sip_password_get", {{"account", acct}}), Json("pw"));
  // A password that is a number fails the call and leaves the stored value as it was.
  EXPECT_FALSE(call("sip_password_set", {{"account", acct}, {"password", 5}}).has_value());
  EXPECT_EQ(call("sip_password_get", {{"account", acct}}), Json("pw"))
      << "a bad argument changes nothing";
  // A missing password key removes the entry, the same as null.
  EXPECT_EQ(call("sip_password_set", {{"account", acct}}), Json(nullptr));
  EXPECT_EQ(call("sip_password_get", {{"account", acct}}), Json(nullptr));
  // A call with no account key fails instead of reading anything.
  EXPECT_FALSE(call("sip_password_get", Json::object()).has_value());
}
