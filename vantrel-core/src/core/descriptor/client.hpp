// How players start their own copy of a game and join a hosted server: the join link,
// join arguments, advice, and the stores whose copies the system can start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/read_error.hpp"

namespace vantrel::core::descriptor {

// Any unknown store name reads as `other`: kept, never used to start the game.
enum class StoreKind : std::uint8_t { steam, xbox, other };

// How a copy started from a store joins. Any name but "url" and "args" reads as `info`.
enum class JoinMethod : std::uint8_t { url, args, info };

struct ClientStore {
  StoreKind store = StoreKind::other;
  std::optional<std::uint32_t> app_id;             // Steam
  std::optional<std::string> package_family_name;  // Microsoft Store
  std::optional<std::string> application_id;       // Microsoft Store
  std::optional<std::string> store_id;             // Microsoft Store product page
  JoinMethod join = JoinMethod::info;

  friend bool operator==(const ClientStore&, const ClientStore&) = default;
};

struct Client {
  std::optional<std::string> join_url;  // {host} and {port:X} placeholders
  std::optional<std::string> srv;       // held, never read
  std::optional<std::string> join_hint;
  std::optional<std::vector<std::string>> join_args;
  std::vector<ClientStore> stores;  // in order of preference

  friend bool operator==(const Client&, const Client&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, StoreKind& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, JoinMethod& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, ClientStore& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Client& out, json::ReadContext& ctx);
void write_value(json::Node& out, StoreKind value);
void write_value(json::Node& out, JoinMethod value);
void write_value(json::Node& out, const ClientStore& value);
void write_value(json::Node& out, const Client& value);

}  // namespace vantrel::core::descriptor
