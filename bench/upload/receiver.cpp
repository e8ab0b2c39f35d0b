// A receiver for the upload benchmark: answers every request with 200 and the number of
// body bytes it read, discarding the body. Prints its port, then serves until killed.
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "testing/local_http_server.h"

int main() {
  orvalo::testing::LocalHttpServer server(
      [](const orvalo::testing::HttpRequest& req) {
        return orvalo::testing::HttpResponse::Json(
            "{\"code\":\"OK\",\"bytes\":" + std::to_string(req.bodyBytes) + "}");
      },
      /*keepBodies=*/false);
  std::cout << server.port() << std::endl;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
