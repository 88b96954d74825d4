#include "game/runner/folder/save_mount_record.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/json/write.hpp"
#include "supervisor/files/regular_file.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::runner::save_mount {

namespace {

namespace json = core::json;

// The record's own reading of a mount: both paths required, unlike a descriptor's.
struct RecordedMount {
  std::string runtime;
  std::string server;
};

struct RecordFields {
  std::vector<RecordedMount> mounts;
  std::string job;
  std::optional<std::string> version;
};

json::Status read_value(const json::Node& node, RecordedMount& out, json::ReadContext& ctx);
json::Status read_value(const json::Node& node, RecordFields& out, json::ReadContext& ctx);
void write_value(json::Node& out, const RecordedMount& value);

constexpr json::Shape<RecordedMount, 2> kMountShape{
    "struct Mount",
    "struct Mount with 2 elements",
    {{
        json::field<&RecordedMount::runtime>("runtime", json::Presence::required),
        json::field<&RecordedMount::server>("server", json::Presence::required),
    }},
};

constexpr json::Shape<RecordFields, 3> kRecordShape{
    "struct Record",
    "struct Record with 3 elements",
    {{
        json::field<&RecordFields::mounts>("mounts", json::Presence::required),
        json::field<&RecordFields::job>("job", json::Presence::required),
        json::field<&RecordFields::version>("version", json::Presence::defaulted),
    }},
};

json::Status read_value(const json::Node& node, RecordedMount& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kMountShape, ctx);
}

json::Status read_value(const json::Node& node, RecordFields& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kRecordShape, ctx);
}

// The record is written by hand (write_record_text) for its exact form; these exist
// only because a field table needs both directions.
void write_value(json::Node& out, const RecordedMount& value) { json::write_record(out, value, kMountShape); }

// Moves the finished temporary file into place unless a record is already there. Where
// the file system cannot rename without replacing, a hard link does the same job.
bool place_without_replacing(const std::filesystem::path& temporary, const std::filesystem::path& path) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  if (::link(temporary.c_str(), path.c_str()) != 0) return false;
  ::unlink(temporary.c_str());
  return true;
}

}  // namespace

std::string record_file_name(std::string_view game_id) { return fmt::format(".vantrel-mounts-{}.json", game_id); }

std::string write_record_text(const Record& record) {
  std::string out = "{\"mounts\":[";
  for (std::size_t i = 0; i < record.mounts.size(); ++i) {
    if (i > 0) out += ',';
    core::descriptor::serialize_save_mount(record.mounts[i], out);
  }
  out += "],\"job\":";
  json::append_quoted(out, record.job);
  if (record.version) {
    out += ",\"version\":";
    json::append_quoted(out, *record.version);
  }
  out += '}';
  return out;
}

std::optional<Record> read_record_text(std::string_view text) {
  auto fields = json::read_from_text<RecordFields>(text);
  if (!fields) return std::nullopt;
  Record record{.mounts = {}, .job = std::move(fields->job), .version = std::move(fields->version)};
  for (RecordedMount& mount : fields->mounts) {
    record.mounts.push_back(Mount{.runtime = std::move(mount.runtime), .server = std::move(mount.server)});
  }
  return record;
}

std::expected<void, RecordWriteFailure> create_record_file(const std::filesystem::path& path, const Record& record) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) return std::unexpected(RecordWriteFailure::cannot_create);

  const std::filesystem::path temporary = supervisor::atomic_temporary_path(path);
  auto opened = supervisor::open_regular_file(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!opened) return std::unexpected(RecordWriteFailure::cannot_create);
  supervisor::unique_fd file = std::move(*opened);

  if (!supervisor::write_all(file.get(), write_record_text(record)) || ::fsync(file.get()) != 0) {
    file.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(RecordWriteFailure::cannot_save);
  }
  file.reset();
  if (!place_without_replacing(temporary, path)) {
    ::unlink(temporary.c_str());
    return std::unexpected(RecordWriteFailure::cannot_create);
  }
  // The rename itself becomes durable with the folder; a failure here loses nothing
  // that a crash right after the rename would not.
  supervisor::unique_fd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) (void)::fsync(folder.get());
  return {};
}

void remove_stale_record_temporaries(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  supervisor::remove_stale_atomic_temporaries(folder, path.filename().native());
  // Earlier builds put the process id in place of the ".json" ending, after the leading ".".
  std::string earlier = path.stem().native();
  if (earlier.starts_with('.')) earlier.erase(0, 1);
  supervisor::remove_stale_atomic_temporaries(folder, earlier);
}

}  // namespace vantrel::game::runner::save_mount
