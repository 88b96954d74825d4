#include "supervisor/restic/restore/remedy.hpp"

#include <fmt/format.h>

#include <vector>

#include "supervisor/restic/restore/paths.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;

// "a", "a and b", "a, b and c".
std::string journal_listed(const std::vector<fs::path>& paths) {
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) text += i + 1 == paths.size() ? " and " : ", ";
    text += folder_path_text(paths[i]);
  }
  return text;
}

}  // namespace

std::string journal_remedy(const fs::path& journal, bool key_first) {
  const fs::path server_dir = journal.parent_path();
  std::vector<fs::path> aside;
  for (const auto& name : server_world_paths(server_dir)) {
    const fs::path set_aside = journal_place(server_dir, name + std::string(replaced_suffix));
    if (!journal_examine(journal_place(server_dir, name)) && journal_examine(set_aside)) aside.push_back(set_aside);
  }
  std::string check;
  if (aside.empty()) {
    check = fmt::format("check the world in {}, then move {} out of that folder to use the folder as it is.",
                        folder_path_text(server_dir), folder_path_text(journal.filename()));
  } else {
    check = fmt::format(
        "check the world in {}, where the interrupted restore set {} aside, then move {} out of {} to use the folder "
        "as it is: Vantrel then puts the world back in its place first.",
        journal_listed(aside), aside.size() == 1 ? "it" : "them", folder_path_text(journal.filename()),
        folder_path_text(server_dir));
  }
  if (key_first) {
    return "Once the key is trusted again, try again: Vantrel then puts the interrupted restore right. Otherwise " +
           check;
  }
  check.front() = 'C';
  return check;
}

FolderError journal_unreadable(const fs::path& journal, std::string_view why) {
  return FolderError{
      std::make_error_code(std::errc::invalid_argument),
      fmt::format("the record of an interrupted restore, {}, cannot be used: {}", folder_path_text(journal), why),
      journal_remedy(journal)};
}

FolderError journal_mismatch(const fs::path& journal, const fs::path& path) {
  return FolderError{std::make_error_code(std::errc::file_exists),
                     fmt::format("{} is not what the interrupted restore recorded in {} as its own, so nothing that "
                                 "record names was changed",
                                 folder_path_text(path), folder_path_text(journal)),
                     journal_remedy(journal)};
}

FolderError journal_unidentified(const fs::path& journal, const fs::path& path) {
  return FolderError{std::make_error_code(std::errc::invalid_argument),
                     fmt::format("the record of an interrupted restore, {}, does not say which copy of {} that "
                                 "restore made, so nothing it names was changed",
                                 folder_path_text(journal), folder_path_text(path)),
                     journal_remedy(journal)};
}

FolderError journal_distrusted(const fs::path& journal, std::string_view what) {
  return FolderError{std::make_error_code(std::errc::file_exists),
                     fmt::format("{}, so nothing that the record of an interrupted restore, {}, names was changed",
                                 what, folder_path_text(journal)),
                     journal_remedy(journal)};
}

}  // namespace vantrel::supervisor::restic
