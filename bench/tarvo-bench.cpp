// SPDX-License-Identifier: MIT
// One client of the benchmark per run: sequential keep-alive POSTs on one
// connection from one thread, after a warm-up, reporting the client's CPU
// time per POST and POSTs per second.
//
//   tarvo-bench CLIENT URL BODY_BYTES POSTS WARMUP
//   tarvo-bench peak CLIENT URL       peak resident memory for one POST
//   tarvo-bench pair A B URL BODY_BYTES POSTS_PER_BLOCK ROUNDS
//                                     A and B side by side in one process,
//                                     alternating blocks, as a CPU ratio
//   tarvo-bench resident CLIENT URL COUNT...
//                                     resident memory per client that holds
//                                     an open connection (after one POST of
//                                     TARVO_BENCH_RESIDENT_BODY bytes, 64)
//   tarvo-bench threads A B URL BODY_BYTES THREADS POSTS_PER_THREAD ROUNDS
//                                     POSTs per second of THREADS threads,
//                                     each with a client of its own, A and
//                                     B alternating
//
// CLIENT: tarvo, curl-same, curl-defaults, curl-new-handle, httplib,
// httplib-nagle, poco, beast, and tarvo-new, httplib-new, poco-new,
// beast-new (a new client for every POST, as curl-new-handle is for
// libcurl) and beast-new-context (beast-new with a new TLS context for
// every connection, as libcurl makes one, sharing beast-new's store). HTTPS
// URLs are verified against the system trust store bundle by every client.
// Output: one line of key=value pairs (one per count for resident).
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <Tarvo/Request.h>
#include <Tarvo/internal/PostOptions.h>
#include <curl/curl.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kContentType[] = "application/octet-stream";

// One POST; returns the status and fills `answer`.
using PostFunction = std::function<long(std::string& answer)>;

struct Url {
  bool https;
  std::string host;
  int port;
  std::string path;
};

Url ParseUrl(const std::string& text) {
  const Poco::URI uri(text);
  return {uri.getScheme() == "https", uri.getHost(), uri.getPort(),
          uri.getPathAndQuery()};
}

// The answer's bytes into a std::string. No exception may cross libcurl's C
// frames: a failed append returns 0, which makes libcurl end the transfer.
size_t AppendToString(char* ptr, size_t size, size_t nmemb,
                      void* target) noexcept {
  try {
    static_cast<std::string*>(target)->append(ptr, size * nmemb);
    return size * nmemb;
  } catch (...) {
    return 0;
  }
}

struct CurlEasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

CurlEasy NewEasyHandle() {
  CurlEasy handle(curl_easy_init());
  if (handle == nullptr) throw std::runtime_error("curl_easy_init failed");
  return handle;
}

// How many header fields of their own ("X-Field-N: value N") the Tarvo and
// libcurl clients add to every POST: TARVO_BENCH_EXTRA_HEADERS, 0 without it.
int ExtraHeaderCount() {
  static const int count = [] {
    const char* text = std::getenv("TARVO_BENCH_EXTRA_HEADERS");
    return text == nullptr ? 0 : std::atoi(text);
  }();
  return count;
}

std::string ExtraHeaderName(int i) { return "X-Field-" + std::to_string(i); }
std::string ExtraHeaderValue(int i) { return "value " + std::to_string(i); }

// The header fields every libcurl-based client sends: the content type, and
// no Expect: 100-continue (which the other clients do not send either), and
// the extra fields. Built as a host builds one: appended line by line.
CurlSlist CurlHeaders() {
  CurlSlist list(
      curl_slist_append(nullptr, "Content-Type: application/octet-stream"));
  // Appending to a list returns its unchanged head, or null (the list then
  // stays as it was, still owned here).
  if (list == nullptr || curl_slist_append(list.get(), "Expect:") == nullptr) {
    throw std::runtime_error("curl_slist_append failed");
  }
  // Appended at the tail that the last append made, as Tarvo links its own.
  curl_slist* tail = list->next;
  for (int i = 0; i < ExtraHeaderCount(); ++i) {
    const std::string line = ExtraHeaderName(i) + ": " + ExtraHeaderValue(i);
    curl_slist* node = curl_slist_append(nullptr, line.c_str());
    if (node == nullptr) throw std::runtime_error("curl_slist_append failed");
    tail->next = node;
    tail = node;
  }
  return list;
}

