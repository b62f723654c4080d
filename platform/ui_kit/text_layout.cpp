/*
 * Breaks wide-character text into lines in three stages. BreakLines cuts the text at '\n'. Tokens
 * turns each paragraph into pieces that must stay together. Paragraph packs those pieces greedily
 * into lines using the caller's measure function. Each CJK character and each listed punctuation
 * mark starts as its own piece, while other runs up to a space form one word; punctuation is then
 * glued to its neighbour so no break separates it.
 */
#include "platform/ui_kit/text_layout.h"

namespace ui {
namespace {

bool IsCjk(wchar_t c) {
  // Each character in these ranges becomes a piece of its own, so a line may break after any of
  // them.
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FFFF);
}

bool NoLineStart(wchar_t c) {
  static constexpr std::wstring_view kClosing = L"，。、；：！？）】》」』”’〉〕…,.;:!?)]}%";
  return kClosing.find(c) != std::wstring_view::npos;
}

bool NoLineEnd(wchar_t c) {
  static constexpr std::wstring_view kOpening = L"（【《「『“‘〈〔([{";
  return kOpening.find(c) != std::wstring_view::npos;
}

// Splits one paragraph into unbreakable pieces.
std::vector<std::wstring> Tokens(std::wstring_view text) {
  std::vector<std::wstring> tokens;
  size_t i = 0;
  while (i < text.size()) {
    wchar_t c = text[i];
    if (c == L' ') {
      tokens.emplace_back(L" ");
      ++i;
    } else if (IsCjk(c) || NoLineStart(c) || NoLineEnd(c)) {
      tokens.emplace_back(1, c);
      ++i;
    } else {
      size_t j = i;
      while (j < text.size() && text[j] != L' ' && !IsCjk(text[j]) && !NoLineStart(text[j]) && !NoLineEnd(text[j])) ++j;
      tokens.emplace_back(text.substr(i, j - i));
      i = j;
    }
  }
  // Glue closing punctuation to what precedes it and opening punctuation to what follows.
  std::vector<std::wstring> glued;
  for (size_t k = 0; k < tokens.size(); ++k) {
    std::wstring& t = tokens[k];
    // Trace: "你好（世界）。" tokenises to 你 好 （ 世 界 ） 。 and glues to 你, 好, （世, 界）。; a closing mark that
    // follows a space stays its own piece.
    if (!glued.empty() && t.size() == 1 && NoLineStart(t[0]) && glued.back() != L" ") {
      glued.back() += t;
    } else if (!glued.empty() && !glued.back().empty() && NoLineEnd(glued.back().back()) && t != L" ") {
      glued.back() += t;
    } else {
      glued.push_back(std::move(t));
    }
  }
  return glued;
}

void Paragraph(std::wstring_view text, int max_width, const std::function<int(std::wstring_view)>& measure,
               std::vector<std::wstring>* lines) {
  std::wstring line;
  for (std::wstring& token : Tokens(text)) {
    if (line.empty() && token == L" ") continue;  // no leading blank on a wrapped line
    std::wstring candidate = line + token;
    if (measure(candidate) <= max_width) {
      line = std::move(candidate);
      continue;
    }
    // The token overflowed, so the current line closes with trailing spaces trimmed; a space that
    // caused the overflow is dropped instead of starting the next line.
    if (!line.empty()) {
      while (!line.empty() && line.back() == L' ') line.pop_back();
      lines->push_back(std::move(line));
      line.clear();
      if (token == L" ") continue;
    }
    if (measure(token) <= max_width) {
      line = std::move(token);
      continue;
    }
    // A piece wider than the line: break it between characters.
    for (wchar_t c : token) {
      std::wstring next = line + c;
      // The first character always goes onto an empty line even when it is wider than max_width,
      // so every character makes progress.
      if (!line.empty() && measure(next) > max_width) {
        lines->push_back(std::move(line));
        line.assign(1, c);
      } else {
        line = std::move(next);
      }
    }
  }
  while (!line.empty() && line.back() == L' ') line.pop_back();
  // Pushed even when empty, so an empty paragraph still yields one empty line.
  lines->push_back(std::move(line));
}

}  // namespace

std::vector<std::wstring> BreakLines(std::wstring_view text, int max_width,
                                     const std::function<int(std::wstring_view)>& measure) {
  std::vector<std::wstring> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find(L'\n', start);
    std::wstring_view part = text.substr(start, nl == std::wstring_view::npos ? std::wstring_view::npos : nl - start);
    // A trailing '\r' is dropped so CRLF text breaks the same as LF text.
    if (!part.empty() && part.back() == L'\r') part.remove_suffix(1);
    Paragraph(part, max_width, measure, &lines);
    // Text ending in '\n' therefore gives a final empty line, and empty text gives one empty line.
    if (nl == std::wstring_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace ui
