// An environment variable of this process changed for the life of an object, for a test
// whose code or children read it, and put back as it was afterwards.
#pragma once

#include <optional>
#include <string>

namespace vantrel::test {

class ScopedEnv {
 public:
  // Sets the variable to `value`, or removes it when there is none.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;  // the value before, if it was set
};

}  // namespace vantrel::test
