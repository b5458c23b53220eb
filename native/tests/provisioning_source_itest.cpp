// provisioning.json applied whole or not at all, with a real Secret Service (a stand-in under
// ThreadSanitizer: support/suite_credential_store.h).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <mutex>
#include <thread>

#include "lib/runtime.h"
#include "os/credentials.h"
#include "service/account_store.h"
#include "service/provisioning_source.h"
#include "settings/sip_password.h"
#include "support/eventually.h"
#include "support/fake_gateway.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/suite_credential_store.h"
#include "support/temp_dir.h"
#include "tunnel/network_config.h"
#include "tunnel/tunnel.h"

using namespace quellion;
using namespace quellion::service;
using namespace quellion::tunnel;
using quellion::settings::kCredentialService;
using quellion::testing::eventually;
using quellion::testing::LogCapture;
using quellion::testing::read_text;
using quellion::testing::TempDir;

namespace {

using quellion::testing::RecordingSink;

class ProvisioningSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    domain_ = "prov" + std::to_string(::getpid()) + "-" + std::to_string(++n) + ".example";
    provisioning_ = std::make_shared<Provisioning>(dir_ / "account.json", nullptr);
    source_ = std::make_shared<ProvisioningSource>(provisioning_, store_, sink_,
                                                   dir_ / "provisioning.json");
  }
  void TearDown() override {
    for (const char* ext : {"201", "202"}) {
      (void)store_->remove(kCredentialService, credential_user(ext, domain_));
      (void)store_->remove(kCredentialService, credential_user(ext, other_domain()));
    }
  }

  // Every test process shares one keyring, so even the second domain is this test's own.
  std::string other_domain() const { return "other-" + domain_; }

  // Writes the file whole (private, like a real provisioning) and makes sure it reads as changed.
  void write(const std::string& text, mode_t mode = 0600,
             std::optional<uid_t> owner = std::nullopt) {
    const auto path = dir_ / "provisioning.json";
    const auto tmp = dir_ / "provisioning.json.new";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ::chmod(tmp.c_str(), mode);
    if (owner) {
      EXPECT_EQ(::chown(tmp.c_str(), *owner, static_cast<gid_t>(-1)), 0);
    }
    std::filesystem::rename(tmp, path);
  }
  std::string document(std::string_view ext = "201", std::string_view password = "p1",
                       std::string_view domain = "") const {
    return nlohmann::json{
        {"network_profile",
         {{"mode", "direct"},
          {"sip_domain", domain.empty() ? domain_ : std::string(domain)},
          {"wss_url", "wss://pbx.example/ws"}}},
        {"service_token", "tok-secret-1"},
        {"account", {{"extension", ext}, {"password", password}, {"display_name", "Desk"}}}}
        .dump();
  }
  std::optional<std::string> password(std::string_view ext, std::string_view domain = "") {
    auto r =
        store_->get(kCredentialService, credential_user(ext, domain.empty() ? domain_ : domain));
    if (!r) return std::nullopt;
    return *r;
  }

  TempDir dir_;
  std::string domain_;
  std::shared_ptr<Provisioning> provisioning_;
  std::shared_ptr<CredentialStore> store_ = quellion::testing::suite_credential_store();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<ProvisioningSource> source_;
};

}  // namespace

TEST_F(ProvisioningSourceTest, ValidDocumentIsAppliedAndAnnounced) {
  LogCapture logs;
  write(document());
  source_->check_now();
  ASSERT_TRUE(provisioning_->network_profile().has_value());
  EXPECT_EQ(provisioning_->network_profile()->sip_domain, domain_);
  EXPECT_EQ(provisioning_->service_token(), "tok-secret-1");
  auto account = nlohmann::json::parse(read_text(dir_ / "account.json"));
  EXPECT_EQ(account["provisioned"], true);
  EXPECT_EQ(account["extension"], "201");
  EXPECT_EQ(password("201"), "p1");
  EXPECT_EQ(sink_->count("account-changed"), 1u);

  // Unchanged file: nothing happens again.
  source_->check_now();
  EXPECT_EQ(sink_->count("account-changed"), 1u);

  // The same content written anew changes nothing the page depends on.
  write(document());
  source_->check_now();
  EXPECT_EQ(sink_->count("account-changed"), 1u);

  EXPECT_EQ(logs.all().find("tok-secret-1"), std::string::npos);
  EXPECT_EQ(logs.all().find("\"p1\""), std::string::npos);
}

TEST_F(ProvisioningSourceTest, PasswordIsNowhereOnDiskButTheKeyring) {
  const std::string secret = "pw-" + std::to_string(::getpid()) + "-unique-marker";
  write(document("201", secret));
  source_->check_now();
  ASSERT_EQ(password("201"), secret);
  std::filesystem::remove(dir_ / "provisioning.json");  // the input itself holds it, by design
  const char* home = std::getenv("HOME");
  for (const std::filesystem::path& root :
       {dir_.path(), std::filesystem::path(home ? home : "/nonexistent")}) {
    if (!std::filesystem::exists(root)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(read_text(entry.path()).find(secret), std::string::npos) << entry.path();
    }
  }
}

