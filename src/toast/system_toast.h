// The system toast shown when a window-less install starts its download.
#pragma once

#include <string>

namespace system_toast {

void InitToast();
void ShowToast(const std::wstring& title, const std::wstring& body);

}  // namespace system_toast
