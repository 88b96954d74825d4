// Reading and writing a tagged union whose tag is one member of the object itself
// ({"cmd":"stop","serverId":"s"}), or, where allowed, the first element of an array
// whose further elements are the variant's fields by position (["stop","s"]).
//
// The union is a std::variant. Each alternative says how it takes part:
//   - a named alternative has `static constexpr std::string_view tag`; its fields are
//     read and written by its own `read_value`/`write_value` record overloads;
//   - a named alternative that also has `static constexpr bool fieldless = true` carries
//     nothing and ignores every other member or element, whatever it holds;
//   - at most one catch-all alternative has `static constexpr bool catch_all = true` and
//     a `std::string tag` member: any tag text that names no alternative reads as it.
// Tags are compared exactly, case and all. A tag member given twice never reads.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/json/node.hpp"
#include "core/json/record.hpp"

namespace vantrel::game::protocol {

template <class T>
concept CatchAllAlternative = requires(T& t) {
  requires T::catch_all;
  { t.tag } -> std::same_as<std::string&>;
};

template <class T>
concept NamedAlternative = !CatchAllAlternative<T> && requires {
  { T::tag } -> std::convertible_to<std::string_view>;
};

template <class T>
concept FieldlessAlternative = NamedAlternative<T> && requires {
  requires T::fieldless;
};

struct TaggedUnionForm {
  std::string_view tag_key{};   // "cmd", "event"
  std::string_view expected{};  // what the reader's type error names
  bool array_form = false;      // the array form is accepted
};

namespace detail {

template <class T>
core::json::Status read_alternative(std::string_view tag, const core::json::Node& fields, T& out,
                                    core::json::ReadContext& ctx) {
  if constexpr (CatchAllAlternative<T>) {
    out = T{};
    out.tag = std::string(tag);
    return {};
  } else if constexpr (FieldlessAlternative<T>) {
    out = T{};
    return {};
  } else {
    return read_value(fields, out, ctx);
  }
}

// Reads alternative `I` when its tag is `tag`; false when it is not.
template <class Variant, std::size_t I>
bool try_named(std::string_view tag, const core::json::Node& fields, Variant& out, core::json::ReadContext& ctx,
               core::json::Status& status) {
  using T = std::variant_alternative_t<I, Variant>;
  if constexpr (NamedAlternative<T>) {
    if (tag != T::tag) return false;
    T value{};
    status = read_alternative(tag, fields, value, ctx);
    if (status) out = std::move(value);
    return true;
  } else {
    return false;
  }
}

template <class Variant, std::size_t... I>
constexpr std::optional<std::size_t> catch_all_index(std::index_sequence<I...>) {
  std::optional<std::size_t> found{};
  ((CatchAllAlternative<std::variant_alternative_t<I, Variant>> ? (found = I, 0) : 0), ...);
  return found;
}

template <class Variant, std::size_t... I>
constexpr std::size_t named_count(std::index_sequence<I...>) {
  return (std::size_t{0} + ... + (NamedAlternative<std::variant_alternative_t<I, Variant>> ? 1 : 0));
}

template <class Variant, std::size_t... I>
constexpr auto named_tags(std::index_sequence<I...> seq) {
  std::array<std::string_view, named_count<Variant>(seq)> tags{};
  std::size_t n = 0;
  (
      [&] {
        using T = std::variant_alternative_t<I, Variant>;
        if constexpr (NamedAlternative<T>) tags[n++] = T::tag;
      }(),
      ...);
  return tags;
}

template <class Variant, std::size_t... I>
core::json::Status dispatch(std::string_view tag, const core::json::Node& fields, Variant& out,
                            core::json::ReadContext& ctx, const core::json::Node& blamed,
                            std::index_sequence<I...> seq) {
  core::json::Status status{};
  if ((try_named<Variant, I>(tag, fields, out, ctx, status) || ...)) return status;
  constexpr auto catch_all = catch_all_index<Variant>(std::index_sequence<I...>{});
  if constexpr (catch_all.has_value()) {
    std::variant_alternative_t<*catch_all, Variant> value{};
    status = read_alternative(tag, fields, value, ctx);
    if (status) out = std::move(value);
    return status;
  } else {
    static constexpr auto tags = named_tags<Variant>(seq);
    return std::unexpected(core::json::custom_error(
        "unknown variant `" + std::string(tag) + "`, expected " + core::json::expected_variants(tags), blamed));
  }
}

}  // namespace detail

template <class Variant>
[[nodiscard]] core::json::Status read_tagged_union(const core::json::Node& node, Variant& out,
                                                   core::json::ReadContext& ctx, const TaggedUnionForm& form) {
  using core::json::Node;
  constexpr auto indices = std::make_index_sequence<std::variant_size_v<Variant>>{};
  static_assert(detail::catch_all_index<Variant>(indices).has_value() ||
                    detail::named_count<Variant>(indices) == std::variant_size_v<Variant>,
                "every alternative is named or the catch-all");

  if (node.kind == Node::Kind::object) {
    const Node* tag = nullptr;
    for (const auto& [key, member] : node.members) {
      if (key != form.tag_key) continue;
      if (tag != nullptr) return std::unexpected(core::json::duplicate_field(key, member));
      tag = &member;
    }
    if (tag == nullptr) return std::unexpected(core::json::missing_field(form.tag_key, node));
    if (tag->kind != Node::Kind::string) return std::unexpected(core::json::invalid_type(*tag, "a string"));
    return detail::dispatch(tag->string, node, out, ctx, *tag, indices);
  }
  if (node.kind == Node::Kind::array && form.array_form) {
    if (node.items.empty()) return std::unexpected(core::json::invalid_length(0, "a tag first", node));
    const Node& tag = node.items.front();
    if (tag.kind != Node::Kind::string) return std::unexpected(core::json::invalid_type(tag, "a string"));
    // The fields are the elements after the tag, read as the variant's own array form.
    Node fields{};
    fields.kind = Node::Kind::array;
    fields.begin = node.begin;
    fields.end = node.end;
    fields.items.assign(node.items.begin() + 1, node.items.end());
    return detail::dispatch(tag.string, fields, out, ctx, tag, indices);
  }
  return std::unexpected(core::json::invalid_type(node, form.expected));
}

// Writes the union as an object whose first member is the tag, followed by the
// variant's own members in their declared order.
template <class Variant>
void write_tagged_union(core::json::Node& out, const Variant& value, std::string_view tag_key) {
  using core::json::Node;
  std::visit(
      [&](const auto& alternative) {
        using T = std::decay_t<decltype(alternative)>;
        Node fields{};
        std::string tag{};
        if constexpr (CatchAllAlternative<T>) {
          tag = alternative.tag;
        } else {
          tag = std::string(T::tag);
          if constexpr (!FieldlessAlternative<T>) write_value(fields, alternative);
        }
        out = Node{};
        out.kind = Node::Kind::object;
        out.members.reserve(fields.members.size() + 1);
        Node tag_node{};
        tag_node.kind = Node::Kind::string;
        tag_node.string = std::move(tag);
        out.members.emplace_back(std::string(tag_key), std::move(tag_node));
        for (auto& member : fields.members) out.members.push_back(std::move(member));
      },
      value);
}

}  // namespace vantrel::game::protocol
