// One input of the container reader's fuzz target, also replayed by the test suite: the bytes
// are read as a 7z archive and its extraction is planned; what the reader and the planner
// accept must be consistent (streams inside the file, files inside their folders, parts that
// tile their folder, names that stay below the destination).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pn7z_fuzz {

// What is wrong with the result (empty when nothing is). `check_crcs` false lets mutated
// headers reach the parser past their CRCs, as the fuzzer wants.
std::string CheckContainer(const uint8_t* data, size_t size, bool check_crcs);

}  // namespace pn7z_fuzz
