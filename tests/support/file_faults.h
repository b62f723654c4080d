// Faults of the file operations (platform/files) that a test makes happen on purpose, each for
// one scope: the fault ends with the scope, also when an ASSERT returns early.
#pragma once

#include <string>

#include "platform/files/open_file.h"
#include "tests/support/scoped_override.h"

namespace test_support {

// Every sole open of `path` (File::OpenSole, OpenSoleStream, ReadSoleFile) fails with
// `error_number` (EMFILE: a shortage of descriptors; EIO: an I/O error) while this lives.
class ScopedSoleOpenFault : public ScopedOverride<int> {
 public:
  ScopedSoleOpenFault(const std::string& path, int error_number)
      : ScopedOverride([path](int e) { platform::files::SetSoleOpenFaultForTesting(path, e); }, error_number) {}
};

}  // namespace test_support