// libcurl driven the ordinary way, the way a loop written from libcurl's
// documentation drives it: every POST sets the URL, a header list built for
// it and all of Tarvo's options, on the same handle. What reaches the wire is
// what Tarvo sends for the same URL, body and header map.
class CurlClient {
 public:
  enum Kind { kSameOptions, kDefaults, kNewHandlePerPost };
  CurlClient(Kind kind, std::string url, const std::string& body)
      : kind_(kind), url_(std::move(url)), body_(body) {
    if (kind_ != kNewHandlePerPost) handle_ = NewEasyHandle();
  }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  long post(std::string& answer) {
    CurlEasy fresh;
    if (kind_ == kNewHandlePerPost) fresh = NewEasyHandle();
    CURL* h = fresh != nullptr ? fresh.get() : handle_.get();
    const CurlSlist headers = CurlHeaders();
    Tarvo::internal::ApplyOrdinaryPostOptions(h, url_, body_, headers.get(),
                                              AppendToString, &answer, false);
    // libcurl's own default, as a loop that does not ask for it has it.
    if (kind_ == kDefaults) curl_easy_setopt(h, CURLOPT_NOSIGNAL, 0L);
    const CURLcode outcome = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (outcome != CURLE_OK) {
      throw std::runtime_error(curl_easy_strerror(outcome));
    }
    return code;
  }

 private:
  Kind kind_;
  std::string url_;
  const std::string& body_;
  CurlEasy handle_;
};

std::unique_ptr<httplib::ClientImpl> HttplibClient(const Url& url,
                                                   bool noDelay) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (url.https) {
    auto tls = std::make_unique<httplib::SSLClient>(url.host, url.port);
    tls->set_ca_cert_path(kSystemBundle);
    tls->enable_server_certificate_verification(true);
    client = std::move(tls);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url.host, url.port);
  }
  client->set_keep_alive(true);
  client->set_tcp_nodelay(noDelay);
  return client;
}

struct PocoClient {
  PocoClient(const Url& url) : url(url) {
    if (url.https) {
      Poco::Net::Context::Ptr context = new Poco::Net::Context(
          Poco::Net::Context::TLS_CLIENT_USE, "", "", kSystemBundle,
          Poco::Net::Context::VERIFY_STRICT);
      session = std::make_unique<Poco::Net::HTTPSClientSession>(
          url.host, url.port, context);
    } else {
      session =
          std::make_unique<Poco::Net::HTTPClientSession>(url.host, url.port);
    }
    session->setKeepAlive(true);
  }
  long post(const std::string& body, std::string& answer) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, url.path,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setKeepAlive(true);
    request.setContentType(kContentType);
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session->sendRequest(request).write(
        body.data(), static_cast<std::streamsize>(body.size()));
    Poco::Net::HTTPResponse response;
    std::istream& in = session->receiveResponse(response);
    Poco::StreamCopier::copyToString(in, answer);
    return response.getStatus();
  }
  Url url;
  std::unique_ptr<Poco::Net::HTTPClientSession> session;
};

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;

