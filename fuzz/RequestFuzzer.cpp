// SPDX-License-Identifier: MIT
// What reaches the wire is exactly what the host asked for, and every answer
// belongs to its own request.
//
// The input decides the request target (path and query, from URL characters
// that libcurl sends as they are: no '.', '#' or blank; SentTarget says what
// some versions change), the body (any bytes) and a header map (any bytes,
// with a bias towards names and values that matter for framing). The target
// posts them to an in-process loopback server that parses each request strictly
// and records it, then posts again on the same Request. It checks:
//  1. The post throws the bare text "post error, header field is invalid!"
//     exactly when an entry breaks the documented rule (a name that is not a
//     token: empty, or a byte other than a letter, a digit or one of
//     "!#$%&'*+-.^_`|~"; a value that holds a control byte other than HTAB,
//     or DEL; an entry named Host, in any letter case, whose value is empty
//     or only blanks and tabs; a Content-Length entry whose value is not the
//     body's length in decimal; a Transfer-Encoding entry whose value is not
//     "chunked" in any letter case; a second entry of either kind; both at
//     once), and then nothing reaches the server.
//  2. Otherwise exactly one request arrives, "POST <target> HTTP/1.1" (the
//     target as SentTarget has it), and the post returns 200 with that
//     request's own answer. Its header lines are, in the map's order,
//     "name: value" for each entry, except:
//       - an entry whose value is empty or only blanks and tabs sends
//         nothing (libcurl takes it for the removal of its own header of
//         that name);
//       - entries named Connection go last on libcurl 8.21 (see
//         MovesConnectionEntries);
//       - entries named Host (any letter case) send nothing of their own:
//         the first of them in map order becomes libcurl's one Host line,
//         "Host: " + value; without one the line is "Host: 127.0.0.1:<port>".
//     Every other line is one of libcurl's own, once each, and only when no
//     entry has its name: "Accept: */*", "Content-Type:
//     application/x-www-form-urlencoded", "Content-Length: <body length>"
//     (not with a Transfer-Encoding entry) and, for a body over 1 MiB,
//     "Expect: 100-continue".
//  3. The framing matches the body: with a Transfer-Encoding entry the body
//     comes chunked and no Content-Length line is sent; otherwise exactly one
//     Content-Length line states the body's length. The body, decoded, is
//     exactly the bytes given.
//  4. A second post on the same Request, with no header entries, arrives as
//     a request of its own with none of the first one's entries, and gets its
//     own answer.
//  5. A valid post made again on the same Request, right after the first and
//     again after the second post, arrives byte for byte as the first did,
//     and gets its own answer: what the Request keeps between posts (the
//     parsed URL, the header list) is the post's own, never a stale one.
#include <Tarvo/Request.h>
#include <curl/curl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "WireRecorder.h"

