// Whole-file writes that a crash can never leave torn: a sibling temporary file is written,
// flushed to disk and renamed over the target, then the folder is flushed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quellion::files {

// Who may read a file the program creates.
enum class Access {
  owner_only,    // secrets and the data folder's stores (0600); a replaced file stays owner-only
  user_default,  // the user's documents: as the umask allows; a replaced file keeps its mode
};

// tmp_extension replaces the target's extension for the temporary sibling ("json.tmp", "tmp").
// A target that is a link is written through: the file it leads to is replaced, the link stays.
// The error is the operating system's text.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view bytes,
                                              std::string_view tmp_extension = "tmp",
                                              Access access = Access::owner_only);

// Reads a whole file. nullopt-like error text when it cannot be read.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Writes in place (markers).
std::expected<void, std::string> write_in_place(const std::filesystem::path& target,
                                                std::string_view bytes);

// Renames a file that cannot be used to "<file>.bad", so no later write replaces its bytes; when
// an earlier copy is kept there, to "<file>.bad.2", "<file>.bad.3" and so on. Answers the new
// path.
std::expected<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& path);

}  // namespace quellion::files
