// A program with a version record, for the file-version tests. With "--self-version" it prints
// the version its own code finds for the program that holds it.
#include <cstdio>
#include <cstring>

#include "src/common/base/setting_switch.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--self-version") == 0) {
    std::printf("%s\n", GetSelfFileVersion().c_str());
  }
  return 0;
}
