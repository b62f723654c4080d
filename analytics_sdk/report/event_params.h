// The SDK's counters in its ini files and the ini paths.
#pragma once

#include <string>

namespace Vintor {

// <roaming app data>\Morvane\VintorConfig\<app key>.ini and ...\QvConfig\<app key>.ini,
// computed once from the application key in force. Never fixed while the key is empty.
std::wstring GetVintorConfigIniPath();
std::wstring GetQvConfigIniPath();

// The executable's logid counter: read, add one, write back (flushing the ini cache).
std::wstring IncrementLogId();
// "timestamp" of section "seq_time" of the QvConfig ini; "0" when there is none.
std::wstring ReadSeqTime();

// A new GUID, 36 upper-case characters; empty when no random bytes are available.
std::string NewGuidString();

// Forgets the computed ini paths (tests only).
void ResetIniPathsForTesting();

}  // namespace Vintor
