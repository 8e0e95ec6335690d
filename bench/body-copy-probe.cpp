// SPDX-License-Identifier: MIT
// Shows that Request::post never copies the request body: every malloc,
// calloc and realloc of the process is counted (operator new comes through
// malloc too) while one post of a 64 MiB body runs, and none of them may be
// of half the body or more.
//
//   body-copy-probe URL
#include <Tarvo/Request.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
}

namespace {

constexpr size_t kBodyBytes = 64u << 20;
// Anything of half the body or more would be a copy of it (or of most of it).
constexpr size_t kCopySized = kBodyBytes / 2;

std::atomic<bool> counting{false};
std::atomic<size_t> allocations{0};
std::atomic<size_t> bytesAllocated{0};
std::atomic<size_t> largeAllocations{0};

void Count(size_t size) {
  if (!counting) return;
  ++allocations;
  bytesAllocated += size;
  if (size >= kCopySized) ++largeAllocations;
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  Count(size);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  Count(count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  Count(size);
  return __libc_realloc(pointer, size);
}
void free(void* pointer) { __libc_free(pointer); }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: body-copy-probe URL\n");
    return 2;
  }
  Tarvo::Request::Init();
  int status = 1;
  {
    Tarvo::Request request;
    const std::string body(kBodyBytes, 'b');
    const std::unordered_map<std::string, std::string> headers = {
        {"Content-Type", "application/octet-stream"}, {"Expect", ""}};
    request.post(argv[1], "warm-up", headers);
    counting = true;
    long code = 0;
    try {
      code = request.post(argv[1], body, headers).httpCode();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "body-copy-probe: %s", e.what());
    }
    counting = false;
    std::printf(
        "body_bytes=%zu status=%ld allocations=%zu bytes_allocated=%zu "
        "allocations_of_half_the_body_or_more=%zu\n",
        body.size(), code, allocations.load(), bytesAllocated.load(),
        largeAllocations.load());
    status = code == 200 && largeAllocations == 0 ? 0 : 1;
  }
  Tarvo::Request::Dispose();
  return status;
}
