// Edits of the local contact list. They never wait for the network: a save or delete changes
// memory and both files and queues the change; the caller then starts a background
// synchronisation.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "contacts/contact.h"
#include "contacts/contact_store.h"

namespace quellion::contacts {

inline constexpr std::size_t kMaxContacts = 2000;

inline constexpr const char* kNameError = "Name must be 1 to 80 characters.";
inline constexpr const char* kNumberError = "Number must be 1 to 64 characters without spaces.";
inline constexpr const char* kIdError = "Invalid contact id.";
inline constexpr const char* kListFullError = "Contact list is full.";

// A random version 4 UUID in 36 lower-case characters, from the operating system's random source.
std::expected<std::string, std::string> new_contact_id();

// Validates, stores and queues one contact; answers the contact as stored. Starts nothing.
std::expected<Contact, std::string> save_contact(ContactStore& store, std::optional<std::string> id,
                                                 std::string_view name, std::string_view number,
                                                 bool blf);
// Removes every contact with this id and queues its deletion. Starts nothing.
void delete_contact(ContactStore& store, const std::string& id);

}  // namespace quellion::contacts
