#include "core/engine/hosting.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "core/engine/fetch.hpp"
#include "core/engine/validate/descriptor.hpp"
#include "core/engine/versions.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::GameDescriptor;

constexpr std::uint64_t kMbPerGb = 1024;
constexpr double kWholeGbSnap = 0.05;

std::string_view game_name(const GameDescriptor& descriptor) {
  return descriptor.name.empty() ? std::string_view("This game") : std::string_view(descriptor.name);
}

std::string hosts_phrase(const std::vector<std::string>& hosts) {
  if (hosts.empty()) return "no computer Vantrel supports";
  if (hosts.size() == 1) return hosts.front();
  std::string phrase;
  for (std::size_t i = 0; i + 1 < hosts.size(); ++i) {
    if (i > 0) phrase += ", ";
    phrase += hosts[i];
  }
  return fmt::format("{} and {}", phrase, hosts.back());
}

double gigabytes(std::uint64_t mb) { return static_cast<double>(mb) / static_cast<double>(kMbPerGb); }

// GB with `digits` decimals, halves rounded away from zero like the whole-number snap.
// A size in MB divided by 1024 and scaled by 10 or 100 is exact in a double, so a half
// is seen as a half.
std::string gb_text(std::uint64_t mb, int digits) {
  const double scale = digits == 1 ? 10.0 : 100.0;
  return fmt::format("{:.{}f} GB", std::round(gigabytes(mb) * scale) / scale, digits);
}

std::string size_text(std::uint64_t mb) {
  if (mb < kMbPerGb) return fmt::format("{} MB", mb);
  const double gb = gigabytes(mb);
  const double whole = std::round(gb);
  if (std::abs(gb - whole) < kWholeGbSnap) return fmt::format("{} GB", static_cast<std::uint64_t>(whole));
  return gb_text(mb, 1);
}

bool server_present(const std::expected<DownloadPlan, DownloadPlanError>& plan) {
  if (!plan) return false;
  return std::visit(
      [](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, DownloadPlan::Installed>) return true;
        if constexpr (std::is_same_v<P, DownloadPlan::Steam>) return !p.nothing_installed;
        if constexpr (std::is_same_v<P, DownloadPlan::Tool> || std::is_same_v<P, DownloadPlan::Bootstrap>) {
          return p.installed.has_value();
        }
        return false;
      },
      plan->value);
}

// The sentences formed here begin with an ASCII letter, whose upper case is one letter.
std::string capitalised(std::string_view sentence) {
  if (sentence.empty()) return {};
  unicode::Decoded first = unicode::decode_at(sentence, 0);
  std::string out;
  if (first.valid && first.scalar >= U'a' && first.scalar <= U'z') {
    out.push_back(static_cast<char>(first.scalar - U'a' + U'A'));
  } else {
    out.append(sentence.substr(0, first.length));
  }
  out.append(sentence.substr(first.length));
  return out;
}

std::optional<std::string> published_ports_warning(const GameDescriptor& descriptor) {
  // Group text to the ports published under it, groups in byte order.
  std::map<std::string, std::vector<const descriptor::Port*>> groups;
  for (const descriptor::Port& port : descriptor.ports) {
    if (!port.expose) continue;
    const std::string& group = port.service && !port.service->empty() ? *port.service : port.name;
    groups[group].push_back(&port);
  }
  std::string sentence;
  if (groups.size() >= 2) {
    std::string names;
    for (const auto& [group, ports] : groups) {
      if (!names.empty()) names += ", ";
      names += group;
    }
    sentence = fmt::format(
        "this game exposes {} groups of ports ({}), and Vantrel "
        "can publish only one group per server today.",
        groups.size(), names);
  } else if (groups.size() == 1) {
    const auto& [group, ports] = *groups.begin();
    auto tcp =
        std::ranges::count_if(ports, [](const descriptor::Port* p) { return p->proto == descriptor::PortProto::tcp; });
    if (tcp >= 2) {
      sentence = fmt::format(
          "this game needs {} TCP ports in its \"{}\" group, and "
          "Vantrel can publish only one per group today.",
          tcp, group);
    }
  }
  if (sentence.empty()) return std::nullopt;
  return fmt::format("{} Players will be able to reach only the first group.", capitalised(sentence));
}

}  // namespace

