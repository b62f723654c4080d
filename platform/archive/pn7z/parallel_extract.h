// The parallel path: the parts of planned LZMA2 folders (and stream folders, one part each)
// decoded on a bounded pool of worker threads, each writing its bytes straight into their
// files; an ordered x86 filter pass where an LZMA2 folder has one; every file's CRC (and each
// folder's) checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/archive/pn7z/byte_source.h"
#include "platform/archive/pn7z/disk_writer.h"
#include "platform/archive/pn7z/extract_error.h"
#include "platform/archive/pn7z/extraction_plan.h"

namespace pn7z {

struct ParallelOptions {
  uint64_t memory_budget = 64ull << 20;  // decoders and buffers of all workers together
  unsigned threads = 0;                  // 0: one per processor
};

struct ParallelStats {
  unsigned parts = 0;
  unsigned workers = 0;
  uint64_t peak_memory = 0;  // of decoders and buffers
};

// What an extraction made, for taking it away after a failure.
struct MadePaths {
  std::vector<std::string> files, folders;
  void Take(const DiskWriter& writer);
};

// The threads an extraction starts besides the caller's: the decoding workers, and a worker's
// second thread that writes behind it. Each runs on an alternate signal stack of its own, so the
// host's crash handler reports a stack overflow there as on the host's other threads.
enum class ExtractionThread { kDecoder, kWriteBehind };

// Test hook: when set, runs first on every extraction thread (its alternate stack already in
// place), so a test can make a fault happen there. nullptr: none.
void SetThreadStartHookForTesting(void (*hook)(ExtractionThread));

// Extracts `plan` from `source` below `destination`. Every worker has been joined when it
// returns; `made` lists what was written, also on failure.
MaybeError ExtractInParallel(const ByteSource& source, const ExtractionPlan& plan, const Destination& destination,
                             const ParallelOptions& options, ParallelStats* stats, MadePaths* made);

}  // namespace pn7z
