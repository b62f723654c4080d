// Threads and order. The calling thread makes the folders, the empty files and the files that
// more than one part writes (shared files), then starts the workers. A worker takes the next
// part from a shared counter, decodes it with its own liblzma decoder and writes each byte to
// its file at its offset: a file that lies in one part is created, written, CRC-checked and
// closed by that worker; a shared file's piece CRCs are kept per part and combined later.
// A folder under the x86 filter is written unfiltered by the workers; the calling thread then
// filters it in one ordered pass as soon as each part is done (read back, convert, write),
// checking the CRCs on the way. A stream folder (filters over LZMA or LZMA2, Deflate64) is one
// job, decoded in order by one worker through the same writing. Part completion, the pieces and
// the first error are guarded by one mutex; a failure stops the workers at their next buffer.
// All workers are joined before the call returns, whatever happened. Every thread started here
// sets up its alternate signal stack first (StartThread).
#include "platform/archive/pn7z/parallel_extract.h"

#include <errno.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "platform/archive/pn7z/bcj_x86.h"
#include "platform/archive/pn7z/entry_path.h"
#include "platform/archive/pn7z/memory_meter.h"
#include "platform/archive/pn7z/pn7z_api.h"
#include "platform/archive/pn7z/stream_folder.h"
#include "platform/crash/alt_stack.h"

namespace pn7z {
namespace {

constexpr size_t kInputBuffer = 256 << 10;
constexpr size_t kOutputBuffer = 1 << 20;
constexpr size_t kFilterWindow = 1 << 20;

uint32_t Crc(uint32_t crc, const uint8_t* data, size_t size) {
  while (size > 0) {
    const uInt n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, data, n));
    data += n;
    size -= n;
  }
  return crc;
}

uint32_t CrcCombine(uint32_t first, uint32_t second, uint64_t second_size) {
  return static_cast<uint32_t>(crc32_combine64(first, second, static_cast<z_off64_t>(second_size)));
}

std::atomic<void (*)(ExtractionThread)> g_thread_start_hook{nullptr};

// Starts one of the extraction's threads: `body` runs on an alternate signal stack.
template <typename Body>
std::thread StartThread(ExtractionThread kind, Body body) {
  return std::thread([kind, body = std::move(body)]() mutable {
    const platform::crash::AltStack alt_stack;
    if (auto* hook = g_thread_start_hook.load()) hook(kind);
    body();
  });
}

ExtractError Damaged(const std::string& what) { return {PN7Z_E_READ, "archive damaged: " + what}; }

MaybeError WriteAll(int fd, const uint8_t* data, size_t size, uint64_t offset, const std::string& name) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ExtractError{PN7Z_E_WRITE, "cannot write " + name + ": " + std::strerror(n < 0 ? errno : EIO)};
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

