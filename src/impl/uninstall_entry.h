// The product's entry in the list of installed programs, and its URL scheme.
#pragma once

#include <string>

// Writes the uninstall entry ("Playnook", or "Cobblet-ms" for the engine only) and registers
// the "Playnook" URL scheme with the launcher. Failures are ignored.
void RegisterUninstall(const std::wstring& version, bool engine_only);
