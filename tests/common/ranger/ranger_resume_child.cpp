// Child process of the resume test: downloads argv[1] into argv[2] with small slices and a short
// save period, so that the parent can kill it half-way.
#include <cstdio>
#include <cstdlib>

#include "src/common/ranger/ranger.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  ranger::SetIndexSavePeriodForTesting(100);
  ranger::Ranger downloader;
  downloader.setThreadNum(2);
  downloader.setSlicePolicy(1, 250000);
  ranger::Result result = downloader.start(argv[1], argv[2]).get();
  std::printf("%d\n", static_cast<int>(result));
  return result == ranger::SUCCESSED ? 0 : 1;
}
