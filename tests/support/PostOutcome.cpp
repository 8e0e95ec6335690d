// SPDX-License-Identifier: MIT
// Runs one post and tells its outcome; the expected outcomes tests compare.
#include "PostOutcome.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace TarvoTest {
namespace {

// Turns a post into a value that tests can compare: an answer with its code and body, or a failure
// with its kind and text. Post sorts whatever the request throws into those kinds, and the builder
// functions make the expected value in the same form. LibcurlAlonePostsOn produces such a value
// from a bare libcurl handle, so the two can be compared directly. The operators decide equality,
// and Describe writes an outcome out in readable form.
constexpr char kTransferFailurePrefix[] =
    "post failed because do curl_easy_perform() failed:";

// __cxa_demangle returns memory from malloc, so it must go to free and not to delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// The readable name of the dynamic type of `thrown`.
std::string TypeName(const std::exception& thrown) {
  int status = 0;
  const std::unique_ptr<char, FreeDeleter> name(
      abi::__cxa_demangle(typeid(thrown).name(), nullptr, nullptr, &status));
  // Falls back to the mangled name when demangling fails.
  return status == 0 && name ? name.get() : typeid(thrown).name();
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      // Doubling the backslash keeps a literal backslash followed by n distinct from an escaped
      // newline.
      out += "\\\\";
    } else if (static_cast<unsigned char>(c) < 0x20 ||
               static_cast<unsigned char>(c) >= 0x7f) {
      char hex[8];
      // The cast keeps a byte such as 0xc3 at two digits; a negative char would widen to ffffffc3.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

PostOutcome Post(Tarvo::Request& request, const std::string& url,
                 const std::string& body, const Headers& headers) {
  PostOutcome outcome;
  const auto start = std::chrono::steady_clock::now();
  try {
    Tarvo::Response response = request.post(url, body, headers);
    outcome.code = response.httpCode();
    outcome.body = std::move(response.getContent());
  } catch (const std::logic_error& e) {
    // Accepts the exact type alone: a std::invalid_argument is also caught here, but counts as
    // another exception.
    if (typeid(e) == typeid(std::logic_error)) {
      outcome.kind = PostOutcome::Kind::kLogicError;
      outcome.text = e.what();
    } else {
      outcome = OtherException(e);
    }
  } catch (const std::exception& e) {
    outcome = OtherException(e);
  } catch (const char* text) {
    // A thrown string is no std::exception, so it needs its own handler.
    outcome.kind = PostOutcome::Kind::kBareText;
    outcome.text = text;
  } catch (...) {
    outcome.kind = PostOutcome::Kind::kOtherException;
    outcome.text = "not a std::exception";
  }
  // Set after the handlers, so failed posts are timed too; OtherException replaces the whole
  // outcome, which would lose an earlier value.
  outcome.took = std::chrono::steady_clock::now() - start;
  return outcome;
}

PostOutcome PostOnNewRequest(const std::string& url, const std::string& body) {
  Tarvo::Request request;
  return Post(request, url, body);
}

// Leaves kind at its default, as Post does for a post that returns.
PostOutcome Answered(long code, std::string body) {
  PostOutcome outcome;
  outcome.code = code;
  outcome.body = std::move(body);
  return outcome;
}

PostOutcome BareText(std::string text) {
  PostOutcome outcome;
  outcome.kind = PostOutcome::Kind::kBareText;
  outcome.text = std::move(text);
  return outcome;
}

PostOutcome LogicError(std::string text) {
  PostOutcome outcome;
  outcome.kind = PostOutcome::Kind::kLogicError;
  outcome.text = std::move(text);
  return outcome;
}

PostOutcome TransferFailure(CURLcode code) {
  // Takes the text from the libcurl in use, so the expectation follows its wording.
  return LogicError(TransferFailureMessage(curl_easy_strerror(code)));
}

PostOutcome OtherException(const std::exception& thrown) {
  PostOutcome outcome;
  outcome.kind = PostOutcome::Kind::kOtherException;
  // The type is part of the text, as in "std::runtime_error: boom", so equal messages from
  // different types do not compare equal.
  outcome.text = TypeName(thrown) + ": " + thrown.what();
  return outcome;
}

std::string TransferFailureMessage(const std::string& curlText) {
  // No space follows the prefix, but one precedes the newline: "failed:Timeout was reached \n".
  return kTransferFailurePrefix + curlText + " \n";
}

bool LibcurlAtLeast(unsigned major, unsigned minor, unsigned patch) {
  // Packs the version as libcurl does, one byte for each part: 8.5.0 becomes 0x080500. The
  // comparison uses the library loaded at run time, not its headers.
  const unsigned wanted = (major << 16) | (minor << 8) | patch;
  return curl_version_info(CURLVERSION_NOW)->version_num >= wanted;
}

// The time taken is left out, since it differs from run to run.
bool operator==(const PostOutcome& a, const PostOutcome& b) {
  return a.kind == b.kind && a.code == b.code && a.body == b.body &&
         a.text == b.text;
}

// Takes over the handle and cleans it up, so the caller must not use it afterwards. Options set on
// it beforehand stay in force unless replaced here.
PostOutcome LibcurlAlonePostsOn(CURL* handle, const std::string& url) {
  std::string body;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // An empty string makes this a POST with a body of zero bytes.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 3L);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  // The plus sign turns the lambda into a plain function pointer, which a variadic call needs.
  curl_easy_setopt(
      handle, CURLOPT_WRITEFUNCTION,
      +[](char* data, size_t size, size_t count, void* target) {
        static_cast<std::string*>(target)->append(data, size * count);
        // Any other count would make libcurl abort the transfer with a write error.
        return size * count;
      });
  const CURLcode outcome = curl_easy_perform(handle);
  long code = 0;
  // Must come before the cleanup, which frees the handle.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(handle);
  return outcome == CURLE_OK ? Answered(code, body) : TransferFailure(outcome);
}

bool operator!=(const PostOutcome& a, const PostOutcome& b) {
  return !(a == b);
}

std::string Describe(const PostOutcome& outcome) {
  switch (outcome.kind) {
    case PostOutcome::Kind::kAnswered: {
      std::string out = "answered " + std::to_string(outcome.code) + ", ";
      // Up to 64 bytes are shown whole; a body of 65 is given as its size and first 32 bytes.
      if (outcome.body.size() <= 64) {
        return out + "\"" + Escaped(outcome.body) + "\"";
      }
      return out + std::to_string(outcome.body.size()) + " bytes \"" +
             Escaped(outcome.body.substr(0, 32)) + "\"...";
    }
    case PostOutcome::Kind::kBareText:
      return "bare text \"" + Escaped(outcome.text) + "\"";
    case PostOutcome::Kind::kLogicError:
      return "logic_error \"" + Escaped(outcome.text) + "\"";
    case PostOutcome::Kind::kOtherException:
      return "other exception \"" + Escaped(outcome.text) + "\"";
  }
  // Reached when kind holds none of the listed values.
  return "?";
}

void PrintTo(const PostOutcome& outcome, std::ostream* out) {
  *out << Describe(outcome);
}

}  // namespace TarvoTest
