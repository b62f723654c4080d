// Detection of well-known security products, as one number: the sum of the found
// products' decimal codes, kept under the product key as SecuritySoftwareType.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The reader for the report getters: the stored number, or 0 while none is stored. In a
// process whose executable name contains "Playnook.exe" it starts the detection once.
int32_t GetSecuritySoftwareType();

// Detection thread body: queries the products and writes the number.
void DetectSecuritySoftware();

// Display names of the anti-virus products the system knows. Linux keeps no such register:
// the built-in provider finds none. Tests install their own.
std::vector<std::wstring> QueryAntiVirusProducts();
using AntiVirusProvider = std::function<std::vector<std::wstring>()>;
void SetAntiVirusProviderForTesting(AntiVirusProvider provider);

// The sum of the codes for a list of display names (each name counts its first matching row).
int32_t SumSecurityCodes(const std::vector<std::wstring>& display_names);

// Tests: forget the cached value and the started flag.
void ResetSecuritySoftwareForTesting();
