#include "supervisor/restic/restore/journal.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <tuple>
#include <utility>

#include "core/json/parse.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/records/key.hpp"
#include "supervisor/restic/journal_seal.hpp"
#include "supervisor/restic/restore/paths.hpp"
#include "supervisor/restic/restore/remedy.hpp"
#include "supervisor/restic/restore/steps.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

// A journal names every file a restore replaces outside the world folders; a folder with
// several hundred thousand of them still fits.
constexpr std::uint64_t restore_journal_limit = 64 * 1024 * 1024;

FileIdentity identity_of(const struct stat& seen) {
  return FileIdentity{static_cast<std::uint64_t>(seen.st_dev), static_cast<std::uint64_t>(seen.st_ino)};
}

}  // namespace

std::string restore_copy_name(std::string_view path, std::string_view suffix, int attempt) {
  if (attempt <= 1) return fmt::format("{}{}", path, suffix);
  return fmt::format("{}.{}{}", path, attempt, suffix);
}

bool is_restore_copy_name(std::string_view path, std::string_view copy, std::string_view suffix) {
  if (!copy.starts_with(path) || !copy.ends_with(suffix) || copy.size() < path.size() + suffix.size()) return false;
  const std::string_view between = copy.substr(path.size(), copy.size() - path.size() - suffix.size());
  if (between.empty()) return true;
  // ".N" for the N-th try, written as the restore writes it.
  if (between.size() < 2 || between.front() != '.' || between[1] == '0') return false;
  int attempt = 0;
  for (const char digit : between.substr(1)) {
    if (digit < '0' || digit > '9' || attempt > restore_copy_name_tries) return false;
    attempt = attempt * 10 + (digit - '0');
  }
  return attempt >= 2 && attempt <= restore_copy_name_tries;
}

