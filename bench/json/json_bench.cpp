// base::ParseJson against nlohmann's plain json::parse of the same text, in the same run: a 1 MiB
// wide answer (an array of empty objects) and a 1 MiB deep one (objects nested to the reader's
// depth limit). Each round times both parses of each text in turn; the figure is the median of
// the rounds' ratios, so that both sides of a round share the machine's load of the moment.
//   json_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/common/base/json_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kSize = 1 << 20;

// "[{},{},...]" of at most kSize bytes.
std::string Wide() {
  std::string text = "[{}";
  while (text.size() + 4 <= kSize) text += ",{}";
  return text + "]";
}

// An array of {"k":{"k":...{"k":1}...}}, each nested so that its innermost value sits at the
// depth limit, of at most kSize bytes.
std::string Deep() {
  std::string item;
  for (int i = 0; i < base::kJsonMaxDepth - 1; ++i) item += "{\"k\":";
  item += '1';
  item.append(base::kJsonMaxDepth - 1, '}');
  std::string text = "[" + item;
  while (text.size() + item.size() + 2 <= kSize) text += "," + item;
  return text + "]";
}

// Seconds of one parse; the document is dropped outside the clock.
template <typename Parse>
double Time(const Parse& parse) {
  const auto start = Clock::now();
  const nlohmann::json document = parse();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Prints the figures for `text`; false when the two parses differ.
bool Bench(const char* name, const std::string& text, int rounds) {
  const auto ours = [&] { return base::ParseJson(text); };
  const auto anchor = [&] { return nlohmann::json::parse(text.begin(), text.end()); };
  if (ours() != anchor()) {
    std::fprintf(stderr, "bench json: ParseJson and json::parse differ on the %s text\n", name);
    return false;
  }
  std::vector<double> ratios, our_times, anchor_times;
  for (int r = 0; r < rounds; ++r) {
    double o = 0, a = 0;
    if (r % 2 == 0) {  // each side goes first in every other round
      a = Time(anchor);
      o = Time(ours);
    } else {
      o = Time(ours);
      a = Time(anchor);
    }
    ratios.push_back(o / a);
    our_times.push_back(o);
    anchor_times.push_back(a);
  }
  const double ratio = Median(ratios);
  std::printf("# %s, %zu bytes: ParseJson %.1f ms, json::parse %.1f ms (medians of %d rounds)\n", name,
              text.size(), Median(our_times) * 1e3, Median(anchor_times) * 1e3, rounds);
  std::printf("bench json: %.2f x json::parse, %s (goal <= 1.50) %s\n", ratio, name,
              ratio <= 1.5 ? "ok" : "short");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const bool wide = Bench("1 MiB wide answer", Wide(), rounds);
  const bool deep = Bench("1 MiB deep answer", Deep(), rounds);
  return wide && deep ? 0 : 1;
}
