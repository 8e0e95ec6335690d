// SPDX-License-Identifier: MIT
// TLS on the raw server's connections, for behaviours that misbehave over
// HTTPS.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <string>

#include "RawServer.h"

namespace TarvoTest {

// The server side of one TLS session on a connection a RawServer accepted.
// It sends no closing alert: the server closes the socket when the behaviour
// returns, and whatever the client sent that was not read makes the kernel
// reset the connection, as a server that stops reading mid-request does.
class TlsSession {
 public:
  // The handshake on `fd` with the certificate of `context`; ok() says
  // whether it completed.
  TlsSession(SSL_CTX* context, int fd);
  ~TlsSession();

  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  bool ok() const { return ok_; }
  // The connection's socket.
  int fd() const { return fd_; }
  // The bytes up to and including the blank line that ends a request's head
  // (the body's first bytes may have been read with it); empty when the peer
  // closed or failed first.
  std::string readHead();
  // Sends all the bytes; false once the peer is gone.
  bool send(const std::string& bytes);

 private:
  SSL* ssl_ = nullptr;
  int fd_;
  bool ok_ = false;
};

using TlsBehaviour = std::function<void(TlsSession& session)>;

// A RawServer behaviour: the TLS handshake with the certificate and key in
// these PEM files, then `behaviour` on the session when the handshake
// completed. Reads and writes on the connection give up after 5 s, so that
// a client that hangs does not hold the server.
RawServer::Behaviour OverTls(const std::string& certFile,
                             const std::string& keyFile,
                             TlsBehaviour behaviour);

// "https://localhost:PORT" + path: the test PKI's server certificates name
// localhost.
std::string HttpsUrl(const RawServer& server, const std::string& path);

}  // namespace TarvoTest