namespace {

using TarvoFuzz::EqualsIgnoringCase;
using TarvoFuzz::Printable;
using TarvoFuzz::Received;
using TarvoFuzz::WireRecorder;
using Headers = std::unordered_map<std::string, std::string>;

constexpr char kHeaderInvalid[] = "post error, header field is invalid!";
constexpr char kPathCharacters[] = "abcxyzABCXYZ0129-_~!$&'()*+,;=:@/?%";
constexpr const char* kNames[] = {"Content-Length",
                                  "Transfer-Encoding",
                                  "Host",
                                  "Accept",
                                  "Content-Type",
                                  "Expect",
                                  "Connection",
                                  "content-length",
                                  "transfer-encoding",
                                  "HOST",
                                  "accept",
                                  "Cookie"};
constexpr const char* kValues[] = {
    "chunked", "CHUNKED", "chunked, gzip", "100-continue", "close", "",
    " ",       "\v",      "\t \f"};

WireRecorder* recorder = nullptr;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// The target as it reaches the request line, with libcurl driven the
// ordinary way as much as through Tarvo. Versions not measured are taken to
// be as the nearest older one that was.
//  - libcurl 8.21.0 writes each %XX escape of the path (not of the query)
//    with its hex digits in capitals, "/%aa%Ab?%ab" as "/%AA%AB?%ab";
//    7.76.1, 7.81.0, 7.88.1, 8.5.0 and 8.14.1 send every escape as given.
//  - libcurl 8.14.1 drops a '?' that ends the target with no query after
//    it, "/a?" as "/a"; 7.76.1, 7.81.0, 7.88.1, 8.5.0 and 8.21.0 keep it.
std::string SentTarget(const std::string& target) {
  const unsigned version = curl_version_info(CURLVERSION_NOW)->version_num;
  std::string sent = target;
  const size_t pathEnd = std::min(sent.find('?'), sent.size());
  if (version >= 0x080e01 && version < 0x081500 && pathEnd == sent.size() - 1) {
    sent.pop_back();
  }
  if (version < 0x081500) return sent;
  for (size_t i = 0; i + 2 < pathEnd; ++i) {
    if (sent[i] == '%' && IsHexDigit(sent[i + 1]) && IsHexDigit(sent[i + 2])) {
      for (size_t j = i + 1; j <= i + 2; ++j) {
        if (sent[j] >= 'a' && sent[j] <= 'f') sent[j] -= 'a' - 'A';
      }
      i += 2;
    }
  }
  return sent;
}

bool IsBlankOnly(const std::string& value) {
  for (const char c : value) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

std::string TrimBlanks(const std::string& value) {
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// libcurl 8.21.0 sends the entries named Connection (any letter case) after
// all the others and after its own Content-Length and Content-Type lines, in
// map order, the first of them rewritten as "Connection: " + its value
// without leading and trailing blanks and tabs; 7.76.1, 7.81.0, 7.88.1,
// 8.5.0 and 8.14.1 send them in their place, as given. Versions not
// measured are taken as the nearest older measured one.
bool MovesConnectionEntries() {
  return curl_version_info(CURLVERSION_NOW)->version_num >= 0x081500;
}

bool IsTokenByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') ||
         (c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) !=
                           std::string_view::npos);
}

bool IsValueByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
}

// The documented rule for header entries, written out independently.
bool EntriesAreValid(const Headers& headers, size_t bodySize) {
  bool length = false;
  bool chunked = false;
  for (const auto& [name, value] : headers) {
    if (name.empty()) return false;
    for (const char c : name) {
      if (!IsTokenByte(c)) return false;
    }
    for (const char c : value) {
      if (!IsValueByte(c)) return false;
    }
    if (EqualsIgnoringCase(name, "host") && IsBlankOnly(value)) return false;
    if (EqualsIgnoringCase(name, "content-length")) {
      if (length || value != std::to_string(bodySize)) return false;
      length = true;
    }
    if (EqualsIgnoringCase(name, "transfer-encoding")) {
      if (chunked || !EqualsIgnoringCase(value, "chunked")) return false;
      chunked = true;
    }
  }
  return !(length && chunked);
}

bool Names(const Headers& headers, const char* name) {
  for (const auto& entry : headers) {
    if (EqualsIgnoringCase(entry.first, name)) return true;
  }
  return false;
}

std::string Describe(const Headers& headers, const std::string& body,
                     const Received& received) {
  std::string text = "entries:";
  for (const auto& [name, value] : headers) {
    text += " [" + Printable(name) + "]=[" + Printable(value) + "]";
  }
  text += "\n  body of " + std::to_string(body.size()) + " bytes";
  text += "\n  received: " + Printable(received.raw);
  if (!received.error.empty()) text += "\n  server: " + received.error;
  return text;
}

