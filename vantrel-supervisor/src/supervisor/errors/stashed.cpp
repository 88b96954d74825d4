#include "supervisor/errors/stashed.hpp"

#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vantrel::supervisor::errors {

namespace json = core::json;
using json::Presence;

namespace {

constexpr json::Shape<Stashed, 2> kStashedShape{"struct Stashed",
                                                "struct Stashed with 2 elements",
                                                {
                                                    json::field<&Stashed::context>("context", Presence::optional),
                                                    json::field<&Stashed::occurrence>("occurrence", Presence::required),
                                                }};

}  // namespace

json::Status read_value(const json::Node& node, Stashed& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kStashedShape, ctx);
}

void write_value(json::Node& out, const Stashed& value) { json::write_record(out, value, kStashedShape); }

std::string write_stashed(const Stashed& stashed) { return json::write_compact(json::to_node_typed(stashed)); }

std::optional<Stashed> read_stashed(std::string_view text) {
  auto node = json::parse_node(text);
  if (!node || core::reporting::has_repeated_key(*node)) return std::nullopt;
  auto stashed = json::read_from_node<Stashed>(*node, json::ReadContext{.refuse_duplicates = true});
  if (!stashed) return std::nullopt;
  return std::move(*stashed);
}

}  // namespace vantrel::supervisor::errors
