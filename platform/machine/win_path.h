// Lexical helpers on Windows path text. They never touch the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::machine::winpath {

bool IsSeparator(wchar_t c);  // '\\' or '/'

// Drive letter of "C:..." (upper case), or 0.
wchar_t DriveLetter(std::wstring_view path);

// True for "C:\\..." and "\\\\?\\C:\\..." forms.
bool IsAbsolute(std::wstring_view path);

// Drops a leading "\\\\?\\" prefix.
std::wstring StripLongPrefix(std::wstring_view path);

// Splits on '\\' and '/', dropping empty parts ("C:\\a\\\\b\\" -> {"C:", "a", "b"}).
std::vector<std::wstring> Split(std::wstring_view path);

// Joins with one '\\' between parts.
std::wstring Join(std::wstring_view a, std::wstring_view b);

// Folds '/' to '\\', collapses repeated separators, resolves "." and ".." (never above the
// drive root), drops a trailing separator except after "C:".
std::wstring Normalize(std::wstring_view path);

// Parent folder ("C:\\a\\b" -> "C:\\a", "C:\\a" -> "C:\\", "C:\\" -> "").
std::wstring Parent(std::wstring_view path);

// Last part ("C:\\a\\b.7z" -> "b.7z").
std::wstring FileName(std::wstring_view path);

// File name without its last extension ("b.tar.7z" -> "b.tar").
std::wstring Stem(std::wstring_view path);

// Extension with its dot (".7z"), or empty.
std::wstring Extension(std::wstring_view path);

// Case-insensitive (ASCII and Unicode simple folding) comparison of two paths after Normalize.
bool SamePath(std::wstring_view a, std::wstring_view b);

// True for a name that stays one file name in its folder (UTF-8 text): not empty, not "." or
// "..", and none of \ / : * ? " < > |.
bool IsPlainFileName(std::string_view name);

}  // namespace platform::machine::winpath
