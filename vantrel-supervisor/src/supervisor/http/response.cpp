#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/unicode.hpp"
#include "supervisor/http/client.hpp"
#include "supervisor/http/client_state.hpp"

namespace vantrel::supervisor::http {

namespace detail {

ResponseState::~ResponseState() {
  transfer.reset();
  if (owner && leased_loop) owner->give_back(std::move(leased_loop));
}

}  // namespace detail

Response::Response(std::unique_ptr<detail::ResponseState> state) : state_(std::move(state)) {}
Response::Response(Response&& other) noexcept = default;
Response& Response::operator=(Response&& other) noexcept = default;
Response::~Response() = default;

int Response::status() const { return state_->transfer->status(); }

const std::string& Response::final_url() const { return state_->final_url; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : state_->transfer->headers()) {
    if (core::unicode::equals_ascii_ignore_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const { return state_->transfer->content_length(); }

std::expected<std::string_view, BodyFailure> Response::read(std::size_t max_bytes, const Wait& wait) {
  return state_->transfer->read(max_bytes, wait);
}

std::expected<std::string, BodyFailure> Response::read_all(const Wait& wait) {
  std::string body;
  for (;;) {
    auto piece = state_->transfer->read(std::size_t{1} << 20, wait);
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return body;
    body.append(*piece);
  }
}

}  // namespace vantrel::supervisor::http