HostingPlan plan_hosting(const GameDescriptor& descriptor, const MachineFacts& machine,
                         std::optional<std::string_view> installed, bool licence_accepted,
                         std::optional<std::string_view> version, DescriptorAuthor author) {
  HostingPlan plan;
  const std::string_view name = game_name(descriptor);
  const descriptor::Requires& requires_ = descriptor.requires_;

  DescriptorReport report = validate_descriptor(descriptor, author);
  plan.blockers = std::move(report.problems);
  plan.warnings = std::move(report.warnings);

  if (std::ranges::find(descriptor.hosts, machine.platform) == descriptor.hosts.end()) {
    plan.blockers.push_back(
        fmt::format("{} cannot be hosted on this computer. It runs on {}.", name, hosts_phrase(descriptor.hosts)));
  }

  if (requires_.ram_mb != 0 && machine.memory_mb != 0 && machine.memory_mb < requires_.ram_mb) {
    SizeTexts sizes = format_size_mb(requires_.ram_mb, machine.memory_mb);
    plan.blockers.push_back(
        fmt::format("{} needs {} of memory and this computer has {}.", name, sizes.needed, sizes.present));
  }

  auto download = plan_download(descriptor, machine.platform, "", version, installed);
  plan.server_present = server_present(download);
  // A platform this build cannot download for would fail every fetch. A platform
  // missing from the descriptor is already a blocker (the hosts check or validation).
  if (!download && download.error().kind == DownloadPlanError::Kind::unsupported &&
      descriptor.platforms.contains(machine.platform)) {
    plan.blockers.push_back(download.error().message);
  }

  if (version) {
    auto platform = descriptor.platforms.find(machine.platform);
    if (platform != descriptor.platforms.end() &&
        platform->second.runtime.source == descriptor::RuntimeSource::vendor) {
      if (auto checked = check_plain_version(*version); !checked) plan.blockers.push_back(std::move(checked.error()));
    }
  }

  if (!plan.server_present && requires_.disk_mb != 0 && machine.free_disk_mb != 0 &&
      machine.free_disk_mb < requires_.disk_mb) {
    SizeTexts sizes = format_size_mb(requires_.disk_mb, machine.free_disk_mb);
    plan.blockers.push_back(
        fmt::format("{} needs {} of free space and this drive has {}.", name, sizes.needed, sizes.present));
  }

  if (requires_.cpu_cores && machine.cpu_cores && *machine.cpu_cores < *requires_.cpu_cores) {
    plan.warnings.push_back(
        fmt::format("{} expects {} processor cores and this computer has {}. "
                    "It will run, and it may struggle.",
                    name, *requires_.cpu_cores, *machine.cpu_cores));
  }

  if (!licence_acceptance_message(descriptor, licence_accepted)) {
    std::string notice = fmt::format(
        "Nobody has accepted {} yet. {} cannot be "
        "downloaded until somebody does.",
        descriptor.licence->name, name);
    plan.blockers.push_back(notice);
    plan.licence_notice = std::move(notice);
  }

  if (auto ports = published_ports_warning(descriptor)) plan.warnings.push_back(std::move(*ports));

  plan.hostable = plan.blockers.empty();
  return plan;
}

SizeTexts format_size_mb(std::uint64_t needed_mb, std::uint64_t present_mb) {
  SizeTexts texts{size_text(needed_mb), size_text(present_mb)};
  if (texts.needed != texts.present) return texts;
  SizeTexts exact{gb_text(needed_mb, 2), gb_text(present_mb, 2)};
  if (needed_mb < kMbPerGb || present_mb < kMbPerGb || exact.needed == exact.present) {
    return {fmt::format("{} MB", needed_mb), fmt::format("{} MB", present_mb)};
  }
  return exact;
}

std::expected<std::vector<AcceptanceFile>, LicenceNotAccepted> licence_acceptance_message(
    const GameDescriptor& descriptor, bool licence_accepted) {
  if (!descriptor.licence) return {};
  if (!licence_accepted) return std::unexpected(LicenceNotAccepted{});
  const auto& accept_via = descriptor.licence->accept_via;
  if (!accept_via) return {};
  return std::vector<AcceptanceFile>{{accept_via->file, accept_via->contents}};
}

}  // namespace vantrel::core::engine
