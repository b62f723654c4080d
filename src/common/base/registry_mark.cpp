/*
 * Reads and writes one named REG_QWORD marker under HKCU, in the Mark sub-key of the main
 * component's registry key.
 */
#include "src/common/base/registry_mark.h"

#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"

RegistryMark::RegistryMark(std::wstring name)
    : name_(std::move(name)),
      key_(MultiInst::GetInstance().GetRegistryKey(kComponentMain) + L"\\Mark") {}

// A missing or non-QWORD value reads as 0, so it counts as absent.
bool RegistryMark::Exists() const { return base::RegReadQword(base::kHkeyCurrentUser, key_, name_, 0) != 0; }

bool RegistryMark::Set() const { return base::RegWriteQword(base::kHkeyCurrentUser, key_, name_, 1); }