MaybeError ReadAll(int fd, uint8_t* data, size_t size, uint64_t offset, const std::string& name) {
  while (size > 0) {
    ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ExtractError{PN7Z_E_WRITE, "cannot read back " + name};
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

// The dictionary a part's decoder needs: the folder's, but never more than the part's output.
uint32_t PartDictionary(const PlannedFolder& folder, const Lzma2Part& part) {
  uint64_t d = std::min(folder.dictionary, part.unpacked_size);
  return static_cast<uint32_t>(std::max<uint64_t>(d, LZMA_DICT_SIZE_MIN));
}

struct Job {
  uint32_t folder;
  uint32_t part;
};

struct Piece {
  uint32_t part;
  uint32_t crc;
  uint64_t size;
};

class ParallelRun {
 public:
  ParallelRun(const ByteSource& source, const ExtractionPlan& plan, const Destination& destination)
      : source_(source), plan_(plan), destination_(destination), file_crcs_(plan.files.size()),
        pieces_(plan.files.size()) {}

  MaybeError Execute(const ParallelOptions& options, ParallelStats* stats, MadePaths* made);

 private:
  class Sink;
  class FolderFiles;

  void Work(DiskWriter* writer);
  // `spare`: a second output buffer, for writing on a second thread while decoding goes on.
  MaybeError DecodePart(const Job& job, DiskWriter& writer, uint8_t* in, uint8_t* out, uint8_t* spare);
  MaybeError DecodeStream(const Job& job, DiskWriter& writer, uint8_t* in, uint8_t* out);
  MaybeError Prepare(DiskWriter& writer);
  MaybeError FilterFolder(uint32_t folder, DiskWriter& writer);
  // Waits until the part is decoded; false when the run failed meanwhile.
  bool WaitForPart(uint32_t folder, uint32_t part);
  MaybeError FinishSharedFiles(DiskWriter& writer);
  MaybeError CheckFolderCrcs();
  void Fail(ExtractError error);
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  size_t JobIndex(uint32_t folder, uint32_t part) const { return first_job_[folder] + part; }

  const ByteSource& source_;
  const ExtractionPlan& plan_;
  const Destination& destination_;
  MemoryMeter meter_;
  std::vector<Job> jobs_;
  std::vector<size_t> first_job_;  // per folder
  std::atomic<size_t> next_job_{0};
  std::atomic<bool> failed_{false};
  bool write_behind_ = false;  // set before the workers start
  // Each file's whole CRC, written by the one thread that finishes the file; read after join.
  std::vector<uint32_t> file_crcs_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<char> done_;                   // per job
  std::vector<std::vector<Piece>> pieces_;   // per shared file
  std::optional<ExtractError> error_;
};

void ParallelRun::Fail(ExtractError error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!error_) error_ = std::move(error);
  failed_.store(true);
  changed_.notify_all();
}

// Writes a part's output into the files it covers, from the part's first byte on.
class ParallelRun::Sink {
 public:
  Sink(ParallelRun& run, const Job& job, DiskWriter& writer)
      : run_(run), job_(job), folder_(run.plan_.folders[job.folder]), writer_(writer),
        pos_(folder_.parts[job.part].unpacked_offset) {
    // The first file whose data ends past the part's start.
    auto it = std::upper_bound(folder_.files.begin(), folder_.files.end(), pos_, [&](uint64_t at, uint32_t f) {
      const PlannedFile& file = run_.plan_.files[f];
      return at < file.offset + file.size;
    });
    next_ = static_cast<size_t>(it - folder_.files.begin());
  }

  MaybeError Write(const uint8_t* data, size_t size) {
    while (size > 0) {
      if (next_ >= folder_.files.size()) return Damaged("a folder holds more than its files");
      const uint32_t index = folder_.files[next_];
      const PlannedFile& file = run_.plan_.files[index];
      const uint64_t end = file.offset + file.size;
      if (!fd_.valid()) {
        MaybeError e = file.shared ? writer_.OpenMade(file.path, false, &fd_) : writer_.CreateFile(file.path, file.mode, &fd_);
        if (e) return e;
        crc_ = 0;
        piece_ = 0;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(size, end - pos_));
      if (auto e = WriteAll(fd_.get(), data, take, pos_ - file.offset, file.name)) return e;
      if (!folder_.bcj) crc_ = Crc(crc_, data, take);
      piece_ += take;
      pos_ += take;
      data += take;
      size -= take;
      if (pos_ == end) {
        if (auto e = Close(index)) return e;
        ++next_;
      }
    }
    return std::nullopt;
  }

  // The part's end: a file that goes on in the next part keeps its piece.
  MaybeError Finish() {
    if (fd_.valid()) return Close(folder_.files[next_]);
    return std::nullopt;
  }

 private:
  MaybeError Close(uint32_t index) {
    const PlannedFile& file = run_.plan_.files[index];
    if (file.shared) {
      fd_.Reset();
      if (!folder_.bcj) {
        std::lock_guard<std::mutex> lock(run_.mu_);
        run_.pieces_[index].push_back({job_.part, crc_, piece_});
      }
      return std::nullopt;
    }
    if (!folder_.bcj) {
      run_.file_crcs_[index] = crc_;
      if (file.crc && *file.crc != crc_) return Damaged("CRC mismatch in " + file.name);
      if (file.mtime) SetModifiedTime(fd_.get(), *file.mtime);
    }
    fd_.Reset();
    return std::nullopt;
  }

  ParallelRun& run_;
  const Job job_;
  const PlannedFolder& folder_;
  DiskWriter& writer_;
  uint64_t pos_;
  size_t next_ = 0;
  UniqueFd fd_;
  uint32_t crc_ = 0;
  uint64_t piece_ = 0;
};

// Writes a part's output on a second thread while the decoder fills the other buffer: used
// when the pool leaves processors idle (a single block, few parts).
class WriteBehind {
 public:
  explicit WriteBehind(std::function<MaybeError(const uint8_t*, size_t)> write)
      : write_(std::move(write)), thread_(StartThread(ExtractionThread::kWriteBehind, [this] { Run(); })) {}
  ~WriteBehind() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Waits until the buffer given before is written, then hands over this one (which must stay
  // untouched until the next call). The error of an earlier write, if any.
  MaybeError Submit(const uint8_t* data, size_t size) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return !data_; });
    if (error_) return error_;
    data_ = data;
    size_ = size;
    changed_.notify_all();
    return std::nullopt;
  }
  // Waits for the last buffer; its error, if any.
  MaybeError Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return !data_; });
    return error_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return data_ || closing_; });
      if (!data_) return;
      const uint8_t* data = data_;
      const size_t size = size_;
      lock.unlock();
      MaybeError e = error_ ? std::nullopt : write_(data, size);
      lock.lock();
      if (e && !error_) error_ = std::move(e);
      data_ = nullptr;
      changed_.notify_all();
    }
  }

  std::function<MaybeError(const uint8_t*, size_t)> write_;
  std::mutex mu_;
  std::condition_variable changed_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool closing_ = false;
  MaybeError error_;
  std::thread thread_;  // last: starts once the rest is set up
};

