#include "core/json/box.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::core::json {

Box::Box() : value_(std::make_unique<Value>()) {}
Box::Box(Value value) : value_(std::make_unique<Value>(std::move(value))) {}
Box::Box(const Box& other) : value_(std::make_unique<Value>(other.get())) {}
Box::Box(Box&& other) noexcept : value_(std::move(other.value_)) {}
Box& Box::operator=(const Box& other) {
  if (this != &other) value_ = std::make_unique<Value>(other.get());
  return *this;
}
Box& Box::operator=(Box&& other) noexcept {
  value_ = std::move(other.value_);
  return *this;
}
Box::~Box() = default;

// A moved-from box reads as null rather than failing.
const Value& Box::get() const {
  static const Value null_value;
  return value_ ? *value_ : null_value;
}

Value& Box::get() {
  if (!value_) value_ = std::make_unique<Value>();
  return *value_;
}

bool Box::is_null() const { return !value_ || value_->is_null(); }

bool operator==(const Box& a, const Box& b) { return same_value(a.get(), b.get()); }

}  // namespace vantrel::core::json
