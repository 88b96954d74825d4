// Owning handles of libzip's open archives and entries. An archive is only ever read, so its
// handle discards it (nothing is written back); an entry's handle closes it.
#pragma once

#include <zip.h>

#include <memory>

namespace vantrel::core {

struct ZipArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipEntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

using ZipArchive = std::unique_ptr<zip_t, ZipArchiveCloser>;
using ZipEntry = std::unique_ptr<zip_file_t, ZipEntryCloser>;

}  // namespace vantrel::core
