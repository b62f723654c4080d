// A stand-in program that exits with the number written in "exit_code" in its working
// folder (0 when there is none), so tests can tell the folder and the code apart.
#include <fstream>

int main() {
  std::ifstream in("exit_code");
  int code = 0;
  if (in >> code) return code;
  return 0;
}
