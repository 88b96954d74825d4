// Tests that run code in another current folder: the folder is set for the guard's life
// and the previous one restored afterwards.
#pragma once

#include <filesystem>

namespace vantrel::test {

class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(previous_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace vantrel::test