MaybeError ParallelRun::DecodeStream(const Job& job, DiskWriter& writer, uint8_t* in, uint8_t* out) {
  const PlannedFolder& folder = plan_.folders[job.folder];
  const Lzma2Part& whole = folder.parts[job.part];
  Sink sink(*this, job, writer);
  if (auto e = DecodeStreamFolder(*folder.stream, source_, whole.packed_offset, whole.packed_size, whole.unpacked_size,
                                  meter_.allocator(), {in, kInputBuffer, out, kOutputBuffer},
                                  [&sink](const uint8_t* data, size_t size) { return sink.Write(data, size); },
                                  &failed_)) {
    return e;
  }
  if (failed()) return std::nullopt;
  return sink.Finish();
}

MaybeError ParallelRun::DecodePart(const Job& job, DiskWriter& writer, uint8_t* in, uint8_t* out, uint8_t* spare) {
  const PlannedFolder& folder = plan_.folders[job.folder];
  if (folder.stream) return DecodeStream(job, writer, in, out);
  const Lzma2Part& part = folder.parts[job.part];
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 0);
  options.dict_size = PartDictionary(folder, part);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = meter_.allocator();
  if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return ExtractError{PN7Z_E_READ, "cannot start an LZMA2 decoder"};
  struct End {
    lzma_stream* s;
    ~End() { lzma_end(s); }
  } end{&stream};

  // The part's chunks, then an end marker: the part stops at its computed size.
  static const uint8_t kEndMarker = 0x00;
  Sink sink(*this, job, writer);
  std::optional<WriteBehind> behind;
  if (spare) behind.emplace([&sink](const uint8_t* data, size_t size) { return sink.Write(data, size); });
  uint64_t read = 0;
  bool marker_given = false;
  for (;;) {
    if (stream.avail_in == 0) {
      if (read < part.packed_size) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kInputBuffer, part.packed_size - read));
        if (!source_.ReadAt(part.packed_offset + read, in, n)) return Damaged("packed data cannot be read");
        stream.next_in = in;
        stream.avail_in = n;
        read += n;
      } else if (!marker_given) {
        stream.next_in = &kEndMarker;
        stream.avail_in = 1;
        marker_given = true;
      }
    }
    stream.next_out = out;
    stream.avail_out = kOutputBuffer;
    const lzma_ret ret = lzma_code(&stream, LZMA_RUN);
    const size_t produced = kOutputBuffer - stream.avail_out;
    if (produced > 0) {
      if (stream.total_out > part.unpacked_size) return Damaged("LZMA2 data decodes to more than its chunks say");
      if (behind) {
        if (auto e = behind->Submit(out, produced)) return e;
        std::swap(out, spare);
      } else if (auto e = sink.Write(out, produced)) {
        return e;
      }
    }
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_MEM_ERROR) return ExtractError{PN7Z_E_READ, "out of memory for an LZMA2 decoder"};
    if (ret != LZMA_OK) return Damaged("LZMA2 data");
    if (failed()) return std::nullopt;
    if (marker_given && stream.avail_in == 0 && produced == 0) return Damaged("LZMA2 data ends early");
  }
  if (behind) {
    if (auto e = behind->Drain()) return e;
  }
  if (stream.total_out != part.unpacked_size || stream.avail_in != 0 || read != part.packed_size) {
    return Damaged("LZMA2 data does not match its chunks");
  }
  return sink.Finish();
}