// The TLS context a Boost.Beast client verifies with: the system bundle,
// loaded once per context, and the peer's certificate required.
std::shared_ptr<asio::ssl::context> BeastTlsContext() {
  auto context =
      std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->load_verify_file(kSystemBundle);
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

// Boost.Beast's synchronous HTTP/1.1 client on one connection, kept alive
// while the server keeps it: over TLS with the given context, the host name
// checked against the certificate and sent as SNI (not for an address, which
// SNI does not carry), or over plain TCP without one. TCP_NODELAY is set, as
// libcurl sets it: Asio's TLS stream writes the header and the body as two
// records, which Nagle's algorithm would hold back for the delayed ACK. The
// body is sent in place, as Tarvo and Poco send it.
class BeastClient {
 public:
  BeastClient(asio::io_context& io, const Url& url,
              std::shared_ptr<asio::ssl::context> tls)
      : io_(io), url_(url), tls_(std::move(tls)) {}
  BeastClient(const BeastClient&) = delete;
  BeastClient& operator=(const BeastClient&) = delete;
  ~BeastClient() { close(); }

  long post(const std::string& body, std::string& answer) {
    if (!connected_) connect();
    http::request<http::span_body<const char>> request{http::verb::post,
                                                       url_.path, 11};
    request.set(http::field::host, url_.host + ":" + std::to_string(url_.port));
    request.set(http::field::content_type, kContentType);
    request.body() = {body.data(), body.size()};
    request.prepare_payload();
    http::response<http::string_body> response;
    if (stream_ != nullptr) {
      http::write(*stream_, request);
      http::read(*stream_, buffer_, response);
    } else {
      http::write(socket_, request);
      http::read(socket_, buffer_, response);
    }
    if (!response.keep_alive()) close();
    answer = std::move(response.body());
    return static_cast<long>(response.result_int());
  }

  // Ends the connection: over TLS with a close_notify, as Beast's own
  // examples end it, taking the server's closing the socket as the end.
  void close() {
    if (!connected_) return;
    connected_ = false;
    boost::system::error_code ignored;
    if (stream_ != nullptr) {
      stream_->shutdown(ignored);
      stream_->lowest_layer().close(ignored);
      stream_.reset();
    } else {
      socket_.close(ignored);
    }
    buffer_.clear();
  }

 private:
  void connect() {
    Tcp::resolver resolver(io_);
    const auto found = resolver.resolve(url_.host, std::to_string(url_.port));
    if (tls_ != nullptr) {
      stream_ = std::make_unique<asio::ssl::stream<Tcp::socket>>(io_, *tls_);
      asio::connect(stream_->lowest_layer(), found);
      stream_->lowest_layer().set_option(Tcp::no_delay(true));
      boost::system::error_code notAddress;
      asio::ip::make_address(url_.host, notAddress);
      if (notAddress && SSL_set_tlsext_host_name(stream_->native_handle(),
                                                 url_.host.c_str()) != 1) {
        throw std::runtime_error("beast: SNI could not be set");
      }
      stream_->set_verify_callback(
          asio::ssl::host_name_verification(url_.host));
      stream_->handshake(asio::ssl::stream_base::client);
    } else {
      socket_ = Tcp::socket(io_);
      asio::connect(socket_, found);
      socket_.set_option(Tcp::no_delay(true));
    }
    connected_ = true;
  }

  asio::io_context& io_;
  Url url_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::unique_ptr<asio::ssl::stream<Tcp::socket>> stream_;
  Tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
};

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) / 1e9;
}

// Every client lives inside the returned function, made once.
PostFunction MakeClient(const std::string& name, const std::string& url,
                        const std::string& body) {
  if (name == "tarvo" || name == "tarvo-new") {
    std::unordered_map<std::string, std::string> headers = {
        {"Content-Type", kContentType}, {"Expect", ""}};
    for (int i = 0; i < ExtraHeaderCount(); ++i) {
      headers.emplace(ExtraHeaderName(i), ExtraHeaderValue(i));
    }
    if (name == "tarvo-new") {
      return [url, headers, &body](std::string& answer) {
        Tarvo::Request request;
        Tarvo::Response response = request.post(url, body, headers);
        answer = std::move(response.getContent());
        return response.httpCode();
      };
    }
    auto request = std::make_shared<Tarvo::Request>();
    return [request, url, headers, &body](std::string& answer) {
      Tarvo::Response response = request->post(url, body, headers);
      answer = std::move(response.getContent());
      return response.httpCode();
    };
  }
  const struct {
    const char* name;
    CurlClient::Kind kind;
  } curlClients[] = {{"curl-same", CurlClient::kSameOptions},
                     {"curl-defaults", CurlClient::kDefaults},
                     {"curl-new-handle", CurlClient::kNewHandlePerPost}};
  for (const auto& c : curlClients) {
    if (name == c.name) {
      auto client = std::make_shared<CurlClient>(c.kind, url, body);
      return [client](std::string& answer) { return client->post(answer); };
    }
  }
  if (name == "httplib" || name == "httplib-nagle" || name == "httplib-new") {
    const Url parsed = ParseUrl(url);
    const auto post = [parsed, &body](httplib::ClientImpl& client,
                                      std::string& answer) {
      auto result = client.Post(parsed.path.c_str(), body, kContentType);
      if (!result)
        throw std::runtime_error("httplib: " + to_string(result.error()));
      answer = std::move(result->body);
      return static_cast<long>(result->status);
    };
    if (name == "httplib-new") {
      return [parsed, post](std::string& answer) {
        return post(*HttplibClient(parsed, true), answer);
      };
    }
    std::shared_ptr<httplib::ClientImpl> client =
        HttplibClient(parsed, name == "httplib");
    return
        [client, post](std::string& answer) { return post(*client, answer); };
  }
  if (name == "poco-new") {
    const Url parsed = ParseUrl(url);
    return [parsed, &body](std::string& answer) {
      PocoClient client(parsed);
      return client.post(body, answer);
    };
  }
  if (name == "poco") {
    auto client = std::make_shared<PocoClient>(ParseUrl(url));
    return [client, &body](std::string& answer) {
      return client->post(body, answer);
    };
  }
  if (name == "beast" || name == "beast-new" || name == "beast-new-context") {
    // One io_context and one TLS context per client, made here once: a new
    // connection per POST (beast-new) shares them as an application would.
    const Url parsed = ParseUrl(url);
    auto io = std::make_shared<asio::io_context>();
    std::shared_ptr<asio::ssl::context> tls;
    if (parsed.https) tls = BeastTlsContext();
    if (name == "beast-new-context") {
      if (tls == nullptr) {
        throw std::invalid_argument("beast-new-context posts over HTTPS");
      }
      // What libcurl does for each connection: a new context, here given
      // the shared context's parsed store as Tarvo gives libcurl's one.
      return [io, tls, parsed, &body](std::string& answer) {
        auto own = std::make_shared<asio::ssl::context>(
            asio::ssl::context::tls_client);
        own->set_verify_mode(asio::ssl::verify_peer);
        if (SSL_CTX_set1_verify_cert_store(
                own->native_handle(),
                SSL_CTX_get_cert_store(tls->native_handle())) != 1) {
          throw std::runtime_error("beast: the store could not be shared");
        }
        BeastClient client(*io, parsed, own);
        const long status = client.post(body, answer);
        client.close();
        return status;
      };
    }
    if (name == "beast-new") {
      return [io, tls, parsed, &body](std::string& answer) {
        BeastClient client(*io, parsed, tls);
        const long status = client.post(body, answer);
        client.close();
        return status;
      };
    }
    // The client goes before the io_context it was made on.
    auto client =
        std::shared_ptr<BeastClient>(new BeastClient(*io, parsed, tls),
                                     [io](BeastClient* made) { delete made; });
    return [client, &body](std::string& answer) {
      return client->post(body, answer);
    };
  }
  throw std::invalid_argument("unknown client " + name);
}

