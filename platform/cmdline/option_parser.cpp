/*
 * Parses long options in a single pass over the argument vector. Each token is split at '=' and
 * looked up among the registered options; when it carries no '=' value, the next token is taken as
 * its value unless that token is itself a registered option. Values go through the strict typed
 * readers into a variant map, which the typed getters check by type. Options must be registered
 * before Parse, because both Parse and IsOptionToken look names up among them.
 */
#include "platform/cmdline/option_parser.h"

#include <limits>

#include "platform/text/text.h"

namespace platform::cmdline {
namespace {

std::string Narrow(std::wstring_view w) { return platform::text::WideToUtf8(w); }

// Reads decimal digits into an unsigned 64-bit number; nothing on overflow or a stray character.
std::optional<std::uint64_t> ReadDigits(std::wstring_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - L'0');
    // Rejects the digit that would pass the maximum: with value 1844674407370955161, d=5 gives
    // exactly 18446744073709551615, while d=6 exceeds (max-6)/10 = 1844674407370955160 and fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

void OptionParser::Add(std::string name, OptionType type, std::string description) {
  options_[std::move(name)] = Option{type, std::move(description)};
}

void OptionParser::AddInt(std::string name, std::string description) {
  Add(std::move(name), OptionType::kInt, std::move(description));
}

void OptionParser::AddUint64(std::string name, std::string description) {
  Add(std::move(name), OptionType::kUint64, std::move(description));
}

void OptionParser::AddWString(std::string name, std::string description) {
  Add(std::move(name), OptionType::kWString, std::move(description));
}

const OptionParser::Option* OptionParser::Find(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

// "--name" or "--name=..." of a registered option: such a token is never taken as a value.
bool OptionParser::IsOptionToken(std::wstring_view token) const {
  if (token.size() < 3 || token.substr(0, 2) != L"--") return false;
  std::wstring_view name = token.substr(2);
  // Only the part before '=' is looked up, so "--a=1" is an option token exactly when "a" is
  // registered.
  if (std::size_t eq = name.find(L'='); eq != std::wstring_view::npos) name = name.substr(0, eq);
  return Find(Narrow(name)) != nullptr;
}

std::optional<int> OptionParser::ReadInt(std::wstring_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == L'-' || text.front() == L'+')) {
    negative = text.front() == L'-';
    text.remove_prefix(1);
  }
  const std::optional<std::uint64_t> magnitude = ReadDigits(text);
  if (!magnitude) return std::nullopt;
  // The magnitude may reach 2^31 only when negative, so "-2147483648" reads as the smallest int
  // while "2147483648" and "+2147483648" fail.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  if (*magnitude > limit) return std::nullopt;
  // The negation happens in 64 bits, because 2147483648 does not fit in int.
  const std::int64_t value = negative ? -static_cast<std::int64_t>(*magnitude)
                                      : static_cast<std::int64_t>(*magnitude);
  return static_cast<int>(value);
}

std::optional<std::uint64_t> OptionParser::ReadUint64(std::wstring_view text) {
  // Only '+' is stripped; a leading '-' reaches ReadDigits and fails, so "-0" is rejected, and "+"
  // alone leaves nothing and fails.
  if (!text.empty() && text.front() == L'+') text.remove_prefix(1);
  return ReadDigits(text);
}

bool OptionParser::Parse(const std::vector<std::wstring>& argv) {
  values_.clear();
  errors_.clear();
  // Index 0 is the program and is never parsed.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::wstring& token = argv[i];
    // Single-dash tokens, a bare "--" and free-standing words all land here, each reported on its
    // own.
    if (token.size() < 3 || token.substr(0, 2) != L"--") {
      errors_.push_back("unexpected argument: " + Narrow(token));
      continue;
    }
    std::wstring_view body = std::wstring_view(token).substr(2);
    std::optional<std::wstring> value;
    std::wstring_view name_w = body;
    if (std::size_t eq = body.find(L'='); eq != std::wstring_view::npos) {
      name_w = body.substr(0, eq);
      // "--name=" gives an empty value that still counts as present: a string option stores it, a
      // number option reports it as unreadable.
      value = std::wstring(body.substr(eq + 1));
    }
    const std::string name = Narrow(name_w);
    const Option* option = Find(name);
    // An unregistered "--bogus" after "--count" is not an option token, so it becomes count's
    // value and fails to read as a number.
    if (!value && i + 1 < argv.size() && !IsOptionToken(argv[i + 1])) {
      // The next token is this option's value (also for an unknown option, which skips it).
      value = argv[++i];
    }
    // The unknown option is reported only after it may have consumed the next token, so that token
    // is not reported again.
    if (!option) {
      errors_.push_back("unknown option: " + name);
      continue;
    }
    if (!value) {
      errors_.push_back("option needs a value: " + name);
      continue;
    }
    switch (option->type) {
      case OptionType::kInt:
        if (std::optional<int> v = ReadInt(*value)) {
          // A later occurrence replaces the earlier value; a failed read leaves the earlier value
          // in place.
          values_[name] = *v;
        } else {
          errors_.push_back("option value is not an integer: " + name + "=" + Narrow(*value));
        }
        break;
      case OptionType::kUint64:
        if (std::optional<std::uint64_t> v = ReadUint64(*value)) {
          values_[name] = *v;
        } else {
          errors_.push_back("option value is not an unsigned 64-bit integer: " + name + "=" +
                            Narrow(*value));
        }
        break;
      case OptionType::kWString:
        values_[name] = std::move(*value);
        break;
    }
  }
  return errors_.empty();
}

// True whatever the stored type, so it can be true even when the matching typed getter returns
// nothing.
bool OptionParser::Exist(std::string_view name) const { return values_.find(name) != values_.end(); }

std::optional<int> OptionParser::GetInt(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || !std::holds_alternative<int>(it->second)) return std::nullopt;
  return std::get<int>(it->second);
}

std::optional<std::uint64_t> OptionParser::GetUint64(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || !std::holds_alternative<std::uint64_t>(it->second)) return std::nullopt;
  return std::get<std::uint64_t>(it->second);
}

std::optional<std::wstring> OptionParser::GetWString(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || !std::holds_alternative<std::wstring>(it->second)) return std::nullopt;
  return std::get<std::wstring>(it->second);
}

}  // namespace platform::cmdline