void ParallelRun::Work(DiskWriter* writer) {
  MeteredBuffer in(meter_, kInputBuffer), out(meter_, kOutputBuffer);
  std::optional<MeteredBuffer> spare;
  if (write_behind_) spare.emplace(meter_, kOutputBuffer);
  if (!in.data() || !out.data() || (spare && !spare->data())) {
    Fail({PN7Z_E_READ, "out of memory for extraction buffers"});
    return;
  }
  for (;;) {
    if (failed()) return;
    const size_t index = next_job_.fetch_add(1);
    if (index >= jobs_.size()) return;
    MaybeError e;
    try {
      e = DecodePart(jobs_[index], *writer, in.data(), out.data(), spare ? spare->data() : nullptr);
    } catch (const std::exception& ex) {
      e = ExtractError{PN7Z_E_WRITE, std::string("extraction failed: ") + ex.what()};
    }
    if (e) {
      Fail(std::move(*e));
      return;
    }
    if (failed()) return;
    std::lock_guard<std::mutex> lock(mu_);
    done_[index] = 1;
    changed_.notify_all();
  }
}

MaybeError ParallelRun::Prepare(DiskWriter& writer) {
  std::unordered_set<std::string> made;
  for (const auto& file : plan_.files) {
    const size_t depth = file.is_folder ? file.path.size() : file.path.size() - 1;
    if (depth == 0 || !made.insert(JoinComponents(file.path, depth)).second) continue;
    std::vector<std::string> folder(file.path.begin(), file.path.begin() + static_cast<ptrdiff_t>(depth));
    if (auto e = writer.MakeFolder(folder)) return e;
  }
  for (const auto& file : plan_.files) {
    if (file.is_folder || (file.has_data && !file.shared)) continue;
    UniqueFd fd;
    if (auto e = writer.CreateFile(file.path, file.mode, &fd)) return e;
    if (!file.has_data && file.mtime) SetModifiedTime(fd.get(), *file.mtime);
  }
  return std::nullopt;
}

// A folder's output as the filter pass sees it: reads and writes through the files that hold
// it (at most two open at a time), and CRCs of the bytes that are final. The files are visited
// in order: `first_file_` is the first one touched again, `crc_file_` the next to CRC.
class ParallelRun::FolderFiles {
 public:
  FolderFiles(ParallelRun& run, const PlannedFolder& folder, DiskWriter& writer)
      : run_(run), folder_(folder), writer_(writer) {}

  // Reads or writes [at, at + size) of the folder's output.
  MaybeError Access(uint64_t at, uint8_t* data, size_t size, bool write) {
    size_t k = first_file_;
    while (size > 0) {
      const PlannedFile& file = run_.plan_.files[folder_.files[k]];
      const uint64_t end = file.offset + file.size;
      if (at >= end) {
        ++k;
        continue;
      }
      int fd = -1;
      if (auto e = FdOf(k, &fd)) return e;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(size, end - at));
      MaybeError e = write ? WriteAll(fd, data, take, at - file.offset, file.name)
                           : ReadAll(fd, data, take, at - file.offset, file.name);
      if (e) return e;
      at += take;
      data += take;
      size -= take;
    }
    return std::nullopt;
  }

  // CRCs the final bytes [at, at + size), finishing each file they complete.
  MaybeError Check(uint64_t at, const uint8_t* data, size_t size) {
    while (size > 0) {
      const uint32_t index = folder_.files[crc_file_];
      const PlannedFile& file = run_.plan_.files[index];
      const size_t take = static_cast<size_t>(std::min<uint64_t>(size, file.offset + file.size - at));
      crc_ = Crc(crc_, data, take);
      at += take;
      data += take;
      size -= take;
      if (at != file.offset + file.size) continue;
      if (auto e = FinishFile(index, file)) return e;
    }
    return std::nullopt;
  }

 private:
  struct Open {
    size_t file = SIZE_MAX;
    UniqueFd fd;
  };

  MaybeError FinishFile(uint32_t index, const PlannedFile& file) {
    run_.file_crcs_[index] = crc_;
    if (file.crc && *file.crc != crc_) return Damaged("CRC mismatch in " + file.name);
    if (file.mtime) {
      int fd = -1;
      if (auto e = FdOf(crc_file_, &fd)) return e;
      SetModifiedTime(fd, *file.mtime);
    }
    crc_ = 0;
    ++crc_file_;
    first_file_ = crc_file_;
    return std::nullopt;
  }

  MaybeError FdOf(size_t k, int* fd) {
    for (auto& c : cache_) {
      if (c.file == k) {
        *fd = c.fd.get();
        return std::nullopt;
      }
    }
    // An empty slot, else the one of the earlier file (the pass only moves forward).
    Open& slot = cache_[0].file == SIZE_MAX ? cache_[0]
                 : cache_[1].file == SIZE_MAX ? cache_[1]
                 : cache_[0].file < cache_[1].file ? cache_[0] : cache_[1];
    slot.fd.Reset();
    slot.file = SIZE_MAX;
    if (auto e = writer_.OpenMade(run_.plan_.files[folder_.files[k]].path, true, &slot.fd)) return e;
    slot.file = k;
    *fd = slot.fd.get();
    return std::nullopt;
  }

  ParallelRun& run_;
  const PlannedFolder& folder_;
  DiskWriter& writer_;
  Open cache_[2];
  size_t first_file_ = 0;  // no file before it is touched again
  size_t crc_file_ = 0;
  uint32_t crc_ = 0;
};

