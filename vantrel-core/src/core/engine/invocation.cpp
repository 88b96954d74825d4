#include "core/engine/invocation.hpp"

#include <cstddef>

#include <fmt/format.h>

namespace vantrel::core::engine {

namespace {

bool is_lone_placeholder(std::string_view text) {
  auto parsed = parse_template(text);
  return parsed && parsed->segments.size() == 1 && std::holds_alternative<Placeholder>(parsed->segments[0]);
}

bool is_plain_flag(std::string_view text) {
  return !text.empty() && (text[0] == '-' || text[0] == '+') && text.find('{') == std::string_view::npos;
}

}  // namespace

std::expected<Invocation, std::string> build_invocation(const descriptor::GameDescriptor& descriptor,
                                                        std::string_view platform, const LaunchContext& context) {
  auto found = descriptor.platforms.find(std::string(platform));
  if (found == descriptor.platforms.end()) {
    return std::unexpected(
        fmt::format("{} cannot be hosted on this computer.", descriptor.name.empty() ? "This game" : descriptor.name));
  }
  const descriptor::Launch& launch = found->second.launch;

  Invocation invocation;
  std::vector<std::size_t> kept;  // index in launch.args of each argument in invocation.args
  invocation.args.reserve(launch.args.size());
  kept.reserve(launch.args.size());
  for (std::size_t i = 0; i < launch.args.size(); ++i) {
    auto rendered = render_template(launch.args[i], context);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    if (*rendered) {
      invocation.args.push_back(std::move(**rendered));
      kept.push_back(i);
      continue;
    }
    if (i > 0 && !kept.empty() && kept.back() == i - 1 && is_plain_flag(launch.args[i - 1]) &&
        is_lone_placeholder(launch.args[i])) {
      invocation.args.pop_back();
      kept.pop_back();
    }
  }

  for (const auto& [name, value] : launch.env) {
    auto rendered = render_template(value, context);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    if (*rendered) invocation.env.emplace(name, std::move(**rendered));
  }

  invocation.exe = launch.exe;
  invocation.cwd = launch.cwd.value_or(".");
  invocation.cwd_base = launch.cwd_base;
  return invocation;
}

}  // namespace vantrel::core::engine
