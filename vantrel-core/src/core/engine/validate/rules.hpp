// The rule groups that judge a game descriptor, one file each in this folder, and what they
// share while one descriptor is judged: the descriptor, who wrote it, the names it declares,
// its launch and configuration texts and the report they add to. validate_descriptor
// (descriptor.hpp) runs them in their order; only the validation's own files include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/extensions/extension_spec.hpp"
#include "core/engine/template.hpp"
#include "core/engine/validate/descriptor.hpp"
#include "core/engine/validate/placeholders.hpp"

namespace vantrel::core::engine {

// Where a launch or configuration text ends up, which decides who can read it.
enum class Place : std::uint8_t { command_line, environment, config_file };

struct PlacedText {
  std::string_view text;
  Place place;
};

class DescriptorValidation {
 public:
  DescriptorValidation(const descriptor::GameDescriptor& descriptor, DescriptorAuthor author);

  // Every rule group in turn, each whatever the earlier ones found.
  DescriptorReport run();

 private:
  // Sentences are copied in place from a view: GCC 12 reports a copy out of bounds, which
  // does not happen, when a long literal becomes a temporary string moved into the list.
  void problem(std::string_view sentence) { report_.problems.emplace_back(sentence); }
  void warning(std::string_view sentence) { report_.warnings.emplace_back(sentence); }

  const descriptor::Port* first_port(std::string_view name) const;

  // Lower-case letters, digits and hyphens, which game ids and extension names are made of.
  static bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

  // Whether any of the texts, read as a template, holds a placeholder that `wanted`
  // accepts. Texts the template reader refuses are passed over.
  static bool any_text_holds(const std::vector<PlacedText>& texts,
                             const std::function<bool(const Placeholder&)>& wanted);

  void check_identity();  // identity.cpp
  void check_licence();   // licence.cpp
  // settings.cpp
  void check_settings();
  void check_default(const descriptor::Setting& setting, std::size_t index);
  void check_default_as_started(const descriptor::Setting& setting);
  void check_ports();         // ports.cpp
  void check_readiness();     // readiness.cpp
  void check_console();       // console.cpp
  void check_stop();          // stop.cpp
  void check_bind_address();  // bind_address.cpp
  // config_files.cpp
  void check_config_files();
  void check_json_keys(const descriptor::ConfigFile& file);
  void check_ini_keys(const descriptor::ConfigFile& file);
  void check_saves();  // saves.cpp
  // client.cpp
  void check_client();
  void check_stores();
  void check_join_args();
  void check_player_count();  // player_count.cpp
  // extension.cpp
  void check_extension();
  void check_extension_values();

  const descriptor::GameDescriptor& d_;
  const DescriptorAuthor author_;
  const NameSet setting_keys_;
  const NameSet port_names_;
  const std::vector<PlacedText> texts_;
  const extensions::LocalAccess access_;
  // Set once the extension's name is well formed and known.
  const extensions::ExtensionSpec* spec_ = nullptr;
  DescriptorReport report_;
};

}  // namespace vantrel::core::engine
