// The provisioned account kept in step with "account.json" and a real Secret Service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "os/credentials.h"
#include "service/account_store.h"
#include "settings/sip_password.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace quellion;
using namespace quellion::service;
using quellion::settings::kCredentialService;
using quellion::testing::read_text;
using quellion::testing::TempDir;
using quellion::testing::write_text;

namespace {

// Each test gets a fresh folder and a fresh Provisioning object over "account.json" there. The
// credential store is the real system one, so the per-test domain keeps entries apart and TearDown
// removes them.
class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    // The domain joins the process id with a counter that rises per test. For example, the third
    // test in process 4711 uses "pbx4711-3.example", so its credential users differ from those of
    // any other test or process.
    domain_ = "pbx" + std::to_string(::getpid()) + "-" + std::to_string(++n) + ".example";
    provisioning_ = std::make_shared<Provisioning>(dir_ / "account.json", nullptr);
  }
  void TearDown() override {
    // The results are discarded, so a test that stored no entry for 201 or 202 still tears down
    // the same way.
    for (const char* ext : {"201", "202"}) (void)store_.remove(kCredentialService, user(ext));
  }
  void provision_profile() {
    // A direct-mode profile for this test's domain; a test that skips this runs with no profile at
    // all.
    provisioning_->set_provisioned(
        NetworkProfile{NetworkMode::direct, domain_, "wss://pbx/ws", {}, std::nullopt, false},
        "token");
  }
  std::string user(std::string_view ext) const { return credential_user(ext, domain_); }
  std::optional<std::string> stored_password(std::string_view ext) {
    // A failed lookup of any kind counts as no password stored.
    auto r = store_.get(kCredentialService, user(ext));
    if (!r) return std::nullopt;
    return *r;
  }
  ino_t inode() const {
    struct stat st {};
    // The inode of "account.json", or 0 when it cannot be stat'ed; tests compare it across an
    // apply.
    return ::stat((dir_ / "account.json").c_str(), &st) == 0 ? st.st_ino : 0;
  }
  void apply(const std::optional<SipAccount>& account) {
    apply_provisioned_account(*provisioning_, store_, account);
  }

  TempDir dir_;
  std::string domain_;
  std::shared_ptr<Provisioning> provisioning_;
  os::SystemCredentialStore store_;
};

// Extension 201 with password "p1" and no auth user or display name, reused as the account that
// stays the same.
const SipAccount k201{"201", std::nullopt, std::nullopt, "p1"};

}  // namespace

TEST_F(AccountStoreTest, WithoutProfileNothingHappens) {
  // With no profile provisioned, applying an account writes no file, stores no password and raises
  // no change flag.
  apply(k201);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "account.json"));
  EXPECT_FALSE(stored_password("201"));
  EXPECT_FALSE(take_account_changed(*provisioning_));
}

TEST_F(AccountStoreTest, FirstProvisioningWritesFileAndPassword) {
  provision_profile();
  apply(SipAccount{"201", std::nullopt, "Front Desk é", "p1"});
  EXPECT_EQ(stored_password("201"), "p1");
  EXPECT_EQ(
      read_text(dir_ / "account.json"),
      "{\n  \"authUser\": \"\",\n  \"displayName\": \"Front Desk é\",\n  \"extension\": \"201\",\n"
      "  \"provisioned\": true\n}");
  EXPECT_TRUE(take_account_changed(*provisioning_));
  // The change flag is handed out once and cleared, so a second call right away is false.
  EXPECT_FALSE(take_account_changed(*provisioning_));
  // Only the owner may read the account file.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "account.json").c_str(), &st), 0);
  // 077 masks the group and other permission bits, and every one of them must be clear.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(AccountStoreTest, UnchangedAccountWritesNothing) {
  provision_profile();
  apply(k201);
  ASSERT_TRUE(take_account_changed(*provisioning_));
  const ino_t before = inode();
  apply(k201);
  // The file keeps its inode, and no change is flagged for an identical account.
  EXPECT_EQ(inode(), before);
  EXPECT_FALSE(take_account_changed(*provisioning_));
}

TEST_F(AccountStoreTest, NewPasswordOnlyReplacesTheEntry) {
  provision_profile();
  apply(k201);
  ASSERT_TRUE(take_account_changed(*provisioning_));
  const ino_t before = inode();
  SipAccount changed = k201;
  changed.password = "p2";
  apply(changed);
  EXPECT_EQ(stored_password("201"), "p2");
  // Only the password changed, so the file's content stays the same and it keeps its inode; the
  // change is still flagged.
  EXPECT_EQ(inode(), before);
  EXPECT_TRUE(take_account_changed(*provisioning_));
}

