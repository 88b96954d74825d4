#include "core/engine/validate/rules.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/engine/template.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::PortProto;

}  // namespace

void DescriptorValidation::check_extension() {
  if (!d_.extension) return;
  const std::string& name = d_.extension->name;
  if (name.empty() || !std::ranges::all_of(name, is_id_char)) {
    problem(
        fmt::format("this game names its extension \"{}\", which is not an "
                    "extension name: use lowercase letters, digits and "
                    "dashes.",
                    name));
    return;
  }
  spec_ = extensions::extension_by_name(name);
  if (spec_ == nullptr) {
    problem(
        fmt::format("this game needs a part of Vantrel called \"{}\" that "
                    "this version does not have. Updating Vantrel should "
                    "fix it.",
                    name));
    return;
  }

  const json::Value& config = d_.extension->config.get();
  if (config.is_null()) {
    spec_->validate(json::Value::object(), d_, report_.problems, report_.warnings);
  } else if (config.is_object()) {
    spec_->validate(config, d_, report_.problems, report_.warnings);
  } else {
    problem(fmt::format("this game's settings for its \"{}\" extension are not an object.", name));
  }

  for (const std::string& port_name : access_.ports) {
    const descriptor::Port* port = first_port(port_name);
    if (port == nullptr) {
      problem(
          fmt::format("the \"{}\" extension reaches a port called "
                      "\"{}\", which this game does not declare.",
                      name, port_name));
      continue;
    }
    if (port->expose) {
      problem(
          fmt::format("the port \"{}\" carries this game's admin API, which "
                      "its \"{}\" extension reaches, and must not be "
                      "published to the internet.",
                      port_name, name));
    }
    if (port->proto == PortProto::udp) {
      problem(
          fmt::format("the port \"{}\", which the \"{}\" extension "
                      "reaches over HTTP, has to be TCP.",
                      port_name, name));
    }
  }

  for (const std::string& secret : access_.secrets) {
    if (secret.empty()) continue;
    auto gives_secret = [&](const Placeholder& p) { return p.kind == PlaceholderKind::secret && p.argument == secret; };
    if (any_text_holds(texts_, gives_secret)) continue;
    warning(
        fmt::format("the \"{}\" extension signs in to the server with the "
                    "secret \"{}\", and nothing in this game's launch line "
                    "or configuration gives that password to the game, so "
                    "the server will refuse it.",
                    name, secret));
  }
}

void DescriptorValidation::check_extension_values() {
  for (const PlacedText& placed : texts_) {
    auto placeholders = template_placeholders(placed.text);
    if (!placeholders) continue;
    for (const Placeholder& p : *placeholders) {
      if (p.kind != PlaceholderKind::extension) continue;
      if (!d_.extension) {
        problem(
            fmt::format("\"{}\" uses {{extension:{}}}, but this game "
                        "names no extension to supply it.",
                        placed.text, p.argument));
        continue;
      }
      if (spec_ == nullptr) continue;  // malformed or unknown: already reported
      auto output = std::ranges::find(spec_->outputs, p.argument, &extensions::OutputSpec::name);
      if (output == spec_->outputs.end()) {
        problem(
            fmt::format("\"{}\" uses \"{}\" from the \"{}\" extension, "
                        "which does not supply it.",
                        placed.text, p.argument, spec_->name));
      } else if (output->secret && placed.place != Place::environment) {
        std::string_view where = placed.place == Place::command_line
                                     ? "on the command line, where any program on this computer "
                                       "can read it"
                                     : "in a configuration file, which is backed up";
        problem(
            fmt::format("\"{}\" puts the \"{}\" extension's secret "
                        "\"{}\" {}. Pass it through the launch "
                        "environment instead.",
                        placed.text, spec_->name, p.argument, where));
      }
    }
  }
}

}  // namespace vantrel::core::engine
