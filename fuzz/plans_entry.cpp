#include "plans_entry.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/fetch.hpp"
#include "core/engine/hosting.hpp"
#include "core/engine/invocation.hpp"
#include "core/engine/setting_values.hpp"
#include "core/engine/template.hpp"
#include "core/engine/validate/descriptor.hpp"
#include "core/json/parse.hpp"
#include "core/unicode.hpp"

namespace vantrel::fuzz {

namespace {

namespace engine = core::engine;

// Texts that leave the engine go to files, command lines and events: they are always
// valid UTF-8 when everything that went in was.
void check_text(std::string_view text) {
  if (!core::unicode::is_valid_utf8(text)) std::abort();
}

// The values a start would render with: the descriptor's own defaults, every declared
// port at its number, and a value for every secret the templates name.
engine::LaunchContext context_for(const core::descriptor::GameDescriptor& descriptor) {
  engine::LaunchContext context;
  if (auto values = engine::check_setting_values(descriptor, {}, "Fuzz Server")) context.settings = std::move(*values);
  for (const auto& port : descriptor.ports) context.ports[port.name] = port.port;
  for (const std::string& text : engine::launch_and_config_texts(descriptor)) {
    auto placeholders = engine::template_placeholders(text);
    if (!placeholders) continue;
    for (const auto& placeholder : *placeholders) {
      if (placeholder.kind == engine::PlaceholderKind::secret) context.secrets[placeholder.argument] = "s3cret";
      if (placeholder.kind == engine::PlaceholderKind::extension) {
        context.extension_outputs[placeholder.argument] = "output";
      }
    }
  }
  context.server_name = "Fuzz Server";
  context.server_dir = "/srv/fuzz";
  context.runtime_dir = "/srv/runtime/fuzz";
  context.bind_address = "127.0.0.1";
  return context;
}

}  // namespace

void plans_one_input(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = core::json::parse_value(text);
  if (!value) return;
  auto descriptor = core::descriptor::deserialize_game_descriptor(std::move(*value));
  if (!descriptor) return;

  const engine::DescriptorReport report = engine::validate_descriptor(*descriptor);
  for (const std::string& problem : report.problems) check_text(problem);

  const std::vector<std::optional<std::string_view>> versions = {std::nullopt, "1.2.3", "../1"};
  for (const auto& [platform, entry] : descriptor->platforms) {
    core::MachineFacts facts{.platform = platform, .cpu_cores = 4, .memory_mb = 8192, .free_disk_mb = 20000};
    for (const auto& version : versions) {
      for (bool accepted : {false, true}) {
        const engine::HostingPlan hosting = engine::plan_hosting(*descriptor, facts, "build-1", accepted, version);
        for (const std::string& blocker : hosting.blockers) check_text(blocker);
      }
      if (auto folder = engine::runtime_directory(*descriptor, platform, "/srv/runtime", version)) {
        check_text(*folder);
      }
      for (const std::optional<std::string_view> installed : {std::optional<std::string_view>{}, {"build-1"}}) {
        (void)engine::plan_download(*descriptor, platform, "/srv/runtime", version, installed);
      }
    }
  }

  // Rendering is only ever asked of a descriptor that validation accepted.
  if (!report.problems.empty()) return;
  const engine::LaunchContext context = context_for(*descriptor);
  for (const auto& [platform, entry] : descriptor->platforms) {
    if (auto invocation = engine::build_invocation(*descriptor, platform, context)) {
      for (const std::string& arg : invocation->args) check_text(arg);
      for (const auto& [name, variable] : invocation->env) check_text(variable);
    }
  }
  for (const auto& file : descriptor->config) {
    for (const auto& [key, value_template] : file.keys) {
      if (auto rendered = engine::render_template(value_template, context); rendered && *rendered) {
        check_text(**rendered);
      }
      (void)engine::render_template_value(value_template, context);
      (void)engine::render_template_scalar(value_template, context);
    }
  }
}

}  // namespace vantrel::fuzz
