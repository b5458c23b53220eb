// install_update against the fake phone service: a signed installer script is downloaded with
// progress events, verified and run with "--passive"; anything that does not verify is never run.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "lib/runtime.h"
#include "service/http_client.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"
#include "updates/update_install.h"

namespace qu = quellion::updates;
namespace asio = boost::asio;
using nlohmann::json;
using quellion::testing::eventually;
using quellion::testing::FakeService;
using quellion::testing::MinisignSigner;
using quellion::testing::read_text;
using quellion::testing::TempDir;

namespace {

// Drives install_update against a fake update service, using packages signed by a test minisign
// signer. Each call builds an UpdateContext with current version 0.4.0, the signer's public key
// and plain HTTP allowed, runs the coroutine on the runtime, and waits up to 60 seconds. Packages
// are shell scripts that record their own path and arguments, so a marker file shows whether an
// installer ran and how. RecordingSink collects "update-progress" events, and take() empties it so
// each case sees only its own.
class RecordingSink : public quellion::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  // Swaps the list out under the lock, so an event emitted during take() lands in the next batch.
  std::vector<std::pair<std::string, json>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

struct InstallFixture : ::testing::Test {
  FakeService service;
  TempDir dir;
  MinisignSigner signer;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<quellion::service::HttpClient> http = *quellion::service::build_http_client();
  // Written only by the installer script; installer_ran() checks nothing but its existence.
  std::filesystem::path marker = dir / "installer-ran";
  // The installer's temporary copy goes under this test's own folder, so the check that it is
  // removed afterwards does not see the copies of tests running in parallel.
  std::filesystem::path scratch = dir / "tmp";

  // The overwrite flag 1 replaces any TMPDIR already set; the destructor unsets it rather than
  // restoring an earlier value.
  InstallFixture() {
    std::filesystem::create_directory(scratch);
    ::setenv("TMPDIR", scratch.c_str(), 1);
  }
  ~InstallFixture() override { ::unsetenv("TMPDIR"); }

