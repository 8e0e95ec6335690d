// SPDX-License-Identifier: MIT
// tarvo-post: one HTTP(S) POST from the command line, on Tarvo's public API.
// Flags follow curl's where they overlap, exit statuses too.
#include <Tarvo/Request.h>
#include <Tarvo/Version.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitHttpError = 22;
constexpr int kExitWriteFailed = 23;  // curl's, CURLE_WRITE_ERROR

// One source line per printed line; the formatter would split the long ones.
// clang-format off
constexpr char kUsage[] =
    "Usage: tarvo-post [options] URL\n"
    "Sends one HTTP(S) POST and writes the answer's body to standard output.\n"
    "\n"
    "  -H, --header \"Name: value\"  add a header field (repeatable); an empty\n"
    "                              value removes libcurl's own header of that\n"
    "                              name; @FILE adds each line of FILE\n"
    "  -d, --data TEXT             request body; @FILE reads a file's bytes\n"
    "                              without its CR and LF, @- standard input's;\n"
    "                              repeated, the parts are joined with '&'\n"
    "      --data-binary TEXT      as --data, but @FILE's bytes are kept as they are\n"
    "      --data-raw TEXT         as --data, but @ is not special\n"
    "      --data-urlencode TEXT   as --data, URL-encoded: CONTENT, =CONTENT,\n"
    "                              NAME=CONTENT, @FILE or NAME@FILE\n"
    "  -A, --user-agent TEXT       send a User-Agent header (none by default)\n"
    "  -u, --user USER:PASSWORD    Basic authorization\n"
    "  -X, --request POST          accepted; any other method is refused\n"
    "      --cert FILE             client certificate (PEM); its key from --key,\n"
    "                              else from FILE itself\n"
    "      --key FILE              unencrypted private key (PEM), with --cert\n"
    "  -m, --max-time SECONDS      accepted when 0 or 3 or more: every POST ends\n"
    "                              within 3 seconds\n"
    "  -v, --verbose               libcurl's trace on standard error\n"
    "  -i, --include               print the status line (\"HTTP/1.1 200\") and a\n"
    "                              blank line first\n"
    "  -o, --output FILE           write to FILE instead of standard output\n"
    "  -f, --fail                  exit 22, printing no body, on a status of 400 or more\n"
    "      --fail-with-body        exit 22 on a status of 400 or more, body written\n"
    "  -w, --write-out FORMAT      after the body, write FORMAT to standard output:\n"
    "                              %{http_code} (or %{response_code}) is the status\n"
    "                              in three digits (000 when no answer came), %% a\n"
    "                              percent sign, \\n \\r \\t \\\\ a line feed, carriage\n"
    "                              return, tab and backslash\n"
    "  -s, --silent                no message on a failed POST, unless -S\n"
    "  -S, --show-error            with -s, the messages all the same\n"
    "  -h, --help                  this text\n"
    "  -V, --version               the versions of tarvo-post, Tarvo, libcurl and\n"
    "                              its TLS library\n"
    "\n"
    "Short options combine, the last one taking its value attached or as the next\n"
    "argument: -sSf, -d@body.json, -HAccept:, -sSd@-.\n"
    "\n"
    "Where it differs from curl:\n"
    "  -k, --insecure     refused: the server's certificate is always verified\n"
    "  -L, --location     refused: a redirect is an answer, written as any other\n"
    "  -X, --request      only POST\n"
    "  -m, --max-time     the limit is fixed at 3 seconds; less is refused\n"
    "  -i, --include      the status line alone, always HTTP/1.1, no reason phrase\n"
    "  -w, --write-out    only %{http_code} and %{response_code}; any other\n"
    "                     variable is refused before anything is sent\n"
    "  -H, --header       \"Name;\" (an empty value) and an empty Host are refused\n"
    "  -A, --user-agent   without it no User-Agent is sent (curl sends its own)\n"
    "  --cert             FILE:PASSWORD is refused: no pass phrase is taken\n"
    "  URL                without a scheme it is http://, whatever the host name\n"
    "  other options      unknown: bad usage\n"
    "\n"
    "Exit status: 0 an answer arrived, 1 the POST failed for a reason that has\n"
    "no number of libcurl's, 2 bad usage, 22 --fail and a status of 400 or more,\n"
    "23 the answer could not be written;\n"
    "a failed transfer exits with libcurl's number for it, as curl does, among\n"
    "them: 6 host not resolved, 7 connection refused, 28 timeout, 35 TLS handshake\n"
    "failed, 52 empty reply, 55 send failed, 56 receive failed, 58 client\n"
    "certificate or key unusable, 60 server certificate not trusted, 77 CA file\n"
    "unusable.\n";
