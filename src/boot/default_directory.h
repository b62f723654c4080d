// The default install, data and component directories, and the folder options applied to them.
#pragma once

#include <string>

class GlobalConfig;

// Fills the three directories of `config` (the configuration's default-directory step).
void InitDefaultDirectory(GlobalConfig& config);

// "/" to "\", lexical normalisation, no trailing "\" (a bare drive keeps "X:\").
std::wstring NormalizeFolderPath(const std::wstring& path);
// A drive path ("X:\...") or a rooted path that exists or can be created now (it is created).
bool IsUsableFolder(const std::wstring& path);
