#include "supervisor/fetcher/small_file.hpp"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "supervisor/fetcher/download_worker.hpp"
#include "supervisor/fetcher/fetch_conventions.hpp"
#include "supervisor/fetcher/install_records.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/http/url.hpp"

namespace vantrel::supervisor {

std::expected<std::string, std::string> fetch_small_file(std::string_view address, const FetchRequest& request) {
  if (!address.starts_with("https://")) {
    return std::unexpected(
        "this game's installer address is not a secure (https) one, so Vantrel will not download from it.");
  }
  if (!http::origin_of(address)) return std::unexpected("this game's installer address is not one Vantrel can read.");

  // Named after this process and thread, so concurrent fetches never share a part file.
  const auto part = request.base_folder / fmt::format(".vantrel-small-{}-{}.part", ::getpid(), ::syscall(SYS_gettid));
  remove_file_quietly(part);
  const std::string too_much = fmt::format(
      "{} sent far more than a version list or checksum, so Vantrel has not used it.", download_host_label(address));

  auto downloaded = download_worker(address, part, std::nullopt, small_file_limit, std::nullopt, request);
  std::expected<std::string, std::string> body = std::unexpected(std::string());
  if (downloaded) {
    auto read = read_whole_file(part.string());
    body = read ? std::expected<std::string, std::string>(std::move(*read))
                : std::unexpected(fmt::format("Vantrel could not read {}.", part.string()));
  } else {
    body = std::unexpected(downloaded.error() == oversize_download_message(address) ? too_much : downloaded.error());
  }
  remove_file_quietly(part);
  if (!body) return body;
  if (body->size() > small_file_limit) return std::unexpected(too_much);
  return body;
}

}  // namespace vantrel::supervisor
