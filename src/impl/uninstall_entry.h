// The product's entry in the list of installed programs, and its URL scheme.
#pragma once

#include <string>

// Writes the uninstall entry ("Playnook", or "Cobblet-ms" for the engine only) and registers
// the "Playnook" URL scheme with the launcher; both are always attempted. False when a value
// was not written.
bool RegisterUninstall(const std::wstring& version, bool engine_only);