TEST_F(ProvisioningSourceTest, InvalidOrPartialDocumentsKeepThePreviousData) {
  write(document());
  source_->check_now();
  ASSERT_EQ(sink_->count("account-changed"), 1u);
  const auto profile = provisioning_->network_profile();
  const std::string account_before = read_text(dir_ / "account.json");

  const std::string secret_profile =
      R"({"network_profile":{"mode":"direct","sip_domain":"x","wss_url":"w"},"service_token":"tok-secret-2",)";
  for (
      const std::string& bad : {
          std::string(""), std::string("{"),
          secret_profile + R"("account":{"extension":"202"}})",  // account without password
          secret_profile + R"("account":null,"account":null})",  // duplicate key
          std::string(R"({"network_profile":{"mode":"tunnel"},"service_token":"tok-secret-2"})"),
          std::string(
              R"({"service_token":"tok-secret-2","network_profile":{"mode":"Direct","sip_domain":"x",)"
              R"("wss_url":"w"}})"),
          std::string(R"({"service_token":"tok-secret-2)"),
          secret_profile + R"("extra":)" + std::string(100000, '[') + std::string(100000, ']') +
              "}",  // nested too deeply
      }) {
    LogCapture logs;
    write(bad);
    source_->check_now();
    EXPECT_EQ(logs.matching({"WARN", "provisioning: "}).size(), 1u) << bad << "\n" << logs.all();
    EXPECT_EQ(logs.all().find("tok-secret-2"), std::string::npos) << logs.all();
    EXPECT_EQ(provisioning_->network_profile(), profile);
    EXPECT_EQ(provisioning_->service_token(), "tok-secret-1");
    EXPECT_EQ(read_text(dir_ / "account.json"), account_before);
    EXPECT_EQ(password("201"), "p1");
    // A bad file is reported once, not at every check.
    LogCapture again;
    source_->check_now();
    EXPECT_TRUE(again.matching({"WARN"}).empty());
  }
  EXPECT_EQ(sink_->count("account-changed"), 1u);
}

// A file that others may read or change, or that another user owns, could carry someone else's
// profile and token: it is refused, with the same message, and nothing is applied.
TEST_F(ProvisioningSourceTest, FileOthersMayReadOrChangeIsRefused) {
  struct Case {
    const char* what;
    mode_t mode;
    bool other_owner;
  };
  const Case cases[] = {
      {"group may read", 0640, false},      {"others may read", 0604, false},
      {"all may read", 0644, false},        {"group may write", 0620, false},
      {"others may write", 0602, false},    {"group may read and write", 0660, false},
      {"another user owns it", 0600, true},
  };
  for (const auto& c : cases) {
    if (c.other_owner && ::geteuid() != 0) {
      GTEST_SKIP() << "the row \"" << c.what
                   << "\" needs root to give the file to another user; the rows before it ran";
    }
    LogCapture logs;
    write(document(), c.mode, c.other_owner ? std::optional<uid_t>(65534) : std::nullopt);
    source_->check_now();
    EXPECT_EQ(logs.matching({"WARN", "provisioning: ", "readable by other users"}).size(), 1u)
        << c.what << "\n"
        << logs.all();
    EXPECT_FALSE(provisioning_->network_profile().has_value()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "account.json")) << c.what;
  }
  write(document(), 0600);
  source_->check_now();
  EXPECT_TRUE(provisioning_->network_profile().has_value());
}

TEST_F(ProvisioningSourceTest, WithdrawalAndMovesRemoveTheOldEntry) {
  write(document("201", "p1"));
  source_->check_now();
  ASSERT_EQ(password("201"), "p1");

  // Another extension: the old entry goes, the new one comes.
  write(document("202", "p2"));
  source_->check_now();
  EXPECT_FALSE(password("201"));
  EXPECT_EQ(password("202"), "p2");
  EXPECT_EQ(nlohmann::json::parse(read_text(dir_ / "account.json"))["extension"], "202");
  EXPECT_EQ(sink_->count("account-changed"), 2u);

  // Another domain: the entry under the old domain goes.
  write(document("202", "p2", other_domain()));
  source_->check_now();
  EXPECT_FALSE(password("202"));
  EXPECT_EQ(password("202", other_domain()), "p2");
  EXPECT_EQ(sink_->count("account-changed"), 3u);

  // Everything withdrawn.
  write(R"({"network_profile":null,"service_token":null,"account":null})");
  source_->check_now();
  EXPECT_FALSE(password("202", other_domain()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "account.json"));
  EXPECT_FALSE(provisioning_->network_profile().has_value());
  EXPECT_FALSE(provisioning_->service_token().has_value());
  EXPECT_EQ(sink_->count("account-changed"), 4u);
}

