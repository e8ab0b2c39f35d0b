// The floor of the HTTP benchmark: GET /health on RESTinio with nothing else (no access
// line, metrics, limits or connection deadlines), on as many I/O threads as `orvalo server`
// runs (HTTPServerOptions::ioThreads, 2), with the same body and Content-Type as its probe.
//
//   orvalo-bench-bare --port 8080
#include <cstdlib>
#include <cstring>
#include <restinio/all.hpp>

int main(int argc, char** argv) {
  unsigned short port = 8080;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--port") == 0) port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
  }
  restinio::run(restinio::on_thread_pool(2).address("127.0.0.1").port(port).request_handler(
      [](auto req) {
        if (req->header().method() != restinio::http_method_get() || req->header().path() != "/health") {
          return restinio::request_rejected();
        }
        return req->create_response()
            .append_header(restinio::http_field::content_type, "application/json; charset=utf-8")
            .append_header_date_field()
            .set_body(R"({"code":200,"message":"success","data":{"status":"UP"}})")
            .done();
      }));
}
