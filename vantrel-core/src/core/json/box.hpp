// A free JSON value held inside a record. Records that hold one stay cheap to include:
// only code that looks inside the value needs the full JSON header.
#pragma once

#include <memory>

#include "core/json/value.hpp"

namespace vantrel::core::json {

class Box {
 public:
  Box();             // null
  Box(Value value);  // NOLINT(google-explicit-constructor): a box is its value
  Box(const Box& other);
  Box(Box&& other) noexcept;
  Box& operator=(const Box& other);
  Box& operator=(Box&& other) noexcept;
  ~Box();

  [[nodiscard]] const Value& get() const;
  [[nodiscard]] Value& get();
  [[nodiscard]] bool is_null() const;

  // Same kind and content, as `same_value` compares.
  friend bool operator==(const Box& a, const Box& b);

 private:
  std::unique_ptr<Value> value_;
};

}  // namespace vantrel::core::json
