// Journal files written at test time (systemd-journal-remote from export text), for the journal
// export's tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct JournalEntry {
  std::chrono::system_clock::time_point time;
  std::string host;
  std::string identifier;
  int pid = 0;
  std::string message;
};

// Writes `folder`/fixture.journal holding the entries; false when it cannot be made.
bool WriteJournal(const std::filesystem::path& folder, const std::vector<JournalEntry>& entries);

}  // namespace test_support