// clang-format on

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A data file or standard input that does not fit in memory.
struct DataTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a data option's argument becomes body bytes, as curl's options of
// the same names do.
enum class DataKind {
  kText,       // -d: @FILE without its CR and LF bytes
  kBinary,     // --data-binary: @FILE byte for byte
  kRaw,        // --data-raw: no @FILE at all
  kUrlencode,  // --data-urlencode
};

struct DataPart {
  DataKind kind;
  std::string text;
};

struct Options {
  std::string url;
  // The -H arguments as given, turned into `headers` once the line is known
  // to be good (a @FILE among them is read then).
  std::vector<std::string> headerArgs;
  std::unordered_map<std::string, std::string> headers;
  // The data arguments as given; read only once the line is known to be good.
  std::vector<DataPart> data;
  std::optional<std::string> userAgent;
  std::optional<std::string> user;
  std::string certPath;
  std::string keyPath;
  std::string outputPath;
  std::optional<std::string> writeOut;
  bool verbose = false;
  bool include = false;
  bool fail = false;
  bool failWithBody = false;
  bool silent = false;
  bool showError = false;
  bool help = false;
  bool version = false;
};

// Closes fd, unless it is -1, when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// Appends every byte up to the end of fd to bytes; false on any read error (a
// directory, EIO), which the stream classes would either throw or take for
// the end. A regular file's bytes go straight into the string, reserved once
// for its size, so that nothing holds them twice.
bool ReadAll(int fd, std::string& bytes) {
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_size > 0) {
    bytes.reserve(bytes.size() + static_cast<size_t>(status.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

// Appends the bytes of FILE, or of standard input for "-", to bytes; `what`
// names the file's role in the messages ("data file").
void AppendFile(const std::string& path, const std::string& what,
                std::string& bytes) {
  try {
    if (path == "-") {
      if (!ReadAll(STDIN_FILENO, bytes)) {
        throw UsageError("cannot read standard input");
      }
      return;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw UsageError("cannot read " + what + " " + path);
    const FdCloser closer{fd};
    if (!ReadAll(fd, bytes))
      throw UsageError("cannot read " + what + " " + path);
  } catch (const std::bad_alloc&) {
    throw DataTooLarge(path == "-" ? "standard input" : what + " " + path);
  } catch (const std::length_error&) {
    throw DataTooLarge(path == "-" ? "standard input" : what + " " + path);
  }
}

// A form's encoding, as curl's --data-urlencode writes it: a blank as '+',
// every other byte but the unreserved ones (letters, digits, "-._~") as %XX.
void AppendUrlencoded(const std::string& text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 ||
        (c != '\0' && std::strchr("-._~", c) != nullptr)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
}

// --data-urlencode's argument: CONTENT or =CONTENT (CONTENT encoded),
// NAME=CONTENT (NAME as it is, CONTENT encoded), @FILE or NAME@FILE (the
// file's bytes encoded). The first '=' splits; without one, the first '@'.
void AppendUrlencodedPart(const std::string& text, std::string& body) {
  size_t split = text.find('=');
  if (split == std::string::npos) split = text.find('@');
  const std::string name =
      split == std::string::npos ? "" : text.substr(0, split);
  std::string content;
  if (split != std::string::npos && text[split] == '@') {
    AppendFile(text.substr(split + 1), "data file", content);
  } else {
    content = split == std::string::npos ? text : text.substr(split + 1);
  }
  if (!name.empty()) body += name + "=";
  AppendUrlencoded(content, body);
}

// Appends the bytes of one data argument to body.
void AppendData(const DataPart& part, std::string& body) {
  const std::string& text = part.text;
  if (part.kind == DataKind::kUrlencode) {
    AppendUrlencodedPart(text, body);
    return;
  }
  if (part.kind == DataKind::kRaw || text.empty() || text[0] != '@') {
    body += text;
    return;
  }
  const size_t start = body.size();
  AppendFile(text.substr(1), "data file", body);
  if (part.kind == DataKind::kText) {
    body.erase(std::remove_if(body.begin() + static_cast<std::ptrdiff_t>(start),
                              body.end(),
                              [](char c) { return c == '\r' || c == '\n'; }),
               body.end());
  }
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasHeader(const Options& options, const std::string& name) {
  return std::any_of(
      options.headers.begin(), options.headers.end(),
      [&](const auto& entry) { return EqualsIgnoringCase(entry.first, name); });
}

// "Name: value" split at the first colon, with one blank after it dropped.
// curl's "Name;" (a header with an empty value) and an empty Host (curl's
// way to send none) are what the library cannot send.
void AddHeader(Options& options, const std::string& field) {
  const size_t colon = field.find(':');
  if (colon == std::string::npos) {
    if (!field.empty() && field.back() == ';') {
      throw UsageError("-H '" + field +
                       "': a header with an empty value cannot be sent (an "
                       "empty value removes libcurl's own header)");
    }
    throw UsageError("header without a colon: " + field);
  }
  std::string value = field.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.erase(0, 1);
  const std::string name = field.substr(0, colon);
  if (EqualsIgnoringCase(name, "host") &&
      value.find_first_not_of(" \t") == std::string::npos) {
    throw UsageError("-H '" + field +
                     "': Host cannot be removed: Tarvo always sends it, and "
                     "refuses an empty one");
  }
  options.headers[name] = std::move(value);
}

// Each line of a header file (CR LF or LF ended) as one -H; empty lines are
// skipped.
void AddHeaderFile(Options& options, const std::string& path) {
  std::string text;
  AppendFile(path, "header file", text);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) AddHeader(options, line);
    start = end + 1;
  }
}

std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// The header fields: the -H arguments in their order, then -A and -u, which
// give way to a -H of the same name, as in curl.
void BuildHeaders(Options& options) {
  for (const std::string& arg : options.headerArgs) {
    if (!arg.empty() && arg[0] == '@') {
      AddHeaderFile(options, arg.substr(1));
    } else {
      AddHeader(options, arg);
    }
  }
  if (options.userAgent && !HasHeader(options, "User-Agent")) {
    options.headers["User-Agent"] = *options.userAgent;
  }
  if (options.user && !HasHeader(options, "Authorization")) {
    options.headers["Authorization"] = "Basic " + Base64(*options.user);
  }
}

// The -w format with its escapes and the status put in; the only variables
// are http_code and response_code (curl's two names for the status).
std::string ExpandWriteOut(const std::string& format, long status) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '%' && i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (c == '%' && i + 1 < format.size() && format[i + 1] == '{') {
      const size_t close = format.find('}', i);
      const std::string name = close == std::string::npos
                                   ? format.substr(i + 2)
                                   : format.substr(i + 2, close - i - 2);
      if (close == std::string::npos ||
          (name != "http_code" && name != "response_code")) {
        throw UsageError("-w knows %{http_code} and %{response_code}, not %{" +
                         name + (close == std::string::npos ? "" : "}"));
      }
      char digits[32];
      std::snprintf(digits, sizeof digits, "%03ld", status);
      out += digits;
      i = close;
    } else if (c == '\\' && i + 1 < format.size() &&
               std::strchr("nrt\\", format[i + 1]) != nullptr) {
      const char next = format[++i];
      out += next == 'n'   ? '\n'
             : next == 'r' ? '\r'
             : next == 't' ? '\t'
                           : '\\';
    } else {
      out += c;
    }
  }
  return out;
}

// The short options: those that take no value, and those that take one
// (attached, -d@file, or as the next argument).
constexpr char kShortSwitches[] = "vifsSVhkL";
constexpr char kShortWithValue[] = "HdAuXmow";

// --cert FILE: curl reads FILE:PASSWORD, with "\:" for a colon in the name.
// The refusal names the file, not the pass phrase.
std::string CertificatePath(const std::string& given) {
  std::string path;
  for (size_t i = 0; i < given.size(); ++i) {
    if (given[i] == '\\' && i + 1 < given.size() && given[i + 1] == ':') {
      path += ':';
      ++i;
    } else if (given[i] == ':') {
      throw UsageError("--cert " + path +
                       " with a pass phrase: none is taken (the key must be "
                       "unencrypted; a colon in the file name is \\:)");
    } else {
      path += given[i];
    }
  }
  return path;
}

// -m: curl's limit in seconds, 0 for none. Tarvo's own 3 s keeps any limit
// of 3 s or more, and none shorter.
void CheckMaxTime(const std::string& given) {
  char* end = nullptr;
  const double seconds = std::strtod(given.c_str(), &end);
  if (given.empty() || *end != '\0' || !(seconds >= 0)) {
    throw UsageError("-m " + given + ": not a number of seconds");
  }
  if (seconds != 0 && seconds < 3) {
    throw UsageError("-m " + given +
                     ": the limit is fixed at 3 seconds, a shorter one "
                     "cannot be kept");
  }
}

// Handles one option with its value, if it takes one: `value` gives it
// (attached or the next argument), `noValue` refuses an attached one.
template <typename Value, typename NoValue>
void Apply(Options& options, const std::string& arg, Value value,
           NoValue noValue) {
  if (arg == "-H" || arg == "--header") {
    options.headerArgs.push_back(value());
  } else if (arg == "-d" || arg == "--data") {
    options.data.push_back({DataKind::kText, value()});
  } else if (arg == "--data-binary") {
    options.data.push_back({DataKind::kBinary, value()});
  } else if (arg == "--data-raw") {
    options.data.push_back({DataKind::kRaw, value()});
  } else if (arg == "--data-urlencode") {
    options.data.push_back({DataKind::kUrlencode, value()});
  } else if (arg == "-A" || arg == "--user-agent") {
    options.userAgent = value();
  } else if (arg == "-u" || arg == "--user") {
    options.user = value();
    if (options.user->find(':') == std::string::npos) {
      throw UsageError(arg + " " + *options.user +
                       ": give USER:PASSWORD (tarvo-post asks for none)");
    }
  } else if (arg == "-X" || arg == "--request") {
    const std::string method = value();
    if (method != "POST") {
      throw UsageError(arg + " " + method + ": tarvo-post sends POST only");
    }
  } else if (arg == "-m" || arg == "--max-time") {
    CheckMaxTime(value());
  } else if (arg == "--cert") {
    options.certPath = CertificatePath(value());
  } else if (arg == "--key") {
    options.keyPath = value();
  } else if (arg == "-o" || arg == "--output") {
    options.outputPath = value();
  } else if (arg == "-w" || arg == "--write-out") {
    options.writeOut = value();
  } else if (arg == "-v" || arg == "--verbose") {
    noValue();
    options.verbose = true;
  } else if (arg == "-i" || arg == "--include") {
    noValue();
    options.include = true;
  } else if (arg == "-f" || arg == "--fail") {
    noValue();
    options.fail = true;
  } else if (arg == "--fail-with-body") {
    noValue();
    options.failWithBody = true;
  } else if (arg == "-s" || arg == "--silent") {
    noValue();
    options.silent = true;
  } else if (arg == "-S" || arg == "--show-error") {
    noValue();
    options.showError = true;
  } else if (arg == "-h" || arg == "--help") {
    noValue();
    options.help = true;
  } else if (arg == "-V" || arg == "--version") {
    noValue();
    options.version = true;
  } else if (arg == "-k" || arg == "--insecure") {
    throw UsageError(arg +
                     " is refused: the server's certificate is always "
                     "verified");
  } else if (arg == "-L" || arg == "--location") {
    throw UsageError(arg +
                     " is refused: redirects are not followed, a 3xx is an "
                     "answer like any other");
  } else {
    throw UsageError("unknown option " + arg);
  }
}

Options Parse(const std::vector<std::string>& args) {
  Options options;
  bool haveUrl = false;
  bool onlyUrlsFollow = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& given = args[i];
    // One option, with the value attached to it if there is one.
    auto apply = [&](const std::string& arg,
                     const std::optional<std::string>& attached) {
      auto value = [&]() -> std::string {
        if (attached) return *attached;
        if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
        return args[++i];
      };
      auto noValue = [&] {
        if (attached) throw UsageError(arg + " takes no value");
      };
      Apply(options, arg, value, noValue);
    };

    if (onlyUrlsFollow || given.empty() || given[0] != '-' || given == "-") {
      if (haveUrl) throw UsageError("more than one URL: " + given);
      options.url = given;
      haveUrl = true;
    } else if (given == "--") {
      onlyUrlsFollow = true;
    } else if (given[1] == '-') {
      const size_t equals = given.find('=');
      if (equals == std::string::npos) {
        apply(given, std::nullopt);
      } else {
        apply(given.substr(0, equals), given.substr(equals + 1));
      }
    } else {
      // -sSf, -d@file, -sSd@-: switches, then perhaps one that takes the
      // rest of the argument (or the next one) as its value.
      for (size_t j = 1; j < given.size(); ++j) {
        const std::string arg{'-', given[j]};
        if (std::strchr(kShortWithValue, given[j]) != nullptr) {
          apply(arg, j + 1 < given.size()
                         ? std::optional<std::string>(given.substr(j + 1))
                         : std::nullopt);
          break;
        }
        if (std::strchr(kShortSwitches, given[j]) == nullptr) {
          throw UsageError("unknown option " + arg);
        }
        apply(arg, std::nullopt);
      }
    }
  }
  if (options.help || options.version) return options;
  if (!haveUrl) throw UsageError("no URL given");
  if (!options.keyPath.empty() && options.certPath.empty()) {
    throw UsageError("--key needs --cert, the certificate it belongs to");
  }
  if (options.keyPath.empty()) options.keyPath = options.certPath;
  if (options.fail && options.failWithBody) {
    throw UsageError("--fail and --fail-with-body go one at a time");
  }
  // A bad format is bad usage, found before anything is sent.
  if (options.writeOut) ExpandWriteOut(*options.writeOut, 0);
  return options;
}

