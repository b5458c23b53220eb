#include "contacts/contact_store.h"

#include <system_error>

#include "lib/atomic_file.h"
#include "lib/log.h"

namespace quellion::contacts {
namespace {

constexpr const char* kTarget = "quellion_lib::contacts";

// Moves an unusable file out of the way before any write can replace it.
void move_aside(const std::filesystem::path& path, const std::string& why) {
  auto bad = files::move_aside(path);
  if (!bad) {
    log::warn(kTarget, "contact file {} cannot be used ({}) and cannot be moved aside: {}",
              path.string(), why, bad.error().message());
    return;
  }
  log::warn(kTarget, "contact file {} cannot be used ({}); moved it to {}", path.string(), why,
            bad->string());
}

template <typename T, typename Parse>
std::vector<T> load_list(const std::filesystem::path& path, Parse parse) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return {};
  auto text = files::read_file(path);
  if (!text) {
    move_aside(path, text.error());
    return {};
  }
  auto parsed = parse(*text);
  if (!parsed) {
    move_aside(path, parsed.error());
    return {};
  }
  return std::move(*parsed);
}

bool write_file(const std::filesystem::path& path, const std::string& text) {
  auto written = files::write_atomic(path, text, "tmp");
  if (!written) log::warn(kTarget, "cannot write {}: {}", path.string(), written.error());
  return written.has_value();
}

}  // namespace

ContactStore::ContactStore(std::filesystem::path data_dir, ContactData initial)
    : contacts_path_(data_dir / "contacts.json"),
      pending_path_(data_dir / "contacts.pending.json"),
      synced_marker_path_(data_dir / "contacts.synced.v2"),
      data_(std::move(initial)) {}

std::vector<Contact> ContactStore::snapshot_contacts() {
  auto data = lock_data();
  return data->contacts;
}

void ContactStore::persist_contacts(const ContactData& data) const {
  // The queue goes first, so a crash between the two writes leaves an edit queued (the service
  // then brings it back into the list) rather than listed but never sent, which the next pull
  // would undo. For the same reason the list waits for a queue that cannot be written.
  if (!write_file(pending_path_, pending_file_text(data.pending))) return;
  write_file(contacts_path_, contacts_file_text(data.contacts));
}

std::shared_ptr<ContactStore> load_contact_store(std::filesystem::path data_dir) {
  ContactData data;
  data.contacts = load_list<Contact>(data_dir / "contacts.json", parse_contacts_file);
  data.pending = load_list<Op>(data_dir / "contacts.pending.json", parse_pending_file);
  return std::make_shared<ContactStore>(std::move(data_dir), std::move(data));
}

}  // namespace quellion::contacts
