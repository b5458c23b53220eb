// The stored files: the contact list of 2,000 entries (written whole and read back, with and
// without the file system), and the page's JSON documents (its 300 recent calls written whole).
// The writes go through the atomic file path: temp file, fsync, rename, fsync of the folder.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "contacts/contact.h"
#include "contacts/contact_store.h"
#include "settings/json_store.h"
#include "support/temp_dir.h"

namespace {

namespace qc = quellion::contacts;
using quellion::testing::TempDir;

constexpr std::size_t kContacts = 2000;
constexpr std::size_t kRecentCalls = 300;

std::vector<qc::Contact> address_book(std::size_t n) {
  static constexpr std::array<const char*, 8> given = {"Anna",   "José",  "Łukasz", "Chloé",
                                                       "Mehmet", "Zhang", "Ingrid", "Oluwaseun"};
  static constexpr std::array<const char*, 8> family = {"Müller", "García", "Kowalski",  "Dubois",
                                                        "Yılmaz", "Wei 伟", "Lindqvist", "Adeyemi"};
  std::vector<qc::Contact> list;
  list.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "c%07zx-4b1e-9f2a-%012zx", i, i * 2654435761u % 0xffffffffffff);
    qc::Contact c;
    c.id = id;
    c.name = std::string(given[i % given.size()]) + " " + family[(i / 8) % family.size()] +
             (i % 5 == 0 ? " (Büro)" : "");
    c.number = i % 3 == 0 ? std::to_string(200 + i % 800)
                          : "+49 30 " + std::to_string(1000000 + i * 7919 % 9000000);
    c.blf = i % 3 == 0;
    list.push_back(std::move(c));
  }
  return list;
}

nlohmann::json recent_calls(std::size_t n) {
  static constexpr std::array<const char*, 4> results = {"answered", "missed", "rejected",
                                                         "failed"};
  auto calls = nlohmann::json::array();
  for (std::size_t i = 0; i < n; ++i) {
    calls.push_back({{"id", "call-" + std::to_string(1765600000000 + i * 7)},
                     {"direction", i % 2 ? "incoming" : "outgoing"},
                     {"number", "+49 30 " + std::to_string(1000000 + i * 7919 % 9000000)},
                     {"name", i % 4 ? "Anna Müller" : ""},
                     {"at", 1765600000000 - static_cast<std::int64_t>(i) * 3600000},
                     {"duration", (i * 37) % 900},
                     {"result", results[i % results.size()]}});
  }
  return calls;
}

void BM_ContactsSave(benchmark::State& state) {
  TempDir dir;
  auto store =
      std::make_shared<qc::ContactStore>(dir.path(), qc::ContactData{address_book(kContacts), {}});
  for (auto _ : state) {
    auto data = store->lock_data();
    store->persist_contacts(*data);
  }
  state.SetItemsProcessed(state.iterations() * kContacts);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(std::filesystem::file_size(store->contacts_path())) *
      state.iterations());
}
BENCHMARK(BM_ContactsSave)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ContactsLoad(benchmark::State& state) {
  TempDir dir;
  {
    qc::ContactStore writer(dir.path(), qc::ContactData{address_book(kContacts), {}});
    auto data = writer.lock_data();
    writer.persist_contacts(*data);
  }
  for (auto _ : state) {
    auto store = qc::load_contact_store(dir.path());
    if (store->snapshot_contacts().size() != kContacts) {
      state.SkipWithError("the list did not load whole");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_ContactsLoad)->UseRealTime()->Unit(benchmark::kMillisecond);

// The text alone, without the file system: how much of the above is JSON.
void BM_ContactsFileText(benchmark::State& state) {
  const auto list = address_book(kContacts);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = qc::contacts_file_text(list);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kContacts);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_ContactsFileText)->Unit(benchmark::kMillisecond);

void BM_ContactsParse(benchmark::State& state) {
  const auto text = qc::contacts_file_text(address_book(kContacts));
  for (auto _ : state) {
    auto list = qc::parse_contacts_file(text);
    if (!list || list->size() != kContacts) {
      state.SkipWithError("the list did not parse");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kContacts);
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ContactsParse)->Unit(benchmark::kMillisecond);

void BM_JsonStoreWriteCalls(benchmark::State& state) {
  TempDir dir;
  const auto calls = recent_calls(kRecentCalls);
  for (auto _ : state) {
    auto written = quellion::settings::store_set(dir.path(), "calls", calls);
    if (!written) {
      state.SkipWithError(written.error().c_str());
      return;
    }
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(std::filesystem::file_size(dir / "calls.json")) *
      state.iterations());
}
BENCHMARK(BM_JsonStoreWriteCalls)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_JsonStorePrettyCalls(benchmark::State& state) {
  const auto calls = recent_calls(kRecentCalls);
  for (auto _ : state) {
    auto text = quellion::settings::to_pretty_json(calls);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_JsonStorePrettyCalls)->Unit(benchmark::kMicrosecond);

}  // namespace