void CheckHeaderLines(const Headers& headers, const std::string& body,
                      const Received& received) {
  const std::string context = Describe(headers, body, received);
  std::vector<std::string> expected;
  std::vector<std::string> connectionLast;
  const bool movesConnection = MovesConnectionEntries();
  const std::string* hostValue = nullptr;
  for (const auto& [name, value] : headers) {
    if (EqualsIgnoringCase(name, "host")) {
      if (hostValue == nullptr) hostValue = &value;
    } else if (IsBlankOnly(value)) {
      continue;
    } else if (movesConnection && EqualsIgnoringCase(name, "connection")) {
      connectionLast.push_back(connectionLast.empty()
                                   ? "Connection: " + TrimBlanks(value)
                                   : name + ": " + value);
    } else {
      expected.push_back(name + ": " + value);
    }
  }
  expected.insert(expected.end(), connectionLast.begin(), connectionLast.end());
  const std::string host =
      hostValue != nullptr
          ? "Host: " + *hostValue
          : "Host: 127.0.0.1:" + std::to_string(recorder->port());
  std::vector<std::pair<std::string, bool>> own = {
      {host, true},
      {"Accept: */*", !Names(headers, "accept")},
      {"Content-Type: application/x-www-form-urlencoded",
       !Names(headers, "content-type")},
      {"Content-Length: " + std::to_string(body.size()),
       !Names(headers, "content-length") &&
           !Names(headers, "transfer-encoding")},
      {"Expect: 100-continue",
       body.size() > (1u << 20) && !Names(headers, "expect")}};
  size_t next = 0;
  int hostLines = 0;
  for (const std::string& line : received.headerLines) {
    if (line.size() >= 5 && EqualsIgnoringCase(line.substr(0, 5), "host:")) {
      ++hostLines;
    }
    if (next < expected.size() && line == expected[next]) {
      ++next;
      continue;
    }
    bool isOwn = false;
    for (auto& [ownLine, allowed] : own) {
      if (allowed && line == ownLine) {
        allowed = false;  // once each
        isOwn = true;
        break;
      }
    }
    FUZZ_CHECK(isOwn, "line not asked for, or out of the map's order: " +
                          Printable(line) + "\n  " + context);
  }
  FUZZ_CHECK(next == expected.size(),
             "entry not sent: " +
                 (next < expected.size() ? Printable(expected[next]) : "") +
                 "\n  " + context);
  FUZZ_CHECK(hostLines == 1,
             "Host lines: " + std::to_string(hostLines) + "\n  " + context);
}

void CheckFraming(const Headers& headers, const std::string& body,
                  const Received& received) {
  const std::string context = Describe(headers, body, received);
  FUZZ_CHECK(received.complete, context);
  const bool chunked = Names(headers, "transfer-encoding");
  FUZZ_CHECK(received.chunked == chunked, context);
  FUZZ_CHECK(received.contentLengthLines == (chunked ? 0 : 1), context);
  FUZZ_CHECK(received.body == body, context);
}

// The second post of every input: nothing of the first may reach it, and it
// gets its own answer.
void CheckSecondPost(Tarvo::Request& request, size_t before) {
  static const std::string kBody = "second body";
  Tarvo::Response response = request.post(recorder->url("/second"), kBody, {});
  const std::vector<Received> received = recorder->received();
  FUZZ_CHECK(received.size() == before + 1,
             "requests: " + std::to_string(received.size()));
  const Received& second = received.back();
  FUZZ_CHECK(response.httpCode() == 200 &&
                 response.getContent() == WireRecorder::AnswerBody(before + 1),
             "second answer: " + Printable(response.getContent()));
  FUZZ_CHECK(second.complete && second.requestLine == "POST /second HTTP/1.1" &&
                 second.body == kBody,
             Printable(second.raw));
  CheckHeaderLines({}, kBody, second);
}

