// Prints the cost of each parameter getter (a profiling aid for the report benchmark).
#include <chrono>
#include <cstdio>

#include "src/common/base/multi_inst.h"
#include "src/common/report/report_params.h"
#include "tests/support/scoped_machine.h"

int main() {
  test_support::ScopedMachine machine;
  MultiInst::GetInstance().Init(L"Playnook");
  ParamGetters g;
  param::InitVolatileParams(g);
  for (auto& [name, fn] : g) fn();
  for (auto& [name, fn] : g) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) fn();
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 100;
    std::printf("%-40s %8.1f us\n", name.c_str(), us);
  }
}
