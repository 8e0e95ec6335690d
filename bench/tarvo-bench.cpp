// One client of the benchmark per run: sequential keep-alive POSTs on one
// connection from one thread, after a warm-up, reporting the client's CPU
// time per POST and POSTs per second.
//
//   tarvo-bench CLIENT URL BODY_BYTES POSTS WARMUP
//   tarvo-bench peak CLIENT URL       peak resident memory for one POST
//   tarvo-bench pair A B URL BODY_BYTES POSTS_PER_BLOCK ROUNDS
//                                     A and B side by side in one process,
//                                     alternating blocks, as a CPU ratio
//
// CLIENT: tarvo, curl-same, curl-defaults, curl-new-handle, httplib,
// httplib-nagle, poco. HTTPS URLs are verified against the system trust
// store bundle by every client. Output: one line of key=value pairs.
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
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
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

size_t AppendToString(char* ptr, size_t size, size_t nmemb, void* target) {
  static_cast<std::string*>(target)->append(ptr, size * nmemb);
  return size * nmemb;
}

// The header fields every libcurl-based client sends: the content type, and
// no Expect: 100-continue (which the other clients do not send either).
curl_slist* CurlHeaders() {
  curl_slist* list =
      curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  return curl_slist_append(list, "Expect:");
}

struct CurlClient {
  enum Kind { kSameOptions, kDefaults, kNewHandlePerPost };
  CurlClient(Kind kind, std::string url, const std::string& body)
      : kind(kind), url(std::move(url)), body(body), headers(CurlHeaders()) {
    if (kind != kNewHandlePerPost) handle = curl_easy_init();
  }
  ~CurlClient() {
    if (handle != nullptr) curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
  }
  long post(std::string& answer) {
    CURL* h = kind == kNewHandlePerPost ? curl_easy_init() : handle;
    Tarvo::internal::ApplyPostOptions(h, url, body, headers, AppendToString,
                                      &answer, false);
    // libcurl's own default, as a loop that does not ask for it has it.
    if (kind == kDefaults) curl_easy_setopt(h, CURLOPT_NOSIGNAL, 0L);
    const CURLcode outcome = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (kind == kNewHandlePerPost) curl_easy_cleanup(h);
    if (outcome != CURLE_OK) {
      throw std::runtime_error(curl_easy_strerror(outcome));
    }
    return code;
  }
  Kind kind;
  std::string url;
  const std::string& body;
  curl_slist* headers;
  CURL* handle = nullptr;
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

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) / 1e9;
}

// Every client lives inside the returned function, made once.
PostFunction MakeClient(const std::string& name, const std::string& url,
                        const std::string& body) {
  if (name == "tarvo") {
    auto request = std::make_shared<Tarvo::Request>();
    const std::unordered_map<std::string, std::string> headers = {
        {"Content-Type", kContentType}, {"Expect", ""}};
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
  if (name == "httplib" || name == "httplib-nagle") {
    const Url parsed = ParseUrl(url);
    std::shared_ptr<httplib::ClientImpl> client =
        HttplibClient(parsed, name == "httplib");
    return [client, parsed, &body](std::string& answer) {
      auto result = client->Post(parsed.path.c_str(), body, kContentType);
      if (!result)
        throw std::runtime_error("httplib: " + to_string(result.error()));
      answer = std::move(result->body);
      return static_cast<long>(result->status);
    };
  }
  if (name == "poco") {
    auto client = std::make_shared<PocoClient>(ParseUrl(url));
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
      "failed=%d\n",
      first.c_str(), second.c_str(), bodyBytes, rounds, postsPerBlock,
      totals[0] / totals[1], quantile(0.5), quantile(0.25), quantile(0.75),
      failed);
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

}  // namespace

int main(int argc, char** argv) {
  Tarvo::Request::Init();
  int status = 2;
  try {
    if (argc == 4 && std::string(argv[1]) == "peak") {
      status = PeakMemory(argv[2], argv[3]);
    } else if (argc == 8 && std::string(argv[1]) == "pair") {
      status = Pair(argv[2], argv[3], argv[4], std::stoul(argv[5]),
                    std::stoi(argv[6]), std::stoi(argv[7]));
    } else if (argc == 6) {
      status = Measure(argv[1], argv[2], std::stoul(argv[3]),
                       std::stoi(argv[4]), std::stoi(argv[5]));
    } else {
      std::cerr << "usage: tarvo-bench CLIENT URL BODY_BYTES POSTS WARMUP\n"
                   "       tarvo-bench peak CLIENT URL\n"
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