  // A shell installer that writes its arguments to the marker and ends with `status`; padded so
  // the download arrives in several chunks.
  std::string installer(int status = 0) {
    // $0 is the path the script was started from, and each argument goes on its own line, so a run
    // with only "--passive" leaves "--passive\n". The closing comment line of 300000 'x' makes the
    // script about 300 KB without changing what it does.
    return "#!/bin/sh\nprintf '%s' \"$0\" > '" + (dir / "installer-path").string() +
           "'\nprintf '%s\\n' \"$@\" > '" + marker.string() + "'\nexit " + std::to_string(status) +
           "\n#" + std::string(300'000, 'x') + "\n";
  }

  // Offers 0.5.0 whose package is served under `name` and carries `signature`.
  void offer(const std::string& name, const std::string& signature) {
    // The name may carry a query, as "installer?chunked=1"; the package stored as "installer" is
    // still served for it.
    service.set_update({{"manifest",
                         {{"version", "0.5.0"},
                          {"platforms",
                           {{"linux-x86_64",
                             {{"url", service.base_url() + "/v1/apps/packages/" + name},
                              {"signature", signature}}}}}}}});
  }

  // The given limits are copied first, then the version, key and transport switch are overwritten,
  // so a caller can only change the limits.
  std::expected<void, std::string> install(const qu::UpdaterSettings& limits = {}) {
    qu::UpdateContext ctx;
    ctx.base_url = service.base_url();
    ctx.settings = limits;
    ctx.settings.current_version = "0.4.0";
    ctx.settings.pubkey = signer.public_key_base64();
    ctx.settings.allow_insecure_transport = true;  // the fake service speaks plain HTTP
    ctx.events = sink;
    ctx.http_client = http;
    auto f =
        asio::co_spawn(quellion::rt::io(), qu::install_update(std::move(ctx)), asio::use_future);
    // Throws so that a hung install fails the test instead of blocking it.
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      throw std::runtime_error("the install did not end");
    return f.get();
  }

  bool installer_ran() const { return std::filesystem::exists(marker); }
};

TEST_F(InstallFixture, AVerifiedInstallerRunsPassivelyAfterProgressEvents) {
  // Both signature modes must verify. The marker is removed first so the second pass cannot see
  // the first pass's run.
  for (bool prehashed : {true, false}) {
    std::filesystem::remove(marker);
    const auto package = installer();
    service.put_package("installer", package);
    offer("installer", signer.sign(package, prehashed));

    auto outcome = install();
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(installer_ran());
    EXPECT_EQ(read_text(marker), "--passive\n");
    // The installer ran from a file one folder below scratch, which shows that the temporary copy
    // follows TMPDIR.
    EXPECT_EQ(std::filesystem::path(read_text(dir / "installer-path")).parent_path().parent_path(),
              scratch);

    auto events = sink->take();
    ASSERT_GE(events.size(), 2u);
    std::uint64_t last = 0;
    // Each payload is [bytes so far, total]. The first number rises strictly from event to event,
    // the second equals the package size, and the last event reports the whole package.
    for (const auto& [event, payload] : events) {
      ASSERT_EQ(event, "update-progress");
      ASSERT_TRUE(payload.is_array() && payload.size() == 2) << payload;
      EXPECT_GT(payload[0].get<std::uint64_t>(), last);
      EXPECT_EQ(payload[1].get<std::uint64_t>(), package.size());
      last = payload[0].get<std::uint64_t>();
    }
    EXPECT_EQ(last, package.size());
  }
  // The temporary copy of the installer is gone.
  for (const auto& entry : std::filesystem::directory_iterator(scratch))
    ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(InstallFixture, WhatDoesNotVerifyIsNeverRun) {
  const std::string not_installed = "The update could not be installed: ";
  const auto package = installer();
  MinisignSigner other;
  struct Case {
    std::string name;
    std::string served;
    std::string signature;
    std::string error;
  };
  // Each case fails verification differently: changed bytes under the right key, a signature by
  // another key, and a string that is not a minisign signature. Each error must match in full,
  // shared prefix included.
  const std::vector<Case> cases = {
      {"tampered", package + "echo extra\n", signer.sign(package),
       not_installed + "The signature verification failed"},
      {"other key", package, other.sign(package),
       not_installed + "The signature was created with a different key than the one provided"},
      {"not a signature", package, "bm90IGEgc2lnbmF0dXJl",
       not_installed + "The update signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    service.put_package("installer", c.served);
    offer("installer", c.signature);
    auto outcome = install();
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.error) << c.name;
    EXPECT_FALSE(installer_ran()) << c.name;
    // Progress was reported for the download all the same.
    EXPECT_FALSE(sink->take().empty()) << c.name;
  }

  // A later good call starts counting from zero again.
  service.put_package("installer", package);
  offer("installer", signer.sign(package));
  ASSERT_TRUE(install());
  auto events = sink->take();
  ASSERT_FALSE(events.empty());
  // The first event may already equal the size but not exceed it, and the last must be the whole
  // package, so no count from the failed calls carries over.
  EXPECT_LE(events.front().second[0].get<std::uint64_t>(), package.size());
  EXPECT_EQ(events.back().second[0].get<std::uint64_t>(), package.size());
  EXPECT_TRUE(installer_ran());
}

TEST_F(InstallFixture, FailuresBeforeAndAfterTheDownload) {
  const std::string not_installed = "The update could not be installed: ";

  // A version equal to the current one is refused as not newer before the manifest's missing
  // platforms entry matters.
  service.set_update({{"manifest", {{"version", "0.4.0"}, {"url", "u"}, {"signature", "s"}}}});
  auto newest = install();
  ASSERT_FALSE(newest);
  EXPECT_EQ(newest.error(), "This is already the newest version.");

  // No update on offer gives the same text as an equal version.
  service.set_update(nullptr);
  newest = install();
  ASSERT_FALSE(newest);
  EXPECT_EQ(newest.error(), "This is already the newest version.");

  // The check's own failure carries no prefix.
  service.set_update({{"status", 500}, {"manifest", ""}});
  auto failed_check = install();
  ASSERT_FALSE(failed_check);
  EXPECT_EQ(failed_check.error(),
            "Could not fetch a valid release: the update service answered 500 Internal Server "
            "Error");

  // The signature of "x" never comes into play: the 404 ends the call first, and no progress event
  // is sent for it.
  offer("missing", signer.sign("x"));
  auto missing = install();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            not_installed + "`Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(sink->take().empty());

  const std::string text = "just some text, signed but not a program";
  service.put_package("text", text);
  offer("text", signer.sign(text));
  auto not_program = install();
  ASSERT_FALSE(not_program);
  EXPECT_EQ(not_program.error(), not_installed + "invalid updater binary format");

  const auto failing = installer(3);
  service.put_package("failing", failing);
  offer("failing", signer.sign(failing));
  auto failed = install();
  ASSERT_FALSE(failed);
  // The script did run, as the marker shows, and its non-zero exit is reported with the status
  // number.
  EXPECT_EQ(failed.error(), not_installed + "the installer failed with exit status 3");
  EXPECT_TRUE(installer_ran());
  EXPECT_FALSE(service.requests().empty());
}

TEST_F(InstallFixture, WithoutContentLengthNoProgressIsSent) {
  const auto package = installer();
  service.put_package("installer", package);
  // In this mode the response has no Content-Length, so no total is known and no progress event is
  // sent, yet the install still succeeds.
  offer("installer?chunked=1", signer.sign(package));
  auto outcome = install();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(installer_ran());
  EXPECT_TRUE(sink->take().empty());
}

TEST_F(InstallFixture, LimitsOfTheDownloadAndTheInstaller) {
  const std::string not_installed = "The update could not be installed: ";
  const auto package = installer();  // about 300 KB
  service.put_package("installer", package);
  // An installer that never ends, and a child of it that would outlive it.
  const std::string hanging = "#!/bin/sh\nsleep 600 &\necho $! > '" + (dir / "child").string() +
                              "'\necho $$ > '" + (dir / "parent").string() + "'\nwait\n";
  service.put_package("hanging", hanging);

  struct Case {
    std::string name;
    std::string package;  // name and query
    std::string signed_bytes;
    qu::UpdaterSettings limits;
    std::string error;
    bool progress;  // whether any "update-progress" was sent
  };
  qu::UpdaterSettings small_cap;
  // 64 << 10 is 65536 bytes, the 64 KiB that the error texts name.
  small_cap.max_package_bytes = 64 << 10;
  qu::UpdaterSettings slow_line;
  slow_line.low_speed_bytes_per_second = 1024;
  slow_line.low_speed_time = std::chrono::seconds(1);
  qu::UpdaterSettings short_install;
  short_install.install_time_limit = std::chrono::seconds(1);
  // Only the announced case can name a size in its error. The two size cases send no progress,
  // while the slow download and the hung installer report progress first.
  const std::vector<Case> cases = {
      // Refused from the size it announces, before any of it is taken; served slowly so that
      // reading it all first would show.
      {"announced too large", "installer?pace=20000", package, small_cap,
       not_installed + "the package is larger than 64 KiB (" + std::to_string(package.size()) +
           " bytes announced)",
       false},
      {"grows too large", "installer?chunked=1", package, small_cap,
       not_installed + "the package is larger than 64 KiB", false},
      {"too slow", "installer?pace=200", package, slow_line,
       not_installed + "the download was slower than 1 KiB per second for 1 second", true},
      {"installer hangs", "hanging", hanging, short_install,
       not_installed + "the installer did not finish within 1 second and was stopped", true},
  };
  for (const auto& c : cases) {
    offer(c.package, signer.sign(c.signed_bytes));
    auto outcome = install(c.limits);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.error) << c.name;
    EXPECT_EQ(!sink->take().empty(), c.progress) << c.name;
    EXPECT_FALSE(installer_ran()) << c.name;
  }

  // The hung installer and what it started are gone.
  for (const char* name : {"parent", "child"}) {
    // The hung script wrote its own pid and the pid of its background sleep; both must be gone
    // once the time limit stopped the installer.
    const pid_t pid = std::stoi(read_text(dir / name));
    EXPECT_TRUE(eventually([&] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string fields;
      std::getline(stat, fields);
      // Gone, or a zombie that only waits to be reaped.
      auto state = fields.rfind(") ");
      // A stat file that cannot be opened means the process is gone.
      return !stat || (state != std::string::npos && fields.substr(state + 2, 1) == "Z");
    })) << name;
  }

  // The same limits let an ordinary package through.
  qu::UpdaterSettings all;
  // The cap equals the package size exactly, so a package as large as the cap passes; 30 seconds
  // leaves the real script room to finish.
  all.max_package_bytes = package.size();
  all.low_speed_bytes_per_second = 1024;
  all.low_speed_time = std::chrono::seconds(1);
  all.install_time_limit = std::chrono::seconds(30);
  offer("installer", signer.sign(package));
  auto outcome = install(all);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(installer_ran());
}

}  // namespace
