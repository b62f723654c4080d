// Ending this process once its shutdown is done.
//
// A bounded shutdown may leave threads running (a job past its deadline, a library's own
// thread). A normal exit would then run the libraries' teardown beside them (static
// destructors, atexit handlers: OpenSSL's and libcurl's cleanup, SQLite's handles), freeing
// what those threads still use. EndProcess runs none of it: it flushes the C and C++ standard
// streams and ends the process with the code. What else must reach a file (logs, stores) is
// the caller's to flush first; locks, mappings and descriptors go with the process.
#pragma once

namespace platform::process {

[[noreturn]] void EndProcess(int exit_code);

}  // namespace platform::process