// The first post made again as the request numbered `n`: the same bytes
// arrive, and the answer is the one to that request.
void CheckRepeatedPost(Tarvo::Request& request, const std::string& target,
                       const std::string& body, const Headers& headers,
                       const Received& first, size_t n) {
  Tarvo::Response response = request.post(recorder->url(target), body, headers);
  const std::vector<Received> received = recorder->received();
  FUZZ_CHECK(received.size() == n,
             "requests: " + std::to_string(received.size()));
  FUZZ_CHECK(response.httpCode() == 200 &&
                 response.getContent() == WireRecorder::AnswerBody(n),
             "repeated answer: " + Printable(response.getContent()));
  FUZZ_CHECK(received.back().raw == first.raw,
             "repeated: " + Printable(received.back().raw) +
                 "\n  first: " + Printable(first.raw));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Tarvo::Request::Init();
  recorder = new WireRecorder();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string body = input.ConsumeRandomLengthString(8192);
  std::string target = "/";
  for (const char c : input.ConsumeRandomLengthString(48)) {
    target += kPathCharacters[static_cast<unsigned char>(c) %
                              (sizeof kPathCharacters - 1)];
  }
  Headers headers;
  const int entries = input.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < entries && input.remaining_bytes() > 0; ++i) {
    const auto choice = input.ConsumeIntegral<uint8_t>();
    std::string name = choice % 2 == 0
                           ? kNames[(choice / 2) % std::size(kNames)]
                           : input.ConsumeRandomLengthString(24);
    std::string value;
    switch ((choice / 32) % 4) {
      case 0:
        value = kValues[input.ConsumeIntegral<uint8_t>() % std::size(kValues)];
        break;
      case 1:
        value = std::to_string(body.size());
        break;
      case 2:
        value = std::to_string(body.size() + 1);
        break;
      default:
        value = input.ConsumeRandomLengthString(300);
    }
    headers[std::move(name)] = std::move(value);
  }

  // An open defect, left out here until it is mended: libcurl 7.88, asked
  // for an empty body chunked with "Expect: 100-continue", never sends the
  // last chunk after the server's 100, so the post runs into its time limit.
  if (body.empty() && Names(headers, "transfer-encoding")) {
    for (const auto& [name, value] : headers) {
      if (EqualsIgnoringCase(name, "expect") &&
          EqualsIgnoringCase(value, "100-continue")) {
        return 0;
      }
    }
  }

  recorder->clear();
  const int connectionsBefore = recorder->connectionsAccepted();
  Tarvo::Request request;
  const bool valid = EntriesAreValid(headers, body.size());
  std::string outcome;
  std::string answer;
  long code = 0;
  try {
    Tarvo::Response response =
        request.post(recorder->url(target), body, headers);
    code = response.httpCode();
    answer = response.getContent();
  } catch (const char* text) {
    outcome = std::string("bare text: ") + text;
  } catch (const std::exception& e) {
    outcome = std::string("exception: ") + e.what();
  }
  const std::vector<Received> received = recorder->received();
  const Received none;
  const std::string context =
      Describe(headers, body, received.empty() ? none : received[0]);
  if (!valid) {
    FUZZ_CHECK(outcome == std::string("bare text: ") + kHeaderInvalid,
               outcome + "\n  " + context);
    FUZZ_CHECK(received.empty() &&
                   recorder->connectionsAccepted() == connectionsBefore,
               context);
    CheckSecondPost(request, 0);
    return 0;
  }
  FUZZ_CHECK(outcome.empty(), outcome + "\n  " + context);
  FUZZ_CHECK(received.size() == 1,
             "requests: " + std::to_string(received.size()) + "\n  " + context);
  FUZZ_CHECK(code == 200 && answer == WireRecorder::AnswerBody(1),
             "answer " + std::to_string(code) + " " + Printable(answer) +
                 "\n  " + context);
  FUZZ_CHECK(
      received[0].requestLine == "POST " + SentTarget(target) + " HTTP/1.1",
      Printable(received[0].requestLine) + "\n  " + context);
  CheckHeaderLines(headers, body, received[0]);
  CheckFraming(headers, body, received[0]);
  CheckRepeatedPost(request, target, body, headers, received[0], 2);
  CheckSecondPost(request, 2);
  CheckRepeatedPost(request, target, body, headers, received[0], 4);
  return 0;
}
