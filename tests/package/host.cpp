// SPDX-License-Identifier: MIT
// Posts once to the URL it is given, with a client certificate when one is
// named, and prints what came back, the way a host of the installed library
// would.
//
//   package-host URL [CERT KEY]
#include <Tarvo/Request.h>
#include <Tarvo/Version.h>

#include <iostream>
#include <stdexcept>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::cerr << "usage: package-host URL [CERT KEY]\n";
    return 2;
  }
  std::cout << "built with Tarvo " TARVO_VERSION " " << TARVO_VERSION_MAJOR
            << "." << TARVO_VERSION_MINOR << "." << TARVO_VERSION_PATCH << "\n";
  std::cout << "runs on Tarvo " << Tarvo::Request::Version() << "\n";
  Tarvo::Request::Init();
  int status = 0;
  try {
    Tarvo::Request request;
    if (argc == 4) request.setClientCertificate(argv[2], argv[3]);
    Tarvo::Response response =
        request.post(argv[1], "{\"from\":\"package-host\"}",
                     {{"Content-Type", "application/json"}});
    std::cout << "status " << response.httpCode() << "\n"
              << "body " << response.getContent() << "\n";
    try {
      request.post("", "", {});
    } catch (const char* text) {
      std::cout << "precondition " << text << "\n";
    }
  } catch (const std::logic_error& e) {
    std::cerr << e.what();
    status = 1;
  } catch (const char* text) {
    std::cerr << text << "\n";
    status = 1;
  }
  Tarvo::Request::Dispose();
  return status;
}
