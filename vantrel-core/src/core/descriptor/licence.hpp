// The terms a player accepts before a game's server is downloaded or started, and the
// file in the server folder that records the acceptance.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/read_error.hpp"

namespace vantrel::core::descriptor {

struct LicenceDocument {
  std::string name;
  std::string url;

  friend bool operator==(const LicenceDocument&, const LicenceDocument&) = default;
};

// Written unchanged as the whole content of `file` under the server folder.
struct AcceptVia {
  std::string file;
  std::string contents;

  friend bool operator==(const AcceptVia&, const AcceptVia&) = default;
};

struct Licence {
  std::string name;
  std::string url;  // the one link that summarises the terms
  std::vector<LicenceDocument> documents;
  std::optional<AcceptVia> accept_via;  // none: nothing is written

  friend bool operator==(const Licence&, const Licence&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, LicenceDocument& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, AcceptVia& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Licence& out, json::ReadContext& ctx);
void write_value(json::Node& out, const LicenceDocument& value);
void write_value(json::Node& out, const AcceptVia& value);
void write_value(json::Node& out, const Licence& value);

}  // namespace vantrel::core::descriptor
