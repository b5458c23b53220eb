/*
 * Does file work with the Win32 API: whole-file reads and writes, replacement through a temporary
 * file, private reads that reject links, new temporary and data folders, renames that never
 * overwrite, and stamps used to tell whether a file changed. `write_all`, `read_all` and
 * `open_for_writing` are the shared helpers, and every public function turns system failures into
 * message text or error codes. Access control comes from the inherited access lists of the folders
 * involved, so no security descriptors are built here.
 */
#include "os/files.h"

#include <windows.h>

#include <algorithm>
#include <array>

#include "os/random.h"
#include "os/windows/text.h"

namespace quellion::os {
namespace {

std::expected<void, std::string> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a DWORD length, so each call writes at most 1 GiB (1073741824 bytes). The
    // loop then continues after however many bytes were actually written.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr))
      return std::unexpected(win::last_error_text());
    bytes.remove_prefix(written);
  }
  return {};
}

std::expected<std::string, std::string> read_all(HANDLE file) {
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
      return std::unexpected(win::last_error_text());
    // A successful read of zero bytes is the end of the file.
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

// A new or truncated file for writing. Files in the user's profile inherit its owner-only
// access list.
win::Handle open_for_writing(const std::filesystem::path& path, DWORD disposition,
                             DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  // Share mode 0 keeps other opens out while the handle is held.
  return win::Handle(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, flags, nullptr));
}

std::int64_t ns_since_1601(LARGE_INTEGER t) {
  // File times count 100-nanosecond ticks since 1601; 3 ticks become 300 ns.
  return t.QuadPart * 100;
}

// The file a chain of symbolic links leads to, so that replacing it keeps the links.
std::filesystem::path follow_links(std::filesystem::path path) {
  // At most 40 links are followed. A link that cannot be read stops the walk, and that link's own
  // path is returned.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return path;
    auto next = std::filesystem::read_symlink(path, ec);
    if (ec) return path;
    // A relative link target is resolved against the folder that holds the link.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

}  // namespace

// Access comes from the folder's inherited access list, for a new file and for the replaced
// one alike, so `access` asks for nothing more here.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::string_view bytes, FileAccess,
                                              std::string_view tmp_extension) {
  const std::filesystem::path real = follow_links(target);
  std::filesystem::path temporary = real;
  // The temporary file sits next to the real file with its extension swapped, so the move stays on
  // one volume.
  temporary.replace_extension(std::filesystem::path(std::string(tmp_extension)));
  std::expected<void, std::string> done;
  {
    // The inner scope closes the handle before the move, because the open handle shares nothing
    // and would block MoveFileExW.
    auto file = open_for_writing(temporary, CREATE_ALWAYS);
    if (!file.valid()) return std::unexpected(win::last_error_text());
    done = write_all(file.get(), bytes);
    // The data is flushed to disk before the rename, so the replaced file never points at
    // unwritten data.
    if (done && !FlushFileBuffers(file.get())) done = std::unexpected(win::last_error_text());
  }
  if (done && !MoveFileExW(temporary.c_str(), real.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    done = std::unexpected(win::last_error_text());
  // Only a failed write, flush or move removes the temporary file. A failed open has created
  // nothing to remove.
  if (!done) DeleteFileW(temporary.c_str());
  return done;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  // Other readers may share the file, but an open for writing is refused while it is being read.
  win::Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(win::last_error_text());
  return read_all(file.get());
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  auto file = open_for_writing(path, CREATE_ALWAYS);
  if (!file.valid()) return std::unexpected(win::last_error_text());
  return write_all(file.get(), bytes);
}

// The data folder's inherited access list keeps other users out; what is checked here is that
// the name is a plain file and not a link placed there.
std::expected<std::string, std::string> read_private_file(const std::filesystem::path& path) {
  // The name is computed first, so that every error message can include it.
  const std::string name = win::narrow(path.filename().wstring());
  win::Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return std::unexpected("cannot read " + name + ": " + win::last_error_text());
  BY_HANDLE_FILE_INFORMATION info{};
  // Directories, reparse points, and handles that are not disk files, such as pipes or devices,
  // are all refused.
  if (!GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      GetFileType(file.get()) != FILE_TYPE_DISK)
    return std::unexpected(name + " is not a regular file");
  auto text = read_all(file.get());
  if (!text) return std::unexpected("cannot read " + name + ": " + text.error());
  return text;
}

std::expected<void, std::string> write_private_program(const std::filesystem::path& path,
                                                       std::string_view bytes) {
  // CREATE_NEW fails if the file exists, so an existing file is never overwritten.
  auto file = open_for_writing(path, CREATE_NEW);
  if (!file.valid()) return std::unexpected(win::last_error_text());
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (!FlushFileBuffers(file.get())) return std::unexpected(win::last_error_text());
  return {};
}

std::expected<std::filesystem::path, std::string> create_temp_dir(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  auto wprefix = win::widen(prefix);
  if (!wprefix) return std::unexpected(wprefix.error());
  static constexpr wchar_t kDigits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<unsigned char, 6> r{};
    if (auto ok = random_bytes(r); !ok) return std::unexpected(ok.error());
    std::wstring name = *wprefix;
    // Each random byte picks one of 36 characters by remainder: byte 200 gives 200 % 36 = 20,
    // which is 'k'.
    for (unsigned char c : r) name.push_back(kDigits[c % 36]);
    auto dir = base / name;
    if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    // Only a name collision leads to another try; any other failure ends at once. 100 collisions
    // in a row give the last error.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return std::unexpected(win::last_error_text());
  }
  return std::unexpected(std::string("no free name for a temporary folder"));
}

std::expected<PrivateDir, std::string> create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // Missing parent folders are created first. A folder that already exists is not an error.
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return std::unexpected(win::last_error_text());
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(win::last_error_text());
  // An existing file with the folder's name is refused with the system's "directory name is
  // invalid" text.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return std::unexpected(win::error_text(ERROR_DIRECTORY));
  // The per-user profile's own access rules apply to what is made in it.
  return PrivateDir{};
}

std::error_code rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is an error, checked by the system.
  if (MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
  const DWORD err = GetLastError();
  // Both "exists" codes map to errc::file_exists, so callers can test one portable value.
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)
    return std::make_error_code(std::errc::file_exists);
  return std::error_code(static_cast<int>(err), std::system_category());
}

std::error_code rename_new_by_link(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  // The system refuses to replace by itself, on every file system.
  return rename_new(from, to);
}

FileStamp file_stamp(const std::filesystem::path& path) {
  // Only attribute access with full sharing, so the stamp never conflicts with other opens. The
  // flags let a link be stamped as itself and let folders be opened.
  win::Handle file(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // Any failure gives a value-initialized FileStamp rather than an error.
  if (!file.valid()) return FileStamp{};
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(file.get(), &info) ||
      !GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic))
    return FileStamp{};
  // The high and low halves form 64-bit values: high 1 and low 5 give 4294967301.
  return FileStamp{true,
                   (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                   ns_since_1601(basic.LastWriteTime),
                   ns_since_1601(basic.ChangeTime),
                   (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                   info.dwVolumeSerialNumber,
                   info.dwFileAttributes};
}

}  // namespace quellion::os
