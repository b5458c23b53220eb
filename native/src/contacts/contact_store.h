// The contact list and the queue of changes not yet sent to the phone service, their two files in
// the data folder, and the two locks that order all access to them.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "contacts/contact.h"
#include "lib/async_lock.h"

namespace quellion::contacts {

struct ContactData {
  std::vector<Contact> contacts;  // store order
  std::vector<Op> pending;        // oldest first
};

class ContactStore {
 public:
  // Exclusive access to the lists. Held only for short synchronous steps, never across a wait.
  class DataGuard {
   public:
    ContactData& operator*() const { return *data_; }
    ContactData* operator->() const { return data_; }

   private:
    friend class ContactStore;
    DataGuard(std::mutex& m, ContactData& d) : lock_(m), data_(&d) {}
    std::unique_lock<std::mutex> lock_;
    ContactData* data_;
  };

  ContactStore(std::filesystem::path data_dir, ContactData initial);

  const std::filesystem::path& contacts_path() const { return contacts_path_; }
  const std::filesystem::path& pending_path() const { return pending_path_; }
  const std::filesystem::path& synced_marker_path() const { return synced_marker_path_; }

  DataGuard lock_data() { return DataGuard(mutex_, data_); }
  // A copy of the list; takes and releases the data lock itself.
  std::vector<Contact> snapshot_contacts();
  // Writes both files whole from the data the caller holds under lock_data(), the queue first; the
  // list is not written when the queue could not be. A failed write is logged and otherwise
  // dropped: memory stays ahead until a later write succeeds.
  void persist_contacts(const ContactData& data) const;

  // Held for a whole synchronisation; waiters are admitted in arrival order.
  const std::shared_ptr<rt::AsyncLock>& sync_lock() const { return sync_lock_; }

 private:
  std::filesystem::path contacts_path_;
  std::filesystem::path pending_path_;
  std::filesystem::path synced_marker_path_;
  std::mutex mutex_;
  ContactData data_;
  std::shared_ptr<rt::AsyncLock> sync_lock_ = rt::AsyncLock::create();
};

// Reads both files of the data folder. A file that is missing gives an empty list; one that
// exists but cannot be read or parsed gives an empty list and is moved aside to "<name>.bad"
// (with a warning) so the next write does not destroy it.
std::shared_ptr<ContactStore> load_contact_store(std::filesystem::path data_dir);

}  // namespace quellion::contacts