// The request body: the data parts joined with '&', files read here, after
// the whole line has been checked.
std::string Body(const Options& options) {
  std::string body;
  for (size_t i = 0; i < options.data.size(); ++i) {
    if (i > 0) body += '&';
    AppendData(options.data[i], body);
  }
  return body;
}

// The URL as the library takes it: a scheme, which is case-insensitive, in
// lower case; none at all is http://, as curl guesses for most hosts.
std::string UrlToPost(const std::string& url) {
  const size_t separator = url.find("://");
  if (url.empty()) return url;
  const bool hasScheme =
      separator != std::string::npos && separator > 0 &&
      std::isalpha(static_cast<unsigned char>(url[0])) != 0 &&
      std::all_of(url.begin(),
                  url.begin() + static_cast<std::ptrdiff_t>(separator),
                  [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                           std::strchr("+.-", c) != nullptr;
                  });
  if (!hasScheme) return "http://" + url;
  std::string lowered = url;
  std::transform(
      lowered.begin(), lowered.begin() + static_cast<std::ptrdiff_t>(separator),
      lowered.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      });
  return lowered;
}

// Messages on standard error for a failed POST, which -s keeps back unless
// -S is given too; usage errors are always written.
void Complain(const Options& options, const std::string& text) {
  if (options.silent && !options.showError) return;
  std::cerr << "tarvo-post: " << text << "\n";
}

