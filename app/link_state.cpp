#include "link_state.h"

#include <unistd.h>

std::atomic<int> gs_quit{0};
std::atomic<int> gs_exit{0};
std::atomic<int> gs_coms_skt{-1};
std::atomic<int> accepted_skt{-1};

void close_listening_socket() {
  const int fd = gs_coms_skt.exchange(-1);
  if (fd >= 0) close(fd);
}
