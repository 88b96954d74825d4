#include "supervisor/records/key.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "core/text/shell_word.hpp"
#include "core/unicode.hpp"
#include "supervisor/files/regular_file.hpp"
#include "supervisor/files/state_folder.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

// One maker at a time in this process, whose threads would share a temporary name; other
// processes each write their own, and the link into place lets only one of them win.
std::mutex record_key_making;

constexpr std::size_t record_key_text_size = record_key_size * 2 + 1;

std::string key_path_text(const fs::path& path) { return core::unicode::to_valid_utf8(path.native()); }

RecordKeyError key_error(RecordKeyError::Kind kind, const fs::path& path, std::string text) {
  return RecordKeyError{kind, std::move(text), {}, path};
}

// A path as one word of a shell command.
std::string key_shell_word(const fs::path& path) { return core::shell_word(key_path_text(path)); }

// This user's name for a chown, or its number when it has none.
std::string key_owner_name() {
  const uid_t user = ::geteuid();
  std::string buffer(16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(user);
}

// Refused for its owner: what gives the key (or its folder) back to this user.
RecordKeyError key_of_another_owner(const fs::path& key, const fs::path& what) {
  RecordKeyError refused =
      key_error(RecordKeyError::Kind::untrusted, key, fmt::format("{} belongs to another user", key_path_text(what)));
  refused.repair = fmt::format("give {} back to your user with sudo chown {} {}", what == key ? "it" : "the folder",
                               key_owner_name(), key_shell_word(what));
  return refused;
}

RecordKeyError key_system_error(const fs::path& key, std::string_view step, const fs::path& what, int error) {
  return key_error(RecordKeyError::Kind::failed, key,
                   fmt::format("cannot {} {}: {}", step, key_path_text(what), file_error_text(error)));
}

std::string key_hex(const RecordKey& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(record_key_text_size);
  for (const unsigned char byte : key) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xF]);
  }
  text.push_back('\n');
  return text;
}