bool ParallelRun::WaitForPart(uint32_t folder_index, uint32_t part) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return failed_.load() || done_[JobIndex(folder_index, part)]; });
  return !failed_.load();
}

// The x86 filter over a folder's output, in order, as its parts are done: read back a window,
// convert it, write back what is final, and CRC each file on the way.
MaybeError ParallelRun::FilterFolder(uint32_t folder_index, DiskWriter& writer) {
  const PlannedFolder& folder = plan_.folders[folder_index];
  if (folder.files.empty()) return std::nullopt;
  MeteredBuffer window(meter_, kFilterWindow);
  if (!window.data()) return ExtractError{PN7Z_E_READ, "out of memory for the filter window"};
  BcjX86Decoder bcj;
  FolderFiles files(*this, folder, writer);

  uint64_t pos = 0;  // the first byte not final yet; [pos, pos + carry) are in the window
  size_t carry = 0;
  for (uint32_t p = 0; p < folder.parts.size(); ++p) {
    if (!WaitForPart(folder_index, p)) return std::nullopt;
    const uint64_t available = folder.parts[p].unpacked_offset + folder.parts[p].unpacked_size;
    while (pos + carry < available) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kFilterWindow - carry, available - pos - carry));
      if (auto e = files.Access(pos + carry, window.data() + carry, n, false)) return e;
      const size_t filled = carry + n;
      const size_t final_bytes = bcj.Convert(window.data(), filled);
      if (final_bytes > 0) {
        if (auto e = files.Access(pos, window.data(), final_bytes, true)) return e;
        if (auto e = files.Check(pos, window.data(), final_bytes)) return e;
      }
      std::memmove(window.data(), window.data() + final_bytes, filled - final_bytes);
      carry = filled - final_bytes;
      pos += final_bytes;
      if (failed()) return std::nullopt;
    }
  }
  // The stream's last bytes are never converted: they are final as they are.
  return files.Check(pos, window.data(), carry);
}

MaybeError ParallelRun::FinishSharedFiles(DiskWriter& writer) {
  for (uint32_t i = 0; i < plan_.files.size(); ++i) {
    const PlannedFile& file = plan_.files[i];
    if (!file.shared || plan_.folders[file.folder].bcj) continue;
    auto& pieces = pieces_[i];
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.part < b.part; });
    uint32_t crc = 0;
    uint64_t size = 0;
    for (const auto& piece : pieces) {
      crc = CrcCombine(crc, piece.crc, piece.size);
      size += piece.size;
    }
    if (size != file.size) return Damaged(file.name + " was not written whole");
    file_crcs_[i] = crc;
    if (file.crc && *file.crc != crc) return Damaged("CRC mismatch in " + file.name);
    if (file.mtime) {
      UniqueFd fd;
      if (auto e = writer.OpenMade(file.path, false, &fd)) return e;
      SetModifiedTime(fd.get(), *file.mtime);
    }
  }
  return std::nullopt;
}

MaybeError ParallelRun::CheckFolderCrcs() {
  for (const auto& folder : plan_.folders) {
    if (!folder.crc || folder.files.empty()) continue;
    uint32_t crc = 0;
    for (uint32_t f : folder.files) crc = CrcCombine(crc, file_crcs_[f], plan_.files[f].size);
    if (crc != *folder.crc) return Damaged("folder CRC mismatch");
  }
  return std::nullopt;
}

