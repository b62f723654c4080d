// gzip (zlib, window bits 31) compression and capped decompression.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Vintor::utils {

// Default level, deflate method, gzip wrapper, memory level 8, default strategy.
std::optional<std::string> GzipCompress(std::string_view data);

// Inflates one gzip member; bytes behind it are ignored and a stream that ends early yields
// what was inflated. None on a data, memory or dictionary error, or when the output would
// pass `max_output` bytes.
std::optional<std::string> GzipDecompress(std::string_view data, size_t max_output);

}  // namespace Vintor::utils
