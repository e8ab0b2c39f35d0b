// Lists the files below a directory with the upload's file listing (GetAllFiles) and
// prints them one per line, as `find DIR -type f` does, for the file-listing benchmark.
//   orvalo-bench-filelist DIR
#include <cstdio>
#include <string>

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
  std::string out;
  for (const auto& f : files->Files) {
    out += f;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
