// SPDX-License-Identifier: MIT
// TLS sessions on the raw server's connections, on OpenSSL.
#include "RawTls.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <stdexcept>

namespace TarvoTest {
namespace {

// A head longer than this is no request these behaviours expect.
constexpr size_t kLongestHead = 64 * 1024;

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

}  // namespace

TlsSession::TlsSession(SSL_CTX* context, int fd)
    : ssl_(SSL_new(context)), fd_(fd) {
  if (ssl_ == nullptr) return;
  SSL_set_fd(ssl_, fd);
  ok_ = SSL_accept(ssl_) == 1;
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

std::string TlsSession::readHead() {
  std::string data;
  char buffer[16 * 1024];
  while (ok_ && data.size() < kLongestHead) {
    const int got = SSL_read(ssl_, buffer, sizeof buffer);
    if (got <= 0) break;
    data.append(buffer, static_cast<size_t>(got));
    if (data.find("\r\n\r\n") != std::string::npos) return data;
  }
  return {};
}

bool TlsSession::send(const std::string& bytes) {
  return ok_ && !bytes.empty() &&
         SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
             static_cast<int>(bytes.size());
}

RawServer::Behaviour OverTls(const std::string& certFile,
                             const std::string& keyFile,
                             TlsBehaviour behaviour) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()),
                                   ContextFree());
  if (context == nullptr ||
      SSL_CTX_use_certificate_chain_file(context.get(), certFile.c_str()) !=
          1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), keyFile.c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("the raw TLS server cannot use " + certFile);
  }
  return [context, behaviour = std::move(behaviour)](int fd, RawServer&) {
    // OpenSSL writes the socket with write(): on the serving thread, a write
    // to a client that is gone fails with EPIPE instead of ending the test
    // process (the SIGPIPE stays pending on this thread, which never takes
    // it).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const timeval bound{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    TlsSession session(context.get(), fd);
    if (session.ok()) behaviour(session);
  };
}

std::string HttpsUrl(const RawServer& server, const std::string& path) {
  return "https://localhost:" + std::to_string(server.port()) + path;
}

}  // namespace TarvoTest
