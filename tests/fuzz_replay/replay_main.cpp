// Replays saved inputs of the frame parser's fuzz target, one run per file
// in the order given, as libFuzzer runs the files named on its command
// line: each input in a heap block of exactly its size, so that a read past
// its end leaves the block (which the sanitizer build reports). The target
// itself aborts when the parser differs from its model.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// False when the file cannot be read; `bytes` then holds what was read.
bool read_input(const char* path, std::vector<char>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

void replay(const std::vector<char>& bytes) {
  const std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size()]);
  if (!bytes.empty()) memcpy(block.get(), bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(block.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    (void)fprintf(stderr, "usage: %s INPUT...\n", argv[0]);
    return 2;
  }
  std::vector<char> bytes;
  for (int at = 1; at < argc; ++at) {
    if (!read_input(argv[at], bytes)) {
      (void)fprintf(stderr, "cannot read the input %s\n", argv[at]);
      return 1;
    }
    printf("replaying %s (%zu bytes)\n", argv[at], bytes.size());
    (void)fflush(stdout);
    replay(bytes);
  }
  printf("%d inputs replayed, the parser agrees with the model\n", argc - 1);
  return 0;
}