TEST_F(AccountStoreTest, HandCompactedEqualFileIsLeftAlone) {
  provision_profile();
  apply(k201);
  ASSERT_TRUE(take_account_changed(*provisioning_));
  const std::string compact =
      R"({"provisioned":true,"extension":"201","displayName":"","authUser":""})";
  // The same fields in another key order with no whitespace, so they equal the account as data but
  // differ as text. The apply below leaves this text byte for byte and flags nothing.
  write_text(dir_ / "account.json", compact);
  apply(k201);
  EXPECT_EQ(read_text(dir_ / "account.json"), compact);
  EXPECT_FALSE(take_account_changed(*provisioning_));
}

TEST_F(AccountStoreTest, ManualAccountIsReplacedByProvisionedOne) {
  provision_profile();
  // A file without "provisioned" holds extension 300 entered by hand; the provisioned account
  // replaces it whole, taking "auth201" as its auth user.
  write_text(dir_ / "account.json", R"({"extension":"300","authUser":"","displayName":""})");
  apply(SipAccount{"201", "auth201", std::nullopt, "p1"});
  auto doc = nlohmann::json::parse(read_text(dir_ / "account.json"));
  EXPECT_EQ(doc, (nlohmann::json{{"authUser", "auth201"},
                                 {"displayName", ""},
                                 {"extension", "201"},
                                 {"provisioned", true}}));
  EXPECT_TRUE(take_account_changed(*provisioning_));
}

TEST_F(AccountStoreTest, WithdrawalRemovesOnlyAProvisionedAccount) {
  provision_profile();
  apply(k201);
  ASSERT_TRUE(take_account_changed(*provisioning_));
  // No account means withdrawal: the provisioned file and its stored password both go, and the
  // change is flagged.
  apply(std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "account.json"));
  EXPECT_FALSE(stored_password("201"));
  EXPECT_TRUE(take_account_changed(*provisioning_));

  // An account the user entered stays, with its password.
  const std::string manual = R"({"extension":"201","authUser":"","displayName":""})";
  write_text(dir_ / "account.json", manual);
  ASSERT_TRUE(store_.set(kCredentialService, user("201"), "mine").has_value());
  // This file lacks "provisioned": true, so withdrawing keeps both it and the password "mine", and
  // flags nothing.
  apply(std::nullopt);
  EXPECT_EQ(read_text(dir_ / "account.json"), manual);
  EXPECT_EQ(stored_password("201"), "mine");
  EXPECT_FALSE(take_account_changed(*provisioning_));
}

TEST_F(AccountStoreTest, ProvisionedFileWithNumericExtensionIsDeletedWithoutTouchingTheStore) {
  provision_profile();
  ASSERT_TRUE(store_.set(kCredentialService, user("201"), "keep").has_value());
  // The extension here is a number, not a string; forgetting still deletes the provisioned file
  // but leaves the password stored under user "201".
  write_text(dir_ / "account.json", R"({"extension":201,"provisioned":true})");
  EXPECT_TRUE(forget_provisioned_account(*provisioning_, store_, domain_));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "account.json"));
  EXPECT_EQ(stored_password("201"), "keep");
}

// A file nested deeper than 128 levels is unreadable like any malformed one: a withdrawal leaves
// it alone, a provisioned account replaces it.
TEST_F(AccountStoreTest, AFileNestedTooDeeplyCountsAsNoDocument) {
  provision_profile();
  // 100000 nested arrays, far past the 128-level limit, wrapped inside an otherwise provisioned
  // object.
  const std::string deep = R"({"provisioned":true,"extension":"201","x":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
  write_text(dir_ / "account.json", deep);
  EXPECT_FALSE(forget_provisioned_account(*provisioning_, store_, domain_));
  EXPECT_EQ(read_text(dir_ / "account.json"), deep);
  apply(k201);
  EXPECT_EQ(nlohmann::json::parse(read_text(dir_ / "account.json"))["provisioned"], true);
  EXPECT_TRUE(take_account_changed(*provisioning_));
}

TEST_F(AccountStoreTest, PasswordsNeverReachTheLog) {
  quellion::testing::LogCapture logs;
  provision_profile();
  // The password appears only in the applied account; the whole captured log is searched for it
  // after both provisioning and withdrawal.
  apply(SipAccount{"201", std::nullopt, std::nullopt, "hunter2-secret"});
  apply(std::nullopt);
  EXPECT_EQ(logs.all().find("hunter2-secret"), std::string::npos);
}
