// Lists the files below a directory with the upload's file listing (GetAllFiles) and
// prints them one per line, as `find DIR -type f` does, for the file-listing benchmark.
//   orvalo-bench-filelist DIR
#include <cstdio>

#include "service/preparation/file_list.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orvalo-bench-filelist DIR\n");
    return 2;
  }
  auto files = orvalo::GetAllFiles(argv[1]);
  if (!files) {
    std::fprintf(stderr, "%s\n", files.error().text().c_str());
    return 1;
  }
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  for (const auto& f : files->Files) {
    std::fwrite(f.data(), 1, f.size(), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}
