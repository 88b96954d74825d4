// Something other than a regular file planted where the program keeps one of its own files
// (a record, a marker, a lock): a symbolic link to a file outside the folder, a named pipe,
// a socket or a folder. A game or a mod writes its server folder and can leave any of them
// there; tests show that the program never writes through one and names it where it must
// refuse.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::test {

enum class Planted { link, pipe, socket, folder };

// Every kind, in the order above.
[[nodiscard]] const std::vector<Planted>& every_planted_kind();

// The kind as the program's sentences name it: "a symbolic link", "a named pipe", "a
// socket", "a folder".
[[nodiscard]] std::string planted_words(Planted kind);

// Makes `kind` at `path`: a link leads to `outside`; a folder holds a file of its own, as
// a user's folder would.
void plant(Planted kind, const std::filesystem::path& path, const std::filesystem::path& outside);

// `kind` is still at `path` as it was planted (a folder with its file in it).
[[nodiscard]] bool still_planted(Planted kind, const std::filesystem::path& path);

// A file of the user's outside the folder under test, holding a text of its own.
class OutsideFile {
 public:
  explicit OutsideFile(std::filesystem::path path, std::string text = "the user's own file\n");

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Its text is still what it was made with.
  [[nodiscard]] bool unchanged() const;

 private:
  std::filesystem::path path_;
  std::string text_;
};

}  // namespace vantrel::test
