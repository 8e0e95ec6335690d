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

#include <cerrno>
#include <cstdio>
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
    "                              value removes libcurl's own header of that name\n"
    "  -d, --data TEXT             request body; @FILE reads a file's bytes as\n"
    "                              they are, @- standard input; repeated, the\n"
    "                              parts are joined with '&'\n"
    "      --data-binary TEXT      the same as --data\n"
    "      --cert FILE             client certificate (PEM), with --key\n"
    "      --key FILE              unencrypted private key (PEM), with --cert\n"
    "  -v, --verbose               libcurl's trace on standard error\n"
    "  -i, --include               print \"HTTP <code>\" and a blank line first\n"
    "  -o, --output FILE           write to FILE instead of standard output\n"
    "  -f, --fail                  exit 22, printing no body, on a status of 400 or more\n"
    "  -w, --write-out FORMAT      after the body, write FORMAT to standard output:\n"
    "                              %{http_code} (or %{response_code}) is the status\n"
    "                              in three digits (000 when no answer came), %% a\n"
    "                              percent sign, \\n \\r \\t \\\\ a line feed, carriage\n"
    "                              return, tab and backslash\n"
    "  -s, --silent                accepted for curl's sake: there is no progress\n"
    "                              meter to hide\n"
    "  -S, --show-error            accepted for curl's sake: errors are always shown\n"
    "  -h, --help                  this text\n"
    "      --version               the versions of tarvo-post, Tarvo, libcurl and\n"
    "                              its TLS library\n"
    "\n"
    "Short switches combine: -sSf is -s -S -f.\n"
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

