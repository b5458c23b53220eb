// The credential store of the suites that run the runtime's threads: the system's (the Secret
// Service of the test session), except under ThreadSanitizer, where a stand-in kept in memory
// takes its place. GLib's and GIO's threads (under libsecret) hand memory to each other under
// locks that ThreadSanitizer cannot see; rather than suppress every report with a GLib frame
// (which would also hide a race of our own on a GLib thread), those suites start no GLib thread.
#pragma once

#include <memory>

#include "lib/credential_store.h"

namespace quellion::testing {

std::shared_ptr<CredentialStore> suite_credential_store();

}  // namespace quellion::testing