// "(23) ..." as curl writes its messages: the exit status first.
std::string Numbered(int code, const std::string& text) {
  return "(" + std::to_string(code) + ") " + text;
}

// Writes every byte to fd; false, with errno telling why, once a write fails.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// "cannot write standard output: Broken pipe" after a failed write; errno is
// the failed call's.
std::string CannotWrite(const std::string& where) {
  return "cannot write " + where + ": " + std::strerror(errno);
}

// Writes the answer where it belongs; the reason when it could not be
// written, empty when it was. curl's -i writes the header block as it came;
// the library hands out the status alone, so the status line is all there
// is of it.
std::string WriteAnswer(const Options& options, Tarvo::Response& response) {
  int fd = STDOUT_FILENO;
  FdCloser closer{-1};
  if (!options.outputPath.empty()) {
    fd = open(options.outputPath.c_str(),
              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return CannotWrite(options.outputPath);
    closer.fd = fd;
  }
  const std::string where =
      options.outputPath.empty() ? "standard output" : options.outputPath;
  if (options.include &&
      !WriteAll(
          fd, "HTTP/1.1 " + std::to_string(response.httpCode()) + "\r\n\r\n")) {
    return CannotWrite(where);
  }
  if (!WriteAll(fd, response.getContent())) return CannotWrite(where);
  return "";
}

// As curl does, -w goes to standard output whatever -o says, also after a
// failure (with the status 000 when no answer came); the reason when it
// could not be written.
std::string WriteOut(const Options& options, long status) {
  if (!options.writeOut) return "";
  if (WriteAll(STDOUT_FILENO, ExpandWriteOut(*options.writeOut, status))) {
    return "";
  }
  return CannotWrite("standard output");
}

int Post(const Options& options, const std::string& body, long& status) {
  Tarvo::Request request;
  if (!options.certPath.empty()) {
    request.setClientCertificate(options.certPath, options.keyPath);
  }
  request.setVerbose(options.verbose);
  Tarvo::Response response =
      request.post(UrlToPost(options.url), body, options.headers);
  status = response.httpCode();
  const bool failed = (options.fail || options.failWithBody) && status >= 400;
  if (!(failed && options.fail)) {
    const std::string unwritten = WriteAnswer(options, response);
    if (!unwritten.empty()) {
      Complain(options, Numbered(kExitWriteFailed, unwritten));
      return kExitWriteFailed;
    }
  }
  if (failed) {
    Complain(
        options,
        Numbered(kExitHttpError,
                 std::string(curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR)) +
                     ": " + std::to_string(status)));
    return kExitHttpError;
  }
  return kExitOk;
}

