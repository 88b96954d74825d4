#include "support/fake_client_jar.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::test {

const std::string& fake_client_jar() {
  static std::once_flag once;
  static std::string bytes;
  std::call_once(once, [] {
    TempDir dir;
    const std::string command = "javac -nowarn -XDignore.symbol.file -d '" + dir.path().string() + "' '" +
                                std::string(VANTREL_TEST_DATA) + "/minecraft/FakeClient.java' 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("javac failed for FakeClient");
    write_zip(dir / "client.jar",
              std::vector<ZipEntry>{ZipEntry::file("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n"),
                                    ZipEntry::file("FakeClient.class", read_file(dir / "FakeClient.class"))});
    bytes = read_file(dir / "client.jar");
  });
  return bytes;
}

}  // namespace vantrel::test