TEST_F(ProvisioningSourceTest, WatchPicksUpAChangeWhileRunning) {
  source_->start(std::chrono::milliseconds(50));
  write(document());
  EXPECT_TRUE(eventually([&] { return sink_->count("account-changed") > 0; }));
  EXPECT_EQ(sink_->count("account-changed"), 1u);
  EXPECT_EQ(provisioning_->service_token(), "tok-secret-1");
}

// The first look at start runs before the page reads anything: the page finds the provisioned
// account and profile itself, so nothing is announced, also when the same document was applied at
// an earlier start (a late announcement would connect the phone a second time). Later looks
// announce only what changed.
TEST_F(ProvisioningSourceTest, TheFirstLookAtStartAnnouncesNothing) {
  write(document());
  for (int start = 1; start <= 2; ++start) {
    provisioning_ = std::make_shared<Provisioning>(dir_ / "account.json", nullptr);
    source_ = std::make_shared<ProvisioningSource>(provisioning_, store_, sink_,
                                                   dir_ / "provisioning.json");
    source_->load();
    ASSERT_TRUE(provisioning_->network_profile().has_value()) << "start " << start;
    EXPECT_EQ(provisioning_->service_token(), "tok-secret-1");
    EXPECT_EQ(nlohmann::json::parse(read_text(dir_ / "account.json"))["extension"], "201");
    EXPECT_EQ(password("201"), "p1");
    EXPECT_EQ(sink_->count("account-changed"), 0u) << "start " << start;
    // The watch's own first look finds the file as loaded.
    source_->check_now();
    EXPECT_EQ(sink_->count("account-changed"), 0u) << "start " << start;
  }
  EXPECT_FALSE(provisioning_->take_account_changed());

  write(document("202", "p2"));
  source_->check_now();
  EXPECT_EQ(sink_->count("account-changed"), 1u);
  EXPECT_EQ(password("202"), "p2");
}

TEST_F(ProvisioningSourceTest, DirectProfileEndToEnd) {
  // A user writes a direct-mode profile, a token and an account; the page then learns the address
  // and ICE servers, with the public STUN server appended.
  write(document());
  source_->check_now();
  auto config = direct_config(*provisioning_->network_profile());
  auto json = to_json(config);
  EXPECT_EQ(json["mode"], "direct");
  EXPECT_EQ(json["wss_url"], "wss://pbx.example/ws");
  EXPECT_EQ(json["ice_servers"],
            nlohmann::ordered_json::parse(R"([{"urls":["stun:stun.l.google.com:19302"]}])"));
}

TEST_F(ProvisioningSourceTest, ANewTokenReachesRelaysThatAlreadyRun) {
  LogCapture logs;
  quellion::testing::FakeGateway::Options options;
  options.token = "tok-new";
  quellion::testing::FakeGateway gateway(options);
  auto tunnel = std::make_shared<TunnelController>();
  source_ = std::make_shared<ProvisioningSource>(
      provisioning_, store_, sink_, dir_ / "provisioning.json",
      [this, tunnel] { retarget_running_tunnel(*provisioning_, *tunnel); });
  auto tunnel_document = [&](std::string_view token) {
    return nlohmann::json{{"network_profile",
                           {{"mode", "tunnel"},
                            {"sip_domain", domain_},
                            {"wss_url", "wss://pbx.example/ws"},
                            {"gateway_url", gateway.url()}}},
                          {"service_token", token},
                          {"account", nullptr}}
        .dump();
  };
  write(tunnel_document("tok-old"));
  source_->check_now();
  auto reply = boost::asio::co_spawn(rt::io(), network_config(provisioning_, tunnel),
                                     boost::asio::use_future)
                   .get();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_TRUE(tunnel->ports());
  const auto sip_port = tunnel->ports()->sip;
  EXPECT_EQ(sink_->count("account-changed"), 1u);

  // Only the token changes: the page is not told, so it will not ask for the configuration
  // again; the running relays must still take the new token for their next connection.
  write(tunnel_document("tok-new"));
  source_->check_now();
  EXPECT_EQ(sink_->count("account-changed"), 1u);
  EXPECT_TRUE(eventually([&] { return tunnel->target()->token == "tok-new"; }));
  EXPECT_EQ(tunnel->ports()->sip, sip_port);

  quellion::testing::PageWebSocket page(sip_port);
  page.send({false, "REGISTER"});
  auto echo = page.read();
  ASSERT_TRUE(echo.has_value()) << page.error();
  auto connections = gateway.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].status, 101);
  EXPECT_EQ(connections[0].header("Authorization"), "Bearer tok-new");
  EXPECT_EQ(logs.all().find("tok-"), std::string::npos) << "the token is never logged";
}