MaybeError ParallelRun::Execute(const ParallelOptions& options, ParallelStats* stats, MadePaths* made) {
  // One job per part, folder by folder, and the memory one worker needs at most.
  bool any_filter = false;
  uint64_t worker_memory = 0;
  for (uint32_t f = 0; f < plan_.folders.size(); ++f) {
    const PlannedFolder& folder = plan_.folders[f];
    first_job_.push_back(jobs_.size());
    if (folder.files.empty()) continue;
    any_filter |= folder.bcj;
    for (uint32_t p = 0; p < folder.parts.size(); ++p) {
      jobs_.push_back({f, p});
      if (folder.stream) {
        const uint64_t decoder = StreamDecoderMemory(*folder.stream, folder.size);
        worker_memory = std::max(worker_memory, decoder + kInputBuffer + kOutputBuffer);
        continue;
      }
      lzma_options_lzma lz;
      lzma_lzma_preset(&lz, 0);
      lz.dict_size = PartDictionary(folder, folder.parts[p]);
      lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
      worker_memory = std::max(worker_memory, lzma_raw_decoder_memusage(filters) + kInputBuffer + kOutputBuffer);
    }
  }
  done_.assign(jobs_.size(), 0);
  const uint64_t budget = options.memory_budget > (any_filter ? kFilterWindow : 0)
                              ? options.memory_budget - (any_filter ? kFilterWindow : 0)
                              : 0;
  const unsigned processors = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  uint64_t workers = worker_memory ? budget / worker_memory : 1;
  workers = std::clamp<uint64_t>(workers, 1, std::max<uint64_t>(1, std::min<uint64_t>(processors, jobs_.size())));
  // With processors to spare, each worker writes on a second thread (and a second buffer).
  write_behind_ = workers * 2 <= processors && budget >= workers * (worker_memory + kOutputBuffer);
  if (stats) {
    stats->parts = static_cast<unsigned>(jobs_.size());
    stats->workers = jobs_.empty() ? 0 : static_cast<unsigned>(workers);
  }

  DiskWriter writer(destination_);
  std::vector<std::unique_ptr<DiskWriter>> writers;
  MaybeError result = Prepare(writer);
  if (!result && !jobs_.empty()) {
    std::vector<std::thread> threads;
    struct Joiner {
      ParallelRun& run;
      std::vector<std::thread>& threads;
      ~Joiner() {
        if (std::uncaught_exceptions()) run.Fail({PN7Z_E_WRITE, "extraction stopped"});
        for (auto& t : threads) t.join();
      }
    } joiner{*this, threads};
    try {
      threads.reserve(workers);  // a started thread is never dropped by a failed push
      for (uint64_t i = 0; i < workers; ++i) {
        writers.push_back(std::make_unique<DiskWriter>(destination_));
        threads.push_back(StartThread(ExtractionThread::kDecoder, [this, w = writers.back().get()] { Work(w); }));
      }
    } catch (const std::exception& e) {
      Fail({PN7Z_E_WRITE, std::string("cannot start extraction threads: ") + e.what()});
    }
    for (uint32_t f = 0; f < plan_.folders.size() && !failed(); ++f) {
      if (!plan_.folders[f].bcj) continue;
      if (auto e = FilterFolder(f, writer)) Fail(std::move(*e));
    }
  }
  if (!result) {
    std::lock_guard<std::mutex> lock(mu_);
    result = error_;
  }
  if (!result) result = FinishSharedFiles(writer);
  if (!result) result = CheckFolderCrcs();
  if (stats) stats->peak_memory = meter_.peak();
  made->Take(writer);
  for (const auto& w : writers) made->Take(*w);
  return result;
}

}  // namespace

void SetThreadStartHookForTesting(void (*hook)(ExtractionThread)) { g_thread_start_hook.store(hook); }

void MadePaths::Take(const DiskWriter& writer) {
  files.insert(files.end(), writer.made_files().begin(), writer.made_files().end());
  folders.insert(folders.end(), writer.made_folders().begin(), writer.made_folders().end());
}

MaybeError ExtractInParallel(const ByteSource& source, const ExtractionPlan& plan, const Destination& destination,
                             const ParallelOptions& options, ParallelStats* stats, MadePaths* made) {
  ParallelRun run(source, plan, destination);
  return run.Execute(options, stats, made);
}

}  // namespace pn7z