std::optional<RecordKey> key_from_hex(std::string_view text) {
  if (text.size() != record_key_text_size || text.back() != '\n') return std::nullopt;
  const auto value = [](char digit) -> int {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
  };
  RecordKey key{};
  for (std::size_t i = 0; i < record_key_size; ++i) {
    const int high = value(text[2 * i]);
    const int low = value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return key;
}

// Each missing folder on the way made owner-only, as a state folder is.
int make_key_folders(const fs::path& folder) {
  fs::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// The folder the key lives in, when it is a folder of this user's that no one else may
// change: anyone who could would be able to put a key of their own in it.
std::expected<unique_fd, RecordKeyError> open_key_folder(const fs::path& folder, const fs::path& key) {
  unique_fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) {
    const int error = errno;
    if (error == ENOENT) return std::unexpected(key_error(RecordKeyError::Kind::missing, key, "no key has been made"));
    if (error == ELOOP || error == ENOTDIR) {
      return std::unexpected(key_error(RecordKeyError::Kind::untrusted, key,
                                       fmt::format("{} is not a folder of its own", key_path_text(folder))));
    }
    return std::unexpected(key_system_error(key, "open", folder, error));
  }
  struct stat seen {};
  if (::fstat(opened.get(), &seen) != 0) return std::unexpected(key_system_error(key, "examine", folder, errno));
  if (seen.st_uid != ::geteuid()) return std::unexpected(key_of_another_owner(key, folder));
  if ((seen.st_mode & 022) != 0) {
    RecordKeyError refused = key_error(RecordKeyError::Kind::untrusted, key,
                                       fmt::format("{} can be changed by other users", key_path_text(folder)));
    refused.repair = fmt::format("let only you change the folder with chmod 700 {}", key_shell_word(folder));
    return std::unexpected(std::move(refused));
  }
  return opened;
}

// The key file in the folder: a regular file at its own name (never a link followed), of
// this user, that no one else may read or change, holding a key as one is made.
std::expected<RecordKey, RecordKeyError> read_key_file(int folder, const fs::path& key) {
  auto opened = open_regular_file_at(folder, std::string(record_key_name).c_str(), O_RDONLY | O_NOFOLLOW);
  if (!opened) {
    const int error = opened.error();
    if (error == ENOENT) return std::unexpected(key_error(RecordKeyError::Kind::missing, key, "no key has been made"));
    if (error == not_regular_file || error == EISDIR) {
      return std::unexpected(key_error(
          RecordKeyError::Kind::untrusted, key,
          fmt::format("{} is {}", key_path_text(key), irregular_entry_kind(key).value_or("not a regular file"))));
    }
    return std::unexpected(key_system_error(key, "read", key, error));
  }
  struct stat seen {};
  if (::fstat(opened->get(), &seen) != 0) return std::unexpected(key_system_error(key, "examine", key, errno));
  if (seen.st_uid != ::geteuid()) return std::unexpected(key_of_another_owner(key, key));
  if ((seen.st_mode & 077) != 0) {
    RecordKeyError refused = key_error(RecordKeyError::Kind::untrusted, key,
                                       fmt::format("{} can be read or changed by other users", key_path_text(key)));
    refused.repair = fmt::format("let only you read and change it with chmod 600 {}", key_shell_word(key));
    return std::unexpected(std::move(refused));
  }
  // One byte more than a key's text tells a longer file from it.
  std::string text(record_key_text_size + 1, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = ::read(opened->get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(key_system_error(key, "read", key, errno));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  text.resize(have);
  const auto parsed = key_from_hex(text);
  if (!parsed) {
    return std::unexpected(key_error(RecordKeyError::Kind::untrusted, key,
                                     fmt::format("{} does not hold a key as Vantrel makes one", key_path_text(key))));
  }
  return *parsed;
}

std::expected<RecordKey, int> fresh_key() {
  RecordKey key{};
  std::size_t have = 0;
  while (have < key.size()) {
    const ssize_t got = ::getrandom(key.data() + have, key.size() - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected(got < 0 ? errno : EIO);
    have += static_cast<std::size_t>(got);
  }
  return key;
}

// Writes a new key whole under a temporary name and links it into place: the link fails
// when a key is already there, so a process that lost the race takes the winner's.
// None when another process's key won.
std::expected<std::optional<RecordKey>, RecordKeyError> make_key_file(int folder, const fs::path& folder_path,
                                                                      const fs::path& key) {
  remove_stale_atomic_temporaries(folder_path, record_key_name);
  const std::string temporary = atomic_temporary_path(key).filename().native();
  (void)::unlinkat(folder, temporary.c_str(), 0);  // ours, left by an attempt that failed
  auto made = fresh_key();
  if (!made) return std::unexpected(key_system_error(key, "make", key, made.error()));
  unique_fd file(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(key_system_error(key, "make", key, errno));
  const auto fail = [&](int error) -> std::expected<std::optional<RecordKey>, RecordKeyError> {
    file.reset();
    (void)::unlinkat(folder, temporary.c_str(), 0);
    return std::unexpected(key_system_error(key, "make", key, error));
  };
  // Owner-only whatever the file-creation mask says.
  if (::fchmod(file.get(), 0600) != 0) return fail(errno);
  if (!write_all(file.get(), key_hex(*made))) return fail(errno != 0 ? errno : EIO);
  if (::fsync(file.get()) != 0) return fail(errno);
  if (::close(file.release()) != 0) return fail(errno);
  const bool linked = ::linkat(folder, temporary.c_str(), folder, std::string(record_key_name).c_str(), 0) == 0;
  const int link_error = errno;
  (void)::unlinkat(folder, temporary.c_str(), 0);
  if (!linked) {
    if (link_error == EEXIST) return std::nullopt;
    return std::unexpected(key_system_error(key, "make", key, link_error));
  }
  (void)::fsync(folder);
  return *made;
}

}  // namespace

std::expected<RecordKey, RecordKeyError> record_key(bool make) {
  auto state = user_state_folder();
  if (!state) return std::unexpected(key_error(RecordKeyError::Kind::failed, {}, std::move(state.error())));
  const fs::path& folder_path = *state;
  const fs::path key = folder_path / record_key_name;

  std::unique_lock making(record_key_making, std::defer_lock);
  if (make) {
    making.lock();
    if (const int error = make_key_folders(folder_path); error != 0) {
      return std::unexpected(key_system_error(key, "make", folder_path, error));
    }
  }
  auto folder = open_key_folder(folder_path, key);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto found = read_key_file(folder->get(), key);
  if (found || !make || found.error().kind != RecordKeyError::Kind::missing) return found;
  auto made = make_key_file(folder->get(), folder_path, key);
  if (!made) return std::unexpected(std::move(made.error()));
  if (*made) return **made;
  return read_key_file(folder->get(), key);
}

}  // namespace vantrel::supervisor