// The library reports a failed transfer as this prefix, libcurl's text for
// its code and " \n"; the code itself is not handed out.
constexpr char kTransferFailed[] =
    "post failed because do curl_easy_perform() failed:";

// curl's exit status for a failed transfer: libcurl's code, found again from
// its text. The text is curl_easy_strerror's for the code, from the libcurl
// loaded in this process, which is the library's own; a text that no code or
// more than one code has (libcurl's "Unknown error" of retired codes) gives
// none.
std::optional<int> LibcurlCodeOf(const std::string& libcurlText) {
  int found = 0;
  int matches = 0;
  for (int code = 1; code < 256; ++code) {
    if (libcurlText == curl_easy_strerror(static_cast<CURLcode>(code))) {
      found = code;
      ++matches;
    }
  }
  if (matches != 1) return std::nullopt;
  return found;
}

// "tarvo-post 1.1.0 Tarvo/1.1.0 libcurl/7.88.1 OpenSSL/3.0.19": this
// program's version, the Tarvo it runs on, and the libcurl (and its TLS
// library) it runs on. A Tarvo other than the one it was built with is named
// with that one beside it: "Tarvo/1.2.0 (built with 1.1.0)".
std::string VersionLine() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  const std::string tarvo = Tarvo::Request::Version();
  std::string line = "tarvo-post " TARVO_VERSION " Tarvo/" + tarvo;
  if (tarvo != TARVO_VERSION) line += " (built with " TARVO_VERSION ")";
  line += std::string(" libcurl/") + curl->version;
  if (curl->ssl_version != nullptr)
    line += std::string(" ") + curl->ssl_version;
  return line + "\n";
}