int Measure(const std::string& client, const std::string& url, size_t bodyBytes,
            int posts, int warmUp) {
  const std::string body(bodyBytes, 'b');
  PostFunction post = MakeClient(client, url, body);
  std::string answer;
  for (int i = 0; i < warmUp; ++i) post(answer);
  const double cpuStart = CpuSeconds();
  const auto wallStart = std::chrono::steady_clock::now();
  int good = 0;
  for (int i = 0; i < posts; ++i) {
    answer.clear();
    if (post(answer) == 200) ++good;
  }
  const double cpu = CpuSeconds() - cpuStart;
  const double wall = std::chrono::duration<double>(
                          std::chrono::steady_clock::now() - wallStart)
                          .count();
  std::printf(
      "client=%s body=%zu posts=%d ok=%d cpu_us_per_post=%.3f "
      "posts_per_s=%.1f\n",
      client.c_str(), bodyBytes, posts, good, cpu / posts * 1e6, posts / wall);
  return good == posts ? 0 : 1;
}

// Alternates blocks of POSTs between two clients on their own connections,
// ABAB..., so that drift of the machine hits both alike, and reports the
// ratio of their CPU times: in all, and the median and quartiles of the
// per-round ratios.
int Pair(const std::string& first, const std::string& second,
         const std::string& url, size_t bodyBytes, int postsPerBlock,
         int rounds) {
  const std::string body(bodyBytes, 'b');
  PostFunction clients[2] = {MakeClient(first, url, body),
                             MakeClient(second, url, body)};
  std::string answer;
  for (auto& post : clients) {
    for (int i = 0; i < postsPerBlock; ++i) post(answer);
  }
  double totals[2] = {0, 0};
  std::vector<double> ratios;
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    double spent[2];
    // Which client goes first alternates too.
    for (int turn = 0; turn < 2; ++turn) {
      const int which = (round + turn) % 2;
      const double start = CpuSeconds();
      for (int i = 0; i < postsPerBlock; ++i) {
        answer.clear();
        if (clients[which](answer) != 200) ++failed;
      }
      spent[which] = CpuSeconds() - start;
    }
    totals[0] += spent[0];
    totals[1] += spent[1];
    ratios.push_back(spent[0] / spent[1]);
  }
  std::sort(ratios.begin(), ratios.end());
  const auto quantile = [&](double q) {
    return ratios[static_cast<size_t>(
        std::lround(q * static_cast<double>(ratios.size() - 1)))];
  };
  std::printf(
      "pair=%s/%s body=%zu rounds=%d posts_per_block=%d "
      "cpu_ratio=%.3f median_round_ratio=%.3f q1=%.3f q3=%.3f "
      "a_cpu_us_per_post=%.3f b_cpu_us_per_post=%.3f failed=%d\n",
      first.c_str(), second.c_str(), bodyBytes, rounds, postsPerBlock,
      totals[0] / totals[1], quantile(0.5), quantile(0.25), quantile(0.75),
      totals[0] / (rounds * postsPerBlock) * 1e6,
      totals[1] / (rounds * postsPerBlock) * 1e6, failed);
  return failed == 0 ? 0 : 1;
}