std::expected<void, FolderError> write_restore_journal(const fs::path& server_dir, const RestoreJournal& journal) {
  nlohmann::json units = nlohmann::json::array();
  const auto identity_json = [](const FileIdentity& identity) {
    return nlohmann::json{{"dev", identity.device}, {"ino", identity.inode}};
  };
  for (const auto& unit : journal.units) {
    nlohmann::json entry{{"path", unit.path}, {"staged", unit.staged}};
    if (unit.aside) entry["aside"] = *unit.aside;
    if (unit.staged_identity) entry["stagedId"] = identity_json(*unit.staged_identity);
    if (unit.aside_identity) entry["asideId"] = identity_json(*unit.aside_identity);
    units.push_back(std::move(entry));
  }
  const char* state = journal.complete ? "complete" : journal.staging ? "staging" : "placing";
  nlohmann::json record{{"state", state}, {"units", std::move(units)}};
  if (journal.folder_device) record["device"] = *journal.folder_device;
  const fs::path path = server_dir / restore_journal_name;
  auto text = seal_journal(server_dir, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  if (!text) {
    return std::unexpected(FolderError{std::make_error_code(std::errc::operation_not_permitted),
                                       fmt::format("cannot seal {}: {}", folder_path_text(path), text.error()),
                                       {}});
  }
  if (text->size() > restore_journal_limit) {
    return std::unexpected(folder_error(std::make_error_code(std::errc::file_too_large),
                                        fmt::format("cannot write {}", folder_path_text(path))));
  }
  if (auto stepped = journal_step("journal", path); !stepped) return stepped;
  if (auto written = write_file_atomically(path, *text); !written) {
    return std::unexpected(folder_error(std::error_code(written.error(), std::system_category()),
                                        fmt::format("cannot write {}", folder_path_text(path))));
  }
  return {};
}

std::expected<std::optional<RestoreJournal>, FolderError> read_restore_journal(const fs::path& server_dir) {
  const fs::path path = server_dir / restore_journal_name;
  // A link at its name is refused, never followed to a journal that no restore here wrote.
  auto text = read_record_file(path, restore_journal_limit);
  if (!text) {
    if (text.error() == ENOENT) return std::nullopt;
    return std::unexpected(
        folder_error(file_error_code(text.error()), fmt::format("cannot read {}", folder_path_text(path))));
  }
  // Only what the program itself wrote here is taken at its word; every check below stays
  // as a second line.
  const auto sealed = unsealed_journal(server_dir, *text);
  if (!sealed) {
    FolderError refused = journal_unreadable(path, sealed.error());
    // A key refused only for its mode or owner is put right by the person, and the journal
    // is then acted on: said first, for the way without the journal loses that.
    if (const auto key = record_key(false); !key && !key.error().repair.empty()) {
      refused.remedy = journal_remedy(path, true);
    }
    return std::unexpected(std::move(refused));
  }
  const auto record = core::json::parse_value(*sealed);
  if (!record || !record->is_object()) return std::unexpected(journal_unreadable(path, "it is not a JSON object"));
  const auto state = record->find("state");
  const auto units = record->find("units");
  if (state == record->end() || !state->is_string() ||
      (*state != "staging" && *state != "placing" && *state != "complete") || units == record->end() ||
      !units->is_array()) {
    return std::unexpected(journal_unreadable(path, "it has no state or no units"));
  }
  RestoreJournal journal;
  journal.complete = *state == "complete";
  journal.staging = *state == "staging";
  if (const auto device = record->find("device"); device != record->end()) {
    if (!device->is_number_unsigned()) return std::unexpected(journal_unreadable(path, "its device is not a number"));
    journal.folder_device = device->get<std::uint64_t>();
  }
  // An identity that is there must read; one that is missing is judged by the repair.
  bool identities_read = true;
  const auto identity_of_entry = [&identities_read](const nlohmann::json& entry,
                                                    const char* key) -> std::optional<FileIdentity> {
    if (!entry.is_object()) return std::nullopt;
    const auto member = entry.find(key);
    if (member == entry.end()) return std::nullopt;
    const auto device = member->is_object() ? member->find("dev") : member->end();
    const auto inode = member->is_object() ? member->find("ino") : member->end();
    if (!member->is_object() || device == member->end() || inode == member->end() || !device->is_number_unsigned() ||
        !inode->is_number_unsigned()) {
      identities_read = false;
      return std::nullopt;
    }
    return FileIdentity{device->get<std::uint64_t>(), inode->get<std::uint64_t>()};
  };
  for (const auto& entry : *units) {
    const auto text_of = [&entry](const char* key) -> std::optional<std::string> {
      if (!entry.is_object()) return std::nullopt;
      const auto member = entry.find(key);
      if (member == entry.end() || !member->is_string()) return std::nullopt;
      return member->get<std::string>();
    };
    auto unit_path = text_of("path");
    auto staged = text_of("staged");
    auto aside = text_of("aside");
    if (!unit_path || !staged || !journal_names(*unit_path) || !journal_names(*staged) ||
        (entry.contains("aside") && (!aside || !journal_names(*aside)))) {
      return std::unexpected(journal_unreadable(path, "a unit names a path it may not"));
    }
    if (!journal_unit_path(*unit_path)) {
      return std::unexpected(
          journal_unreadable(path, fmt::format("it names {} as a path its restore replaced, which no restore does",
                                               folder_path_text(journal_place(server_dir, *unit_path)))));
    }
    // Only the copies a restore makes beside its unit: a record that names anything else
    // would have the repair remove or move a path that is not a restore's.
    for (const auto& [copy, suffix, which] : {std::tuple{&*staged, restoring_suffix, "new"},
                                              std::tuple{aside ? &*aside : nullptr, replaced_suffix, "old"}}) {
      if (copy == nullptr || is_restore_copy_name(*unit_path, *copy, suffix)) continue;
      return std::unexpected(journal_unreadable(
          path, fmt::format("it names {} as the {} copy of {}, which is not a name a restore gives one",
                            folder_path_text(journal_place(server_dir, *copy)), which,
                            folder_path_text(journal_place(server_dir, *unit_path)))));
    }
    auto staged_identity = identity_of_entry(entry, "stagedId");
    auto aside_identity = identity_of_entry(entry, "asideId");
    if (!identities_read) return std::unexpected(journal_unreadable(path, "a unit's copy is not told by its numbers"));
    journal.units.push_back(
        RestoreUnit{std::move(*unit_path), std::move(*staged), std::move(aside), staged_identity, aside_identity});
  }
  return journal;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  const auto seen = journal_examine(path);
  if (!seen) return std::nullopt;
  return identity_of(*seen);
}

}  // namespace vantrel::supervisor::restic
