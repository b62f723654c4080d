// Whole-file digests (MD5, CRC-32, SHA-1, SHA-256) as lower-case hex, read in 1 KiB blocks and
// stoppable between blocks through the download's stop events.
#pragma once

#include <cstdio>
#include <string>

#include "src/common/ranger/options.h"
#include "src/common/ranger/result.h"

namespace ranger {

// By path: the file is opened "rb" (never through a link) and closed again. By stream: the stream is rewound, read to
// its end and left open. `options` may be null (then nothing can stop the computation).
// Results: SUCCESSED (out written), CALCULATE_HASH_FAILED (no file or stream), CANCELED.
Result CalcFileMd5(const std::string& path, const Options* options, std::string& out);
Result CalcFileMd5(FILE* stream, const Options* options, std::string& out);
Result CalcFileCrc32(const std::string& path, const Options* options, std::string& out);
Result CalcFileCrc32(FILE* stream, const Options* options, std::string& out);
Result CalcFileSha1(const std::string& path, const Options* options, std::string& out);
Result CalcFileSha1(FILE* stream, const Options* options, std::string& out);
Result CalcFileSha256(const std::string& path, const Options* options, std::string& out);
Result CalcFileSha256(FILE* stream, const Options* options, std::string& out);

// hash_type 0 MD5, 1 CRC-32, 2 SHA-1, 3 SHA-256; another type gives CALCULATE_HASH_FAILED.
Result CalcFileHash(int hash_type, FILE* stream, const Options* options, std::string& out);
Result CalcFileHash(int hash_type, const std::string& path, const Options* options, std::string& out);

}  // namespace ranger