int PeakMemory(const std::string& client, const std::string& url) {
  const std::string body;
  PostFunction post = MakeClient(client, url, body);
  std::string answer;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const long status = post(answer);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  std::printf(
      "client=%s status=%ld answer_bytes=%zu peak_rss_kib=%ld "
      "peak_rss_before_kib=%ld\n",
      client.c_str(), status, answer.size(), after.ru_maxrss, before.ru_maxrss);
  return status == 200 ? 0 : 1;
}

// The process's resident memory now (not its peak), in KiB.
long ResidentKib() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr)
    throw std::runtime_error("cannot read /proc/self/statm");
  long sizePages = 0;
  long residentPages = 0;
  const int read = std::fscanf(statm, "%ld %ld", &sizePages, &residentPages);
  std::fclose(statm);
  if (read != 2) throw std::runtime_error("cannot parse /proc/self/statm");
  return residentPages * (sysconf(_SC_PAGESIZE) / 1024);
}

// Opens clients one after another, each doing one small POST and then
// holding its connection open, and reports the resident memory they add
// over the process's before the first, per client, at each of the counts
// (ascending): the first figure includes what the first client sets up
// once per process, the later ones share it out.
int Resident(const std::string& client, const std::string& url,
             const std::vector<int>& counts) {
  // TARVO_BENCH_RESIDENT_BODY: the size of each client's one POST, so that
  // what a large body leaves behind between posts shows; 64 B without it.
  const char* size = std::getenv("TARVO_BENCH_RESIDENT_BODY");
  const std::string body(size == nullptr ? 64 : std::stoul(size), 'b');
  std::vector<PostFunction> clients;
  clients.reserve(static_cast<size_t>(counts.back()));
  std::string answer;
  const long baseline = ResidentKib();
  int failed = 0;
  for (const int count : counts) {
    while (static_cast<int>(clients.size()) < count) {
      clients.push_back(MakeClient(client, url, body));
      answer.clear();
      if (clients.back()(answer) != 200) ++failed;
    }
    const long now = ResidentKib();
    std::printf(
        "resident=%s clients=%d baseline_kib=%ld resident_kib=%ld "
        "kib_per_client=%.1f failed=%d\n",
        client.c_str(), count, baseline, now,
        static_cast<double>(now - baseline) / count, failed);
  }
  return failed == 0 ? 0 : 1;
}

struct PhaseResult {
  double postsPerSecond;
  double cpuMicrosPerPost;
  int good;
};

// One thread per client, all started at once, POSTS_PER_THREAD sequential
// POSTs each: measured from the start until the last thread's last POST.
PhaseResult RunThreads(std::vector<PostFunction>& clients, int postsPerThread) {
  std::mutex mutex;
  std::condition_variable changed;
  size_t ready = 0;
  size_t done = 0;
  bool go = false;
  std::atomic<int> good{0};
  const auto arrive = [&](size_t& counter) {
    const std::lock_guard<std::mutex> lock(mutex);
    ++counter;
    changed.notify_all();
  };
  std::vector<std::thread> workers;
  for (auto& post : clients) {
    workers.emplace_back([&] {
      arrive(ready);
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return go; });
      }
      std::string answer;
      for (int i = 0; i < postsPerThread; ++i) {
        answer.clear();
        try {
          if (post(answer) == 200) ++good;
        } catch (const std::exception&) {
          // Counted as not good.
        } catch (const char*) {
          // Tarvo's bare-text failures, counted as not good.
        }
      }
      arrive(done);
    });
  }
  PhaseResult result{};
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return ready == clients.size(); });
    const double cpuStart = CpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    go = true;
    changed.notify_all();
    changed.wait(lock, [&] { return done == clients.size(); });
    const double cpu = CpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(
                            std::chrono::steady_clock::now() - wallStart)
                            .count();
    const double posts = static_cast<double>(clients.size()) * postsPerThread;
    result = {posts / wall, cpu / posts * 1e6, good.load()};
  }
  for (auto& worker : workers) worker.join();
  return result;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// THREADS threads, each with a client of its own, for A and then for B,
