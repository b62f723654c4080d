/*
 * Turns test entries into journal export text and has systemd-journal-remote convert it into
 * fixture.journal in the given folder.
 */
#include "tests/support/journal_fixture.h"

#include <sstream>

#include "tests/support/files.h"
#include "tests/support/run_program.h"

namespace test_support {

bool WriteJournal(const std::filesystem::path& folder, const std::vector<JournalEntry>& entries) {
  std::ostringstream text;
  int n = 0;
  for (const JournalEntry& e : entries) {
    ++n;
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(e.time.time_since_epoch()).count();
    // Entries are numbered from 1 for both the cursor and the monotonic time, share one boot id,
    // and each ends with a blank line that separates it from the next.
    text << "__CURSOR=s=1;i=" << n << "\n__REALTIME_TIMESTAMP=" << usec << "\n__MONOTONIC_TIMESTAMP=" << n
         << "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n_HOSTNAME=" << e.host << "\nSYSLOG_IDENTIFIER="
         << e.identifier << "\n_PID=" << e.pid << "\nMESSAGE=" << e.message << "\n\n";
  }
  std::filesystem::create_directories(folder);
  const std::filesystem::path source = folder / "fixture.export";
  if (!WriteFile(source, text.str())) return false;
  const int code = RunProgram(
      {"/lib/systemd/systemd-journal-remote", "-o", (folder / "fixture.journal").string(), source.string()});
  // Removed whether or not the conversion succeeded.
  std::filesystem::remove(source);
  return code == 0;
}

}  // namespace test_support
