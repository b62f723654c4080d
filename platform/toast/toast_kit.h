// The toast kit: desktop notifications with two text lines, over libnotify (loaded when the first
// toast is set up).
#pragma once

#include <cstdint>
#include <string>

namespace platform::toast {

// Sets the application name (used as the notification's application) once, before Initialize.
void SetAppName(const std::wstring& name);
void SetAppUserModelId(const std::wstring& id);
// Connects to the notification service; false where none runs.
bool Initialize();
// Shows a two-line toast; returns its id, 0 on failure.
int64_t ShowTwoLineToast(const std::wstring& first_line, const std::wstring& second_line);

}  // namespace platform::toast
