#include "core/engine/validate/descriptor.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "core/engine/validate/platform.hpp"
#include "core/engine/validate/rules.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::GameDescriptor;

std::vector<PlacedText> placed_texts(const GameDescriptor& descriptor) {
  std::vector<PlacedText> texts;
  for (const auto& [name, platform] : descriptor.platforms) {
    for (const std::string& arg : platform.launch.args) texts.push_back({arg, Place::command_line});
    for (const auto& [variable, value] : platform.launch.env) texts.push_back({value, Place::environment});
  }
  for (const descriptor::ConfigFile& file : descriptor.config) {
    for (const auto& [key, value] : file.keys) texts.push_back({value, Place::config_file});
  }
  return texts;
}

}  // namespace

DescriptorValidation::DescriptorValidation(const GameDescriptor& descriptor, DescriptorAuthor author)
    : d_(descriptor),
      author_(author),
      setting_keys_(declared_setting_keys(descriptor)),
      port_names_(declared_port_names(descriptor)),
      texts_(placed_texts(descriptor)),
      access_(descriptor_local_access(descriptor)) {}

DescriptorReport DescriptorValidation::run() {
  check_identity();
  check_licence();
  check_settings();
  check_ports();
  check_readiness();
  check_console();
  check_stop();
  check_bind_address();
  validate_platform_runtime(d_, report_, author_);
  check_config_files();
  check_saves();
  check_client();
  check_player_count();
  check_extension();
  check_extension_values();
  return std::move(report_);
}

const descriptor::Port* DescriptorValidation::first_port(std::string_view name) const {
  auto found = std::ranges::find(d_.ports, name, &descriptor::Port::name);
  return found == d_.ports.end() ? nullptr : &*found;
}

bool DescriptorValidation::any_text_holds(const std::vector<PlacedText>& texts,
                                          const std::function<bool(const Placeholder&)>& wanted) {
  for (const PlacedText& placed : texts) {
    auto placeholders = template_placeholders(placed.text);
    if (placeholders && std::ranges::any_of(*placeholders, wanted)) return true;
  }
  return false;
}

DescriptorReport validate_descriptor(const GameDescriptor& descriptor, DescriptorAuthor author) {
  return DescriptorValidation(descriptor, author).run();
}

std::vector<std::string> launch_and_config_texts(const GameDescriptor& descriptor) {
  std::vector<std::string> texts;
  for (const PlacedText& placed : placed_texts(descriptor)) texts.emplace_back(placed.text);
  return texts;
}

extensions::LocalAccess descriptor_local_access(const GameDescriptor& descriptor) {
  if (!descriptor.extension) return {};
  const extensions::ExtensionSpec* spec = extensions::extension_by_name(descriptor.extension->name);
  const json::Value& config = descriptor.extension->config.get();
  if (spec == nullptr) return {};
  if (config.is_null()) return spec->local_access(json::Value::object());
  if (config.is_object()) return spec->local_access(config);
  return {};
}

}  // namespace vantrel::core::engine
