// File-system paths inside request records: a JSON string on the wire, a
// std::filesystem::path in the record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json/node.hpp"
#include "core/json/record.hpp"

namespace vantrel::game::protocol {

namespace detail {

template <class M>
struct path_member;
template <class R, class T>
struct path_member<T R::*> {
  using record = R;
  using type = T;
};

inline core::json::Status read_path(const core::json::Node& node, std::filesystem::path& out,
                                    core::json::ReadContext& ctx) {
  std::string text;
  if (auto r = read_value(node, text, ctx); !r) return r;
  out = std::filesystem::path(std::move(text));
  return {};
}

}  // namespace detail

// A field of kind path, for a member of type path or optional<path>; an absent
// optional path is left out when written.
template <auto Member>
constexpr auto path_field(std::string_view key, core::json::Presence presence = core::json::Presence::defaulted) {
  using R = typename detail::path_member<decltype(Member)>::record;
  using T = typename detail::path_member<decltype(Member)>::type;
  static_assert(std::is_same_v<T, std::filesystem::path> || std::is_same_v<T, std::optional<std::filesystem::path>>);
  return core::json::Field<R>{
      key,
      presence,
      [](const core::json::Node& node, R& record, core::json::ReadContext& ctx) -> core::json::Status {
        if constexpr (std::is_same_v<T, std::filesystem::path>) {
          return detail::read_path(node, record.*Member, ctx);
        } else {
          if (node.kind == core::json::Node::Kind::null) {
            (record.*Member).reset();
            return {};
          }
          std::filesystem::path path;
          if (auto r = detail::read_path(node, path, ctx); !r) return r;
          record.*Member = std::move(path);
          return {};
        }
      },
      [](core::json::Node& out, const R& record) -> bool {
        if constexpr (std::is_same_v<T, std::filesystem::path>) {
          core::json::write_value(out, (record.*Member).string());
        } else {
          if (!(record.*Member)) return false;
          core::json::write_value(out, (record.*Member)->string());
        }
        return true;
      },
  };
}

}  // namespace vantrel::game::protocol
