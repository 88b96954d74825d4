#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"

#include "supervisor/threads/process_setting.hpp"

namespace vantrel::supervisor {
namespace {

ProcessSetting<MinecraftVendors>& vendors_setting() {
  static ProcessSetting<MinecraftVendors> setting;
  return setting;
}

}  // namespace

MinecraftVendors minecraft_vendors() { return vendors_setting().get(); }

void set_minecraft_vendors(MinecraftVendors vendors) { vendors_setting().set(std::move(vendors)); }

}  // namespace vantrel::supervisor
