// Where the Minecraft server installers find their vendors: Mojang's launcher metadata,
// PaperMC's builds service, the Forge and NeoForge Maven repositories and Fabric's and
// Quilt's meta services, each with the hosts its downloads may come from, and Modrinth's
// API. The defaults are the vendors' public addresses; only tests replace them.
#pragma once

#include <string>
#include <vector>

#include "core/minecraft/mods/modrinth_hosts.hpp"

namespace vantrel::supervisor {

struct VendorService {
  // Scheme, host and optional port, without a trailing '/'; the paths are the vendor's.
  std::string address;
  // Hosts that installer addresses named by the service, and every redirect of a download
  // that has no published digest, must stay on.
  std::vector<std::string> download_hosts;
};

struct MinecraftVendors {
  VendorService mojang{
      "https://piston-meta.mojang.com",
      {"piston-meta.mojang.com", "piston-data.mojang.com", "launchermeta.mojang.com", "launcher.mojang.com"}};
  VendorService paper{"https://fill.papermc.io", {"fill.papermc.io", "fill-data.papermc.io"}};
  VendorService forge{"https://maven.minecraftforge.net", {"maven.minecraftforge.net"}};
  VendorService neoforge{"https://maven.neoforged.net", {"maven.neoforged.net"}};
  VendorService fabric{"https://meta.fabricmc.net", {"meta.fabricmc.net", "maven.fabricmc.net"}};
  VendorService quilt{"https://meta.quiltmc.org", {"meta.quiltmc.org", "maven.quiltmc.org"}};
  // Modrinth's API, version 2, which modpack and mod installs ask; the hosts their files
  // may come from are fixed (core's allowed download hosts).
  std::string modrinth_api = std::string(core::minecraft::modrinth_api_base);
};

// The vendors in force (a copy).
[[nodiscard]] MinecraftVendors minecraft_vendors();
// Replaces them. For tests, which point them at local fixtures.
void set_minecraft_vendors(MinecraftVendors vendors);

}  // namespace vantrel::supervisor