struct Options {
  std::string url;
  std::unordered_map<std::string, std::string> headers;
  // The -d arguments as given; read only once the line is known to be good.
  std::vector<std::string> data;
  std::string certPath;
  std::string keyPath;
  std::string outputPath;
  std::optional<std::string> writeOut;
  bool verbose = false;
  bool include = false;
  bool fail = false;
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

// Appends the bytes of one -d argument to body: TEXT as it is, or the bytes
// of @FILE, or of standard input for @-.
void AppendData(const std::string& text, std::string& body) {
  if (text.empty() || text[0] != '@') {
    body += text;
    return;
  }
  const std::string path = text.substr(1);
  try {
    if (path == "-") {
      if (!ReadAll(STDIN_FILENO, body)) {
        throw UsageError("cannot read standard input");
      }
      return;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw UsageError("cannot read data file " + path);
    const FdCloser closer{fd};
    if (!ReadAll(fd, body)) throw UsageError("cannot read data file " + path);
  } catch (const std::bad_alloc&) {
    throw DataTooLarge(path == "-" ? "standard input" : "data file " + path);
  } catch (const std::length_error&) {
    throw DataTooLarge(path == "-" ? "standard input" : "data file " + path);
  }
}

// "Name: value" split at the first colon, with one blank after it dropped.
void AddHeader(Options& options, const std::string& field) {
  const size_t colon = field.find(':');
  if (colon == std::string::npos) {
    throw UsageError("header without a colon: " + field);
  }
  std::string value = field.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.erase(0, 1);
  options.headers[field.substr(0, colon)] = std::move(value);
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

// The switches that may share one dash (-sSf): those that take no value.
constexpr char kCombinable[] = "vifsSh";

std::vector<std::string> SplitCombinedSwitches(
    const std::vector<std::string>& args) {
  std::vector<std::string> split;
  bool onlyUrlsFollow = false;
  for (const std::string& arg : args) {
    const bool combined =
        !onlyUrlsFollow && arg.size() > 2 && arg[0] == '-' && arg[1] != '-' &&
        arg.find_first_not_of(kCombinable, 1) == std::string::npos;
    if (arg == "--") onlyUrlsFollow = true;
    if (!combined) {
      split.push_back(arg);
      continue;
    }
    for (size_t i = 1; i < arg.size(); ++i) split.push_back({'-', arg[i]});
  }
  return split;
}

Options Parse(const std::vector<std::string>& given) {
  const std::vector<std::string> args = SplitCombinedSwitches(given);
  Options options;
  bool haveUrl = false;
  bool onlyUrlsFollow = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> attached;
    if (!onlyUrlsFollow && arg.rfind("--", 0) == 0 && arg.size() > 2) {
      const size_t equals = arg.find('=');
      if (equals != std::string::npos) {
        attached = arg.substr(equals + 1);
        arg.erase(equals);
      }
    }
    auto value = [&]() -> std::string {
      if (attached) return *attached;
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    auto noValue = [&] {
      if (attached) throw UsageError(arg + " takes no value");
    };

    if (onlyUrlsFollow || arg.empty() || arg[0] != '-' || arg == "-") {
      if (haveUrl) throw UsageError("more than one URL: " + arg);
      options.url = arg;
      haveUrl = true;
    } else if (arg == "--") {
      onlyUrlsFollow = true;
    } else if (arg == "-H" || arg == "--header") {
      AddHeader(options, value());
    } else if (arg == "-d" || arg == "--data" || arg == "--data-binary") {
      options.data.push_back(value());
    } else if (arg == "--cert") {
      options.certPath = value();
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
    } else if (arg == "-s" || arg == "--silent" || arg == "-S" ||
               arg == "--show-error") {
      noValue();
    } else if (arg == "-h" || arg == "--help") {
      noValue();
      options.help = true;
    } else if (arg == "--version") {
      noValue();
      options.version = true;
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  if (options.help || options.version) return options;
  if (!haveUrl) throw UsageError("no URL given");
  if (options.certPath.empty() != options.keyPath.empty()) {
    throw UsageError("--cert and --key go together");
  }
  // A bad format is bad usage, found before anything is sent.
  if (options.writeOut) ExpandWriteOut(*options.writeOut, 0);
  return options;
}

// The request body: the -d parts joined with '&', files read here, after
// the whole line has been checked.
std::string Body(const Options& options) {
  std::string body;
  for (size_t i = 0; i < options.data.size(); ++i) {
    if (i > 0) body += '&';
    AppendData(options.data[i], body);
  }
  return body;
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
// written, empty when it was.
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
      !WriteAll(fd, "HTTP " + std::to_string(response.httpCode()) + "\n\n")) {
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
  Tarvo::Response response = request.post(options.url, body, options.headers);
  status = response.httpCode();
  if (options.fail && response.httpCode() >= 400) {
    std::cerr << "tarvo-post: the server answered " << response.httpCode()
              << "\n";
    return kExitHttpError;
  }
  const std::string unwritten = WriteAnswer(options, response);
  if (!unwritten.empty()) {
    std::cerr << "tarvo-post: (" << kExitWriteFailed << ") " << unwritten
              << "\n";
    return kExitWriteFailed;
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
// more than one code has (libcurl's "Unknown error" of retired codes) is 1.
int ExitStatusOf(const std::string& libcurlText) {
  int found = kExitFailed;
  int matches = 0;
  for (int code = 1; code < 256; ++code) {
    if (libcurlText == curl_easy_strerror(static_cast<CURLcode>(code))) {
      found = code;
      ++matches;
    }
  }
  return matches == 1 ? found : kExitFailed;
}

// "tarvo-post 1.0.0 Tarvo/1.0.0 libcurl/7.88.1 OpenSSL/3.0.19": what this
// program was built with and the libcurl (and its TLS library) it runs on.
std::string VersionLine() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::string line = "tarvo-post " TARVO_VERSION " Tarvo/" TARVO_VERSION;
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
    std::cerr << "tarvo-post: " << text << "\n";
  } catch (const std::logic_error& e) {
    // The library's text ends in " \n", which the line's own end replaces.
    std::string text = e.what();
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, " \n") == 0) {
      text.resize(text.size() - 2);
    }
    if (text.rfind(kTransferFailed, 0) == 0) {
      exitStatus = ExitStatusOf(text.substr(sizeof kTransferFailed - 1));
    }
    std::cerr << "tarvo-post: " << text << "\n";
  } catch (const std::bad_alloc&) {
    std::cerr << "tarvo-post: out of memory\n";
  }
  Tarvo::Request::Dispose();
  const std::string unwritten = WriteOut(options, status);
  if (!unwritten.empty() && exitStatus == kExitOk) {
    std::cerr << "tarvo-post: (" << kExitWriteFailed << ") " << unwritten
              << "\n";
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
