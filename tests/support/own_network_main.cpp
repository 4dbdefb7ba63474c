// The unit tests' main: the tests run in a network namespace of their own,
// with only loopback up, where one can be made. Other jobs on a shared
// machine can then neither take a port a test has just picked nor answer
// on it. Where none can be made (a root without the privilege, a kernel
// that forbids it) they run on the machine's network, and say so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool write_file(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// A user other than root makes the network namespace inside a user
// namespace of its own, where it keeps its own user and group ids.
bool own_user_namespace() {
  const std::string uid = std::to_string(getuid());
  const std::string gid = std::to_string(getgid());
  return unshare(CLONE_NEWUSER) == 0 && write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", uid + " " + uid + " 1") &&
         write_file("/proc/self/gid_map", gid + " " + gid + " 1");
}

bool loopback_up() {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(sock, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(sock, SIOCSIFFLAGS, &request) == 0;
  close(sock);
  return up;
}

// Null once the process is in a network of its own, else why not.
const char* enter_own_network() {
  if (geteuid() != 0 && !own_user_namespace()) return "no user namespace of its own";
  if (unshare(CLONE_NEWNET) != 0) return strerror(errno);
  if (!loopback_up()) return "its loopback could not be brought up";
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything starts a thread: a user namespace is only made for a
  // process with one.
  const char* why_not = enter_own_network();
  if (why_not != nullptr) {
    (void)fprintf(stderr, "these tests run on the machine's network: %s\n", why_not);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