// alternating ABAB... for ROUNDS rounds, as pair does for one thread: the
// clients are made and warmed up (one POST each) before the first round and
// keep their connections. Reports the median POSTs per second of all the
// threads and the median CPU per POST of each, and the median of the
// per-round ratios of A's rate to B's.
int Threads(const std::string& first, const std::string& second,
            const std::string& url, size_t bodyBytes, int threads,
            int postsPerThread, int rounds) {
  const std::string body(bodyBytes, 'b');
  std::vector<PostFunction> clients[2];
  const std::string names[2] = {first, second};
  // Made in turns, A B A B..., so that neither set of connections is the
  // one opened first (in trials the first set came out up to 30% slower
  // at 8 threads, whichever client it was).
  for (int t = 0; t < threads; ++t) {
    for (int which = 0; which < 2; ++which) {
      clients[which].push_back(MakeClient(names[which], url, body));
      std::string answer;
      clients[which].back()(answer);
    }
  }
  std::vector<double> rates[2];
  std::vector<double> cpus[2];
  std::vector<double> ratios;
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    double rate[2];
    for (int turn = 0; turn < 2; ++turn) {
      const int which = (round + turn) % 2;
      const PhaseResult phase = RunThreads(clients[which], postsPerThread);
      failed += threads * postsPerThread - phase.good;
      rate[which] = phase.postsPerSecond;
      rates[which].push_back(phase.postsPerSecond);
      cpus[which].push_back(phase.cpuMicrosPerPost);
    }
    ratios.push_back(rate[0] / rate[1]);
  }
  std::printf(
      "threads=%d pair=%s/%s body=%zu rounds=%d posts_per_thread=%d "
      "a_posts_per_s=%.1f b_posts_per_s=%.1f median_round_ratio=%.3f "
      "a_cpu_us_per_post=%.3f b_cpu_us_per_post=%.3f failed=%d\n",
      threads, first.c_str(), second.c_str(), bodyBytes, rounds, postsPerThread,
      Median(rates[0]), Median(rates[1]), Median(ratios), Median(cpus[0]),
      Median(cpus[1]), failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Tarvo::Request::Init();
  int status = 2;
  try {
    if (argc == 4 && std::string(argv[1]) == "peak") {
      status = PeakMemory(argv[2], argv[3]);
    } else if (argc >= 5 && std::string(argv[1]) == "resident") {
      std::vector<int> counts;
      for (int i = 4; i < argc; ++i) counts.push_back(std::stoi(argv[i]));
      std::sort(counts.begin(), counts.end());
      status = Resident(argv[2], argv[3], counts);
    } else if (argc == 9 && std::string(argv[1]) == "threads") {
      status =
          Threads(argv[2], argv[3], argv[4], std::stoul(argv[5]),
                  std::stoi(argv[6]), std::stoi(argv[7]), std::stoi(argv[8]));
    } else if (argc == 8 && std::string(argv[1]) == "pair") {
      status = Pair(argv[2], argv[3], argv[4], std::stoul(argv[5]),
                    std::stoi(argv[6]), std::stoi(argv[7]));
    } else if (argc == 6) {
      status = Measure(argv[1], argv[2], std::stoul(argv[3]),
                       std::stoi(argv[4]), std::stoi(argv[5]));
    } else {
      std::cerr << "usage: tarvo-bench CLIENT URL BODY_BYTES POSTS WARMUP\n"
                   "       tarvo-bench peak CLIENT URL\n"
                   "       tarvo-bench resident CLIENT URL COUNT...\n"
                   "       tarvo-bench threads A B URL BODY_BYTES THREADS "
                   "POSTS_PER_THREAD ROUNDS\n"
                   "       tarvo-bench pair A B URL BODY_BYTES POSTS_PER_BLOCK "
                   "ROUNDS\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "tarvo-bench: " << e.what() << "\n";
    status = 1;
  } catch (const char* text) {
    std::cerr << "tarvo-bench: " << text << "\n";
    status = 1;
  }
  Tarvo::Request::Dispose();
  return status;
}
