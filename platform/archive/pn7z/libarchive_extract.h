// The libarchive path: every archive the parallel path does not take (other methods and
// filters, BCJ2, what the container reader does not understand), read entry by entry with
// libarchive and written with the same disk writer and safety rules.
#pragma once

#include "platform/archive/pn7z/disk_writer.h"
#include "platform/archive/pn7z/extract_error.h"

struct archive;

namespace pn7z {

// An archive opened for reading with libarchive, freed with its holder.
class LibarchiveReader {
 public:
  LibarchiveReader();
  ~LibarchiveReader();
  LibarchiveReader(const LibarchiveReader&) = delete;
  LibarchiveReader& operator=(const LibarchiveReader&) = delete;
  MaybeError Open(const char* path);
  archive* get() const { return archive_; }

 private:
  archive* archive_;
};

// Extracts every entry of `reader` below the destination of `writer`.
MaybeError ExtractWithLibarchive(LibarchiveReader& reader, DiskWriter& writer);

}  // namespace pn7z
