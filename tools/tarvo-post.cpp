// tarvo-post: one HTTP(S) POST from the command line, on Tarvo's public API.
// Flags follow curl's where they overlap.
#include <Tarvo/Request.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitHttpError = 22;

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
    "  -h, --help                  this text\n"
    "      --version               the version\n"
    "\n"
    "Exit status: 0 an answer arrived, 1 the POST failed, 2 bad usage,\n"
    "22 --fail and a status of 400 or more.\n";
// clang-format on

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string url;
  std::unordered_map<std::string, std::string> headers;
  std::optional<std::string> body;
  std::string certPath;
  std::string keyPath;
  std::string outputPath;
  bool verbose = false;
  bool include = false;
  bool fail = false;
  bool help = false;
  bool version = false;
};

// Every byte up to the end of fd; false on any read error (a directory, EIO),
// which the stream classes would either throw or take for the end.
bool ReadAll(int fd, std::string& bytes) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

// TEXT as it is, or the bytes of @FILE, or of standard input for @-.
std::string DataArgument(const std::string& text) {
  if (text.empty() || text[0] != '@') return text;
  const std::string path = text.substr(1);
  std::string bytes;
  if (path == "-") {
    if (!ReadAll(STDIN_FILENO, bytes)) {
      throw UsageError("cannot read standard input");
    }
    return bytes;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool read = fd >= 0 && ReadAll(fd, bytes);
  if (fd >= 0) close(fd);
  if (!read) throw UsageError("cannot read data file " + path);
  return bytes;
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

Options Parse(const std::vector<std::string>& args) {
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
      std::string part = DataArgument(value());
      options.body = options.body ? *options.body + "&" + part : part;
    } else if (arg == "--cert") {
      options.certPath = value();
    } else if (arg == "--key") {
      options.keyPath = value();
    } else if (arg == "-o" || arg == "--output") {
      options.outputPath = value();
    } else if (arg == "-v" || arg == "--verbose") {
      noValue();
      options.verbose = true;
    } else if (arg == "-i" || arg == "--include") {
      noValue();
      options.include = true;
    } else if (arg == "-f" || arg == "--fail") {
      noValue();
      options.fail = true;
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
  return options;
}

// Writes the answer where it belongs; false when it could not be written.
bool WriteAnswer(const Options& options, Tarvo::Response& response) {
  std::ofstream file;
  std::ostream* out = &std::cout;
  if (!options.outputPath.empty()) {
    file.open(options.outputPath, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    out = &file;
  }
  if (options.include) *out << "HTTP " << response.httpCode() << "\n\n";
  const std::string& body = response.getContent();
  out->write(body.data(), static_cast<std::streamsize>(body.size()));
  out->flush();
  return static_cast<bool>(*out);
}

int Post(const Options& options) {
  Tarvo::Request request;
  if (!options.certPath.empty()) {
    request.setClientCertificate(options.certPath, options.keyPath);
  }
  request.setVerbose(options.verbose);
  Tarvo::Response response =
      request.post(options.url, options.body.value_or(""), options.headers);
  if (options.fail && response.httpCode() >= 400) {
    std::cerr << "tarvo-post: the server answered " << response.httpCode()
              << "\n";
    return kExitHttpError;
  }
  if (!WriteAnswer(options, response)) {
    std::cerr << "tarvo-post: cannot write "
              << (options.outputPath.empty() ? "standard output"
                                             : options.outputPath)
              << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = Parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "tarvo-post: " << e.what() << " (try 'tarvo-post --help')\n";
    return kExitUsage;
  }
  if (options.help) {
    std::cout << kUsage;
    return kExitOk;
  }
  if (options.version) {
    std::cout << "tarvo-post " TARVO_VERSION "\n";
    return kExitOk;
  }

  Tarvo::Request::Init();
  int status = kExitFailed;
  try {
    status = Post(options);
  } catch (const char* text) {
    std::cerr << text << "\n";
  } catch (const std::exception& e) {
    // The transfer failure's text ends in a line feed of its own.
    std::cerr << e.what();
  }
  Tarvo::Request::Dispose();
  return status;
}
