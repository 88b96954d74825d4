#include "game/host/backup/unread_files.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/json/value.hpp"
#include "core/text/decimal_number.hpp"
#include "core/unicode.hpp"
#include "game/host/backup/exclusions.hpp"

namespace vantrel::game::host_reports {
namespace {

using core::json::Value;

// The owner of a file by name, or by number when this computer has no name for it.
std::string unread_owner_name(uid_t uid) {
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return core::unicode::to_valid_utf8(found->pw_name);
  }
  return fmt::format("user {}", uid);
}

// Why restic could not read it, from its message ("open /x: permission denied"): the
// system's words after the path.
std::string unread_reason(const std::string& message, const std::string& item) {
  std::string_view rest = message;
  if (const std::size_t at = rest.find(item); at != std::string_view::npos) rest.remove_prefix(at + item.size());
  while (!rest.empty() && (rest.front() == ':' || rest.front() == ' ')) rest.remove_prefix(1);
  return rest.empty() ? message : std::string(rest);
}

}  // namespace

bool note_unread_file(UnreadFiles& unread, std::string_view line) {
  if (line.empty() || line.front() != '{') return false;
  const Value parsed = Value::parse(line, nullptr, false);
  if (!parsed.is_object()) return false;
  const auto type = parsed.find("message_type");
  const auto item = parsed.find("item");
  if (type == parsed.end() || *type != "error" || item == parsed.end() || !item->is_string()) return false;
  if (unread.count++ == 0) {
    unread.first_item = core::unicode::to_valid_utf8(item->get<std::string>());
    if (const auto error = parsed.find("error"); error != parsed.end() && error->is_object()) {
      if (const auto message = error->find("message"); message != error->end() && message->is_string()) {
        unread.first_message = core::unicode::to_valid_utf8(message->get<std::string>());
      }
    }
  }
  return true;
}

BackupRefused unread_files_refusal(const UnreadFiles& unread, const std::filesystem::path& folder,
                                   std::string_view restic_said) {
  if (unread.count == 0) {
    return BackupRefused{
        fmt::format("restic could not read all of the server folder: {}", restic_said),
        "This server was not backed up: some of its files could not be read, so the backup would have lacked "
        "them. Try again; if this keeps happening, check the disk the server folder is on."};
  }
  const std::string base = backup_path_text(folder);
  std::string shown = unread.first_item;
  if (shown.size() > base.size() + 1 && shown.starts_with(base) && shown[base.size()] == '/') {
    shown.erase(0, base.size() + 1);
  }
  const std::string others =
      unread.count > 1 ? fmt::format(" and {} more", core::grouped_decimal(unread.count - 1)) : std::string();
  const std::string why = unread_reason(unread.first_message, unread.first_item);
  struct stat seen {};
  const bool known = ::lstat(unread.first_item.c_str(), &seen) == 0;
  const bool permission = core::unicode::to_ascii_lower(why).find("permission denied") != std::string::npos;
  const char* kind = known && S_ISDIR(seen.st_mode) ? "folder" : "file";
  if (known && permission) {
    const std::string owner = unread_owner_name(seen.st_uid);
    const std::string mode = fmt::format("{:04o}", seen.st_mode & 07777);
    return BackupRefused{
        fmt::format("restic could not read {}{}: {} (it belongs to {}, mode {}).", shown, others, why, owner, mode),
        fmt::format("This server was not backed up: a {} in its server folder, {}{}, may not be read by Vantrel: "
                    "it belongs to {} (mode {}){}. Make it yours again (for example with sudo chown), and try again.",
                    kind, shown, others, owner, mode,
                    seen.st_uid == 0 ? ", as a server once started with sudo leaves it" : "")};
  }
  return BackupRefused{
      fmt::format("restic could not read {}{}: {}.", shown, others, why),
      fmt::format("This server was not backed up: a {} in its server folder, {}{}, could not be read ({}). Try "
                  "again; if this keeps happening, check the disk the server folder is on.",
                  kind, shown, others, why)};
}

}  // namespace vantrel::game::host_reports
