// Where the Minecraft installers find their vendors: Mojang's launcher metadata, library
// and resources hosts, PaperMC's builds service, the Forge and NeoForge Maven repositories,
// Fabric's and Quilt's meta services, Modrinth's launcher metadata and Modrinth's API, each
// with the hosts its downloads may come from. The defaults are the vendors' public
// addresses; only tests replace them.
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
  // The client launcher's version and loader manifests; the MODRINTH_LAUNCHER_META_URL
  // variable may name another.
  VendorService modrinth_launcher_meta{"https://launcher-meta.modrinth.com", {"launcher-meta.modrinth.com"}};
  // Libraries named without an address of their own: the Maven path is appended as it is,
  // so this ends in '/'.
  std::string mojang_libraries = "https://libraries.minecraft.net/";
  // Game assets, at "/{first two digits of the hash}/{hash}" below this address.
  std::string mojang_resources = "https://resources.download.minecraft.net";
  // Modrinth's API, version 2, which modpack and mod installs ask; the hosts their files
  // may come from are fixed (core's allowed download hosts).
  std::string modrinth_api = std::string(core::minecraft::modrinth_api_base);
};

// The vendors in force (a copy).
[[nodiscard]] MinecraftVendors minecraft_vendors();
// Replaces them. For tests, which point them at local fixtures.
void set_minecraft_vendors(MinecraftVendors vendors);

}  // namespace vantrel::supervisor
