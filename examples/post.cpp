// SPDX-License-Identifier: MIT
#include <Tarvo/Request.h>

#include <iostream>
#include <stdexcept>

// post URL: POSTs a small JSON body to URL and prints the status and the body
// of the answer (./run demo's echo server answers with what it received).
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " URL\n";
    return 2;
  }
  Tarvo::Request::Init();  // once per process
  int status = 0;
  try {
    Tarvo::Request request;  // one libcurl handle, reused by every post
    Tarvo::Response response = request.post(
        argv[1], R"({"name":"widget"})",
        {{"Content-Type", "application/json"}, {"X-Request-Id", "example-1"}});
    std::cout << response.httpCode() << " " << response.getContent() << "\n";
  } catch (const char* precondition) {  // bad URL or header: nothing was sent
    std::cerr << precondition << "\n";
    status = 1;
  } catch (const std::logic_error& failure) {  // the transfer failed
    std::cerr << failure.what();  // libcurl's text, ending in a line feed
    status = 1;
  }
  Tarvo::Request::Dispose();  // once, after the last Request is gone
  return status;
}
