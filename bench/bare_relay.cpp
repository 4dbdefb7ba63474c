// Reference for the link throughput benchmark: accepts one connection,
// reads it in 1 KiB pieces (the program's read size) and writes what it
// read to standard output in large batches. What the program's receiver
// does beyond this is the parsing and the printing of frames.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t piece = 1024;
char batch[1 << 20];

bool flush(size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t written = write(STDOUT_FILENO, batch + done, length - done);
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

int listen_on(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    perror("bare_relay");
    exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)fprintf(stderr, "usage: bare_relay PORT\n");
    return 2;
  }
  // The port comes from the link benchmark (bench/link.py).
  const int connection =
      accept(listen_on(atoi(argv[1])), nullptr, nullptr);  // NOLINT(cert-err34-c)
  size_t length = 0;
  for (;;) {
    if (sizeof batch - length < piece) {
      if (!flush(length)) return 1;
      length = 0;
    }
    const ssize_t received = read(connection, batch + length, piece);
    if (received <= 0) break;
    length += static_cast<size_t>(received);
  }
  return flush(length) ? 0 : 1;
}
