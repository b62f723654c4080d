// One-shot markers: REG_QWORD values under HKEY_CURRENT_USER <product key>\Mark.
#pragma once

#include <string>

class RegistryMark {
 public:
  explicit RegistryMark(std::wstring name);

  // True when the marker reads non-zero.
  bool Exists() const;
  // Writes 1; false when the write failed.
  bool Set() const;

  const std::wstring& name() const { return name_; }
  const std::wstring& key() const { return key_; }

 private:
  std::wstring name_;
  std::wstring key_;
};
