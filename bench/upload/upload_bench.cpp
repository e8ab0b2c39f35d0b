// Uploads files with the program's HTTP client, as the storage transfer does: one text
// field "info", then every file as a part of the field "files".
//   upload_bench URL PREFIX LISTFILE   (LISTFILE: one path per line)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "client/http_client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: upload_bench URL PREFIX LISTFILE\n";
    return 2;
  }
  std::vector<std::string> files;
  std::ifstream list(argv[3]);
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) files.push_back(line);
  }
  orvalo::HTTPClient client("", std::chrono::hours(48));
  auto r = client.UploadFiles(argv[1], argv[2], {{"files", files}},
                              {{"info", R"({"userID":1,"bucketID":1,"name":"bench"})"}});
  if (!r) {
    std::cerr << "upload failed: " << r.error().text() << "\n";
    return 1;
  }
  std::cout << *r << "\n";
  return 0;
}
