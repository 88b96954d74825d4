#include "core/engine/extensions/extension_spec.hpp"

#include <array>

#include "core/engine/extensions/hytale_settings.hpp"
#include "core/engine/extensions/palworld_settings.hpp"

namespace vantrel::core::extensions {

namespace {

constexpr std::array<OutputSpec, 3> kHytaleOutputs = {{
    {"sessionToken", true},
    {"identityToken", true},
    {"ownerUuid", false},
}};

const std::array<ExtensionSpec, 2> kSpecs = {{
    {
        .name = "hytale",
        .outputs = kHytaleOutputs,
        .validate = hytale_validate_settings,
        .vendor_hosts = hytale_vendor_hosts,
        .settings_schema = hytale_settings_schema,
        .hides_line = never_hides_line,
        .local_access = no_local_access,
        .stops_server = false,
        .answers_ready = false,
        .lists_players = false,
    },
    {
        .name = "palworld",
        .outputs = {},
        .validate = palworld_validate_settings,
        .vendor_hosts = no_vendor_hosts,
        .settings_schema = palworld_settings_schema,
        .hides_line = palworld_hides_line,
        .local_access = palworld_local_access,
        .stops_server = true,
        .answers_ready = true,
        .lists_players = true,
    },
}};

}  // namespace

std::span<const ExtensionSpec> builtin_extension_specs() { return kSpecs; }

const ExtensionSpec* extension_by_name(std::string_view name) {
  for (const ExtensionSpec& spec : kSpecs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

bool never_hides_line(std::string_view /*line*/) { return false; }

LocalAccess no_local_access(const json::Value& /*config*/) { return {}; }

std::vector<std::string> no_vendor_hosts(const json::Value& /*config*/) { return {}; }

}  // namespace vantrel::core::extensions