int Run(int argc, char** argv) {
  Options options;
  std::string body;
  try {
    options = Parse(std::vector<std::string>(argv + 1, argv + argc));
    if (options.help) {
      std::cout << kUsage;
      return kExitOk;
    }
    if (options.version) {
      std::cout << VersionLine();
      return kExitOk;
    }
    BuildHeaders(options);
    body = Body(options);
  } catch (const UsageError& e) {
    std::cerr << "tarvo-post: " << e.what() << " (try 'tarvo-post --help')\n";
    return kExitUsage;
  } catch (const DataTooLarge& e) {
    std::cerr << "tarvo-post: " << e.what() << " does not fit in memory\n";
    return kExitUsage;
  }

  Tarvo::Request::Init();
  int exitStatus = kExitFailed;
  long status = 0;
  try {
    exitStatus = Post(options, body, status);
  } catch (const char* text) {
    Complain(options, text);
  } catch (const std::logic_error& e) {
    // The library's text ends in " \n", which the line's own end replaces.
    std::string text = e.what();
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, " \n") == 0) {
      text.resize(text.size() - 2);
    }
    // A failed transfer is written as curl writes it, with libcurl's code
    // and its text; any other failure with the library's own words.
    std::optional<int> code;
    if (text.rfind(kTransferFailed, 0) == 0) {
      code = LibcurlCodeOf(text.substr(sizeof kTransferFailed - 1));
    }
    if (code) {
      exitStatus = *code;
      text = Numbered(*code, curl_easy_strerror(static_cast<CURLcode>(*code)));
    }
    Complain(options, text);
  } catch (const std::bad_alloc&) {
    Complain(options, "out of memory");
  }
  Tarvo::Request::Dispose();
  const std::string unwritten = WriteOut(options, status);
  if (!unwritten.empty() && exitStatus == kExitOk) {
    Complain(options, Numbered(kExitWriteFailed, unwritten));
    exitStatus = kExitWriteFailed;
  }
  return exitStatus;
}

}  // namespace

// A standard stream that came closed gets /dev/null, before anything else
// opens a descriptor: else the first file or socket opened takes its number,
// and the answer or libcurl's trace goes into it (a socket on fd 1 would
// carry the body to the server). Standard output is opened for reading, so
// that writing the answer fails as it would have failed on the closed one.
// Taken in order, open gives each the lowest free number, which is its own.
bool OpenClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int flags = fd == STDERR_FILENO ? O_WRONLY : O_RDONLY;
    if (open("/dev/null", flags) != fd) return false;
  }
  return true;
}

// No exception leaves main: whatever is left over is one line and status 1.
int main(int argc, char** argv) {
  if (!OpenClosedStandardStreams()) return kExitFailed;
  // A reader that went away (`| head`) is a failed write, exit 23 with a
  // message, not a silent death; this process's own disposition to set.
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << "tarvo-post: out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << "tarvo-post: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "tarvo-post: unexpected failure\n";
  }
  return kExitFailed;
}
