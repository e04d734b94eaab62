// A server with the gateway's HTTP stack and a trivial handler, for load and
// memory measurements: every GET or POST is answered with "ok".
//
//   bench_http_server settings.yaml     (the file's `server` section, as the gateway reads it)
#include <iostream>

#include "platform/http/server.h"

int main(int argc, char** argv) {
  namespace http = platform::http;
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " settings.yaml\n";
    return 2;
  }
  try {
    http::Server server(http::ParseServerSettings(YAML::LoadFile(argv[1])));
    http::Step ok = [](http::Request& r) -> boost::asio::awaitable<void> {
      r.Write("ok");
      co_return;
    };
    server.Handle("GET", ok);
    server.Handle("POST", ok);
    server.Listen();
    server.Start();
    std::cerr << "http server: " << server.Wait() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
