// Unit tests of the socket utilities. They work on real sockets of the
// loopback interface; the failures that end the process are provoked for
// real inside death tests, which check the whole standard error text and
// the exit status.
#include "netapi.h"

#include "ipv4.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

// The leak check at exit needs descriptors of its own; a death test child
// that runs out of them on purpose goes without it.
namespace {
bool leak_check_off = false;
void skip_leak_check_at_exit() { leak_check_off = true; }
}  // namespace
#ifdef __SANITIZE_ADDRESS__
extern "C" int __lsan_is_turned_off() { return leak_check_off ? 1 : 0; }
#endif

namespace {

using ::testing::ExitedWithCode;
using ::testing::Matcher;

// Generous, since the tests also run under qemu-arm.
constexpr int kWaitMs = 20000;

// The form perror gives a report: message, ": ", error text, line end.
std::string report(const char* message, int err) {
  return std::string(message) + ": " + strerror(err) + "\n";
}

// Death tests compare the child's whole standard error with this text.
Matcher<const std::string&> exactly(const std::string& text) {
  return Matcher<const std::string&>(text);
}

// Owns a descriptor for the length of a test.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An unlinked temporary file; a death test child can write into it and the
// parent reads it afterwards.
class TempFile {
 public:
  TempFile() {
    char path[] = "/tmp/netapi_test_XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ >= 0) unlink(path);
  }
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }

  std::string contents() const {
    std::string text;
    char chunk[512];
    ssize_t got = 0;
    while ((got = pread(fd_, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0) {
      text.append(chunk, static_cast<size_t>(got));
    }
    return text;
  }

 private:
  int fd_;
};

// Sends everything written to standard output or error into a temporary
// file while it lives; text() ends the capture and returns the output.
class OutputCapture {
 public:
  explicit OutputCapture(int stream_fd) : stream_fd_(stream_fd), saved_fd_(dup(stream_fd)) {
    (void)fflush(nullptr);
    dup2(file_.fd(), stream_fd_);
  }
  ~OutputCapture() { restore(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  std::string text() {
    restore();
    return file_.contents();
  }

 private:
  void restore() {
    if (saved_fd_ < 0) return;
    (void)fflush(nullptr);
    dup2(saved_fd_, stream_fd_);
    close(saved_fd_);
    saved_fd_ = -1;
  }

  TempFile file_;
  int stream_fd_;
  int saved_fd_;
};

// Points standard output at `fd`; used inside death test children, whose
// output would otherwise be lost.
void redirect_stdout(int fd) {
  (void)fflush(stdout);
  dup2(fd, STDOUT_FILENO);
}

// A descriptor number that is not open. It lies far above the numbers a
// test opens, so no descriptor made later in the test takes it.
int closed_descriptor() {
  const int fd = fcntl(STDERR_FILENO, F_DUPFD, 600);
  close(fd);
  // Only the number is wanted.
  // cppcheck-suppress deallocret
  return fd;
}

int raw_tcp_socket() { return socket(AF_INET, SOCK_STREAM, 0); }

// 0 when a stream socket could bind `port` on every local address just now,
// otherwise the error that stopped it.
int bind_error(uint16_t port) {
  Descriptor probe(raw_tcp_socket());
  const sockaddr_in addr = ipv4(INADDR_ANY, port);
  if (bind(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  return errno;
}

// A listening stream socket on a free loopback port, made without the
// module so that its faults cannot spoil the tests of the others.
int raw_listener() {
  const int fd = raw_tcp_socket();
  const sockaddr_in addr = ipv4(INADDR_LOOPBACK, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  EXPECT_EQ(listen(fd, 8), 0) << strerror(errno);
  return fd;
}

bool readable_within(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, timeout_ms) == 1;
}

bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

int socket_option(int fd, int option) {
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(fd, SOL_SOCKET, option, &value, &len);
  return value;
}

// Names the instances of a table-driven test after the `name` of a row.
struct CaseName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
    return row.param.name;
  }
};

// Shows a row of a table by its name in test listings.
template <typename Row>
auto operator<<(std::ostream& os, const Row& row) -> decltype(row.name, os) {
  return os << row.name;
}

// ---------------------------------------------------------------------------
// Blocking mode switches

struct ModeSwitch {
  const char* name;
  int (*apply)(int fd);
  bool makes_nonblocking;
};

const ModeSwitch kModeSwitches[] = {
    {"Blocking", sock_set_blocking, false},
    {"Nonblocking", sock_set_nonblocking, true},
};

class NetapiModeSwitch : public ::testing::TestWithParam<ModeSwitch> {};

TEST_P(NetapiModeSwitch, ClosedDescriptorGetsBothReportsAndTheProcessGoesOn) {
  const int fd = closed_descriptor();
  OutputCapture err(STDERR_FILENO);
  const int result = GetParam().apply(fd);
  EXPECT_EQ(err.text(), report("serial_dev::set_blocking get\n", EBADF) +
                            report("serial_dev::set_blocking set \n", EBADF));
  EXPECT_EQ(result, -1);
}

// A file opened for appending shows whether the other status flags survive.
TEST_P(NetapiModeSwitch, ChangesOnlyTheNonblockingFlag) {
  const ModeSwitch& mode = GetParam();
  TempFile file;
  const int other_mode = mode.makes_nonblocking ? 0 : O_NONBLOCK;
  ASSERT_EQ(fcntl(file.fd(), F_SETFL, O_APPEND | other_mode), 0);
  const int before = fcntl(file.fd(), F_GETFL);

  OutputCapture err(STDERR_FILENO);
  EXPECT_EQ(mode.apply(file.fd()), 0);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(fcntl(file.fd(), F_GETFL), before ^ O_NONBLOCK);
}

TEST_P(NetapiModeSwitch, DescriptorAlreadyInTheModeKeepsItsFlags) {
  const ModeSwitch& mode = GetParam();
  Descriptor sock(raw_tcp_socket());
  const int start = fcntl(sock.get(), F_GETFL);
  const int in_mode = mode.makes_nonblocking ? (start | O_NONBLOCK) : (start & ~O_NONBLOCK);
  ASSERT_EQ(fcntl(sock.get(), F_SETFL, in_mode), 0);
  const int before = fcntl(sock.get(), F_GETFL);

  OutputCapture err(STDERR_FILENO);
  EXPECT_EQ(mode.apply(sock.get()), 0);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(fcntl(sock.get(), F_GETFL), before);
  EXPECT_EQ(nonblocking(sock.get()), mode.makes_nonblocking);
}

INSTANTIATE_TEST_SUITE_P(Both, NetapiModeSwitch, ::testing::ValuesIn(kModeSwitches), CaseName());

// ---------------------------------------------------------------------------
// Socket creation

struct SocketKind {
  const char* name;
  int (*make)();
  int type;
  int protocol;
  const char* failure_message;
};

const SocketKind kSocketKinds[] = {
    {"Tcp", tcpsock, SOCK_STREAM, IPPROTO_TCP, "tcpsock(): socket creation failed\n"},
    {"Udp", udpsock, SOCK_DGRAM, IPPROTO_UDP, "udpock(): socket creation failed\n"},
};

class NetapiSocketCreation : public ::testing::TestWithParam<SocketKind> {};

TEST_P(NetapiSocketCreation, MakesBlockingIpv4SocketOfItsType) {
  const SocketKind& kind = GetParam();
  Descriptor sock(kind.make());
  ASSERT_GE(sock.get(), 0);
  EXPECT_EQ(socket_option(sock.get(), SO_DOMAIN), AF_INET);
  EXPECT_EQ(socket_option(sock.get(), SO_TYPE), kind.type);
  EXPECT_EQ(socket_option(sock.get(), SO_PROTOCOL), kind.protocol);
  EXPECT_EQ(socket_option(sock.get(), SO_REUSEADDR), 0);
  EXPECT_FALSE(nonblocking(sock.get()));
}

// With no descriptor left to the process the system must refuse the socket.
TEST_P(NetapiSocketCreation, NoDescriptorLeftEndsWithStatusOne) {
  const SocketKind& kind = GetParam();
  EXPECT_EXIT(
      {
        skip_leak_check_at_exit();
        rlimit none{};
        getrlimit(RLIMIT_NOFILE, &none);
        none.rlim_cur = 0;
        setrlimit(RLIMIT_NOFILE, &none);
        kind.make();
      },
      ExitedWithCode(1), exactly(report(kind.failure_message, EMFILE)));
}

INSTANTIATE_TEST_SUITE_P(Both, NetapiSocketCreation, ::testing::ValuesIn(kSocketKinds), CaseName());

// ---------------------------------------------------------------------------
// Binding

TEST(NetapiSockBind, BindsEveryLocalAddress) {
  Descriptor sock(tcpsock());
  const uint16_t port = unused_port();
  ASSERT_EQ(sockbind(sock.get(), port), 0);
  const sockaddr_in bound = local_address(sock.get());
  EXPECT_EQ(bound.sin_family, AF_INET);
  EXPECT_EQ(ntohs(bound.sin_port), port);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
}

TEST(NetapiSockBind, PortHeldByAnotherSocketEndsWith255) {
  Descriptor holder(tcpsock());
  ASSERT_EQ(sockbind(holder.get(), 0), 0);
  const uint16_t port = local_port(holder.get());
  Descriptor sock(tcpsock());
  EXPECT_EXIT(sockbind(sock.get(), port), ExitedWithCode(255),
              exactly(report("sockbind(): bind failed", EADDRINUSE)));
}

// A port argument of high * 2^16 + port must act as `port`.
struct PortArgument {
  const char* name;
  long long high;
  int port;  // kFreePort: a free port chosen when the test runs
};

constexpr int kFreePort = -1;

const PortArgument kBindPorts[] = {
    {"MinusOneIsHighest", -1, 65535},
    {"TwoToSixteenPlus80Is80", 1, 80},
    {"LargestArgument", 32767, kFreePort},
    {"MostNegativeArgument", -32768, kFreePort},
};

int with_high_bits(long long high, uint16_t port) { return static_cast<int>(high * 65536 + port); }

class NetapiSockBindPort : public ::testing::TestWithParam<PortArgument> {};

TEST_P(NetapiSockBindPort, OnlyTheLowSixteenBitsCount) {
  const PortArgument& arg = GetParam();
  const uint16_t port = arg.port == kFreePort ? unused_port() : static_cast<uint16_t>(arg.port);
  const int argument = with_high_bits(arg.high, port);
  Descriptor sock(tcpsock());

  // When something on this machine holds the port (or it is privileged),
  // the bind must run into exactly that.
  const int held = bind_error(port);
  if (held != 0) {
    EXPECT_EXIT(sockbind(sock.get(), argument), ExitedWithCode(255),
                exactly(report("sockbind(): bind failed", held)));
    return;
  }
  ASSERT_EQ(sockbind(sock.get(), argument), 0);
  EXPECT_EQ(local_port(sock.get()), port);
}

INSTANTIATE_TEST_SUITE_P(Arguments, NetapiSockBindPort, ::testing::ValuesIn(kBindPorts),
                         CaseName());

// ---------------------------------------------------------------------------
// Listening

TEST(NetapiSockListen, MakesTheSocketAcceptConnections) {
  Descriptor sock(tcpsock());
  ASSERT_EQ(sockbind(sock.get(), 0), 0);
  ASSERT_EQ(socklisten(sock.get()), 0);
  EXPECT_EQ(socket_option(sock.get(), SO_ACCEPTCONN), 1);
}

TEST(NetapiSockListen, BacklogIsTwenty) {
  Descriptor sock(tcpsock());
  ASSERT_EQ(sockbind(sock.get(), 0), 0);
  ASSERT_EQ(socklisten(sock.get()), 0);
  tcp_info info{};
  socklen_t len = sizeof info;
  ASSERT_EQ(getsockopt(sock.get(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  if (len < offsetof(tcp_info, tcpi_sacked) + sizeof info.tcpi_sacked) {
    GTEST_SKIP() << "TCP_INFO came back with " << len
                 << " bytes only (qemu-user passes a single int), so the "
                    "backlog cannot be read here";
  }
  // For a listening socket the kernel reports the backlog in this field.
  EXPECT_EQ(info.tcpi_sacked, 20u);
}

struct ListenFailure {
  const char* name;
  int (*descriptor)();
  int error;
};

const ListenFailure kListenFailures[] = {
    {"NotOpen", closed_descriptor, EBADF},
    {"DatagramSocket", udpsock, EOPNOTSUPP},
};

class NetapiSockListenFailure : public ::testing::TestWithParam<ListenFailure> {};

TEST_P(NetapiSockListenFailure, EndsWithTheErrorNumber) {
  const ListenFailure& failure = GetParam();
  Descriptor sock(failure.descriptor());
  EXPECT_EXIT(socklisten(sock.get()), ExitedWithCode(failure.error),
              exactly(report("socklisten():error\n", failure.error)));
}

INSTANTIATE_TEST_SUITE_P(Cases, NetapiSockListenFailure, ::testing::ValuesIn(kListenFailures),
                         CaseName());

// ---------------------------------------------------------------------------
// Name lookup

class NetapiNsLookup : public ::testing::TestWithParam<const char*> {};

TEST_P(NetapiNsLookup, GivesTheAddressInNetworkOrder) {
  OutputCapture out(STDOUT_FILENO);
  const uint32_t addr = nslookup(GetParam());
  EXPECT_EQ(out.text(), std::string("Looking up ") + GetParam() + "\n");
  uint8_t octets[4];
  memcpy(octets, &addr, sizeof octets);
  EXPECT_EQ(octets[0], 127);
  EXPECT_EQ(octets[1], 0);
  EXPECT_EQ(octets[2], 0);
  EXPECT_EQ(octets[3], 1);
}

// "localhost" comes from the hosts file; the dotted text needs no database.
INSTANTIATE_TEST_SUITE_P(Loopback, NetapiNsLookup, ::testing::Values("localhost", "127.0.0.1"));

// A name with a label longer than 63 characters cannot be put into a query,
// so its lookup fails at once, without a network.
std::string unresolvable_name() { return std::string(64, 'x') + ".example"; }

// Standard output is sent into the death test's captured standard error,
// fully buffered as stdio makes it for a file or a pipe: the line must still
// come out before the failure report, not at exit behind it.
TEST(NetapiNsLookupFailure, ReportFollowsTheLookingUpLine) {
  const std::string name = unresolvable_name();
  EXPECT_EXIT(
      {
        redirect_stdout(STDERR_FILENO);
        (void)setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        nslookup(name.c_str());
      },
      ExitedWithCode(1),
      ::testing::ContainsRegex("^Looking up " + name +
                               "\nnslookup\\(\\): DNS lookup failed\n: [^\n]*\n$"));
}

// ---------------------------------------------------------------------------
// Connecting and accepting

// A connect operation under test: a socket descriptor and a port argument.
struct ConnectWay {
  const char* name;
  int (*connect)(int fd, int port);
  const char* expected_stdout;
};

const ConnectWay kConnectWays[] = {
    {"ByName", [](int fd, int port) { return sockconn(fd, "localhost", port); },
     "Looking up localhost\n"},
    {"ByDottedText", [](int fd, int port) { return sockconn(fd, "127.0.0.1", port); },
     "Looking up 127.0.0.1\n"},
    {"ByOctets", [](int fd, int port) { return sockconn2(fd, 127, 0, 0, 1, port); }, ""},
};

class NetapiConnect : public ::testing::TestWithParam<ConnectWay> {};

TEST_P(NetapiConnect, ConnectsAndAcceptFillsInThePeer) {
  const ConnectWay& way = GetParam();
  Descriptor listener(raw_listener());
  Descriptor client(tcpsock());

  OutputCapture out(STDOUT_FILENO);
  ASSERT_EQ(way.connect(client.get(), local_port(listener.get())), 0);
  EXPECT_EQ(out.text(), way.expected_stdout);

  ASSERT_TRUE(readable_within(listener.get(), kWaitMs));
  sockaddr_in peer{};
  Descriptor conn(connaccept(listener.get(), &peer));
  ASSERT_GE(conn.get(), 0);
  EXPECT_EQ(peer.sin_family, AF_INET);
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(peer.sin_port), local_port(client.get()));
}

// A connect on a port where nothing listens is refused at once on loopback.
TEST_P(NetapiConnect, RefusedConnectEndsWithTheErrorNumber) {
  const ConnectWay& way = GetParam();
  const uint16_t port = unused_port();
  Descriptor client(tcpsock());
  EXPECT_EXIT(way.connect(client.get(), port), ExitedWithCode(ECONNREFUSED),
              exactly(report("sockconn(): connect failed\n", ECONNREFUSED)));
}

TEST_P(NetapiConnect, ClosedDescriptorEndsWithTheErrorNumber) {
  const ConnectWay& way = GetParam();
  Descriptor listener(raw_listener());
  const int port = local_port(listener.get());
  const int fd = closed_descriptor();
  EXPECT_EXIT(way.connect(fd, port), ExitedWithCode(EBADF),
              exactly(report("sockconn(): connect failed\n", EBADF)));
}

INSTANTIATE_TEST_SUITE_P(Ways, NetapiConnect, ::testing::ValuesIn(kConnectWays), CaseName());

class NetapiConnectPort : public ::testing::TestWithParam<long long> {};

// The listener's port plus high * 2^16 must reach the listener.
TEST_P(NetapiConnectPort, OnlyTheLowSixteenBitsCount) {
  Descriptor listener(raw_listener());
  const int argument = with_high_bits(GetParam(), local_port(listener.get()));
  Descriptor client(tcpsock());
  ASSERT_EQ(sockconn2(client.get(), 127, 0, 0, 1, argument), 0);
  EXPECT_TRUE(readable_within(listener.get(), kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(High, NetapiConnectPort,
                         ::testing::Values(1LL, 3LL, -1LL, 32767LL, -32768LL));

TEST(NetapiSockConn, UnresolvableNameEndsWithStatusOneBeforeAnyConnect) {
  const std::string name = unresolvable_name();
  // A connect tried anyway, to the address left at 0, would reach this
  // listener on every local address.
  Descriptor listener(socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in any = ipv4(INADDR_ANY, 0);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(listener.get(), 8), 0);
  const int port = local_port(listener.get());
  Descriptor client(tcpsock());
  TempFile out;

  // The error text is whatever errno holds after a failed lookup.
  EXPECT_EXIT(
      {
        redirect_stdout(out.fd());
        sockconn(client.get(), name.c_str(), port);
      },
      ExitedWithCode(1),
      ::testing::ContainsRegex("^nslookup\\(\\): DNS lookup failed\n: [^\n]*\n$"));
  EXPECT_EQ(out.contents(), "Looking up " + name + "\n");
  EXPECT_FALSE(readable_within(listener.get(), 0));
}

class NetapiAccept : public ::testing::Test {
 protected:
  Descriptor listener_{raw_listener()};
  sockaddr_in peer_{};
};

TEST_F(NetapiAccept, NonblockingListenerWithNobodyWaitingGivesMinusOneSilently) {
  ASSERT_EQ(fcntl(listener_.get(), F_SETFL, O_NONBLOCK), 0);
  OutputCapture out(STDOUT_FILENO);
  OutputCapture err(STDERR_FILENO);
  EXPECT_EQ(connaccept(listener_.get(), &peer_), -1);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "");
}

TEST_F(NetapiAccept, ClosedDescriptorEndsWith255) {
  const int fd = closed_descriptor();
  EXPECT_EXIT(connaccept(fd, &peer_), ExitedWithCode(255),
              exactly(report("connaccept(): error\n", EBADF)));
}

// The accept waits for a client that never comes; a repeating timer breaks
// the wait. Should the accept never give up, the handler ends the child
// with kStuckStatus after a while, so the test fails instead of hanging.
constexpr int kStuckStatus = 77;
constexpr int kMaxTicks = 500;
volatile sig_atomic_t g_ticks = 0;
volatile sig_atomic_t g_fd_to_close = -1;

void on_tick(int /*signal_number*/) {
  if (g_fd_to_close >= 0) {
    close(g_fd_to_close);
    g_fd_to_close = -1;
  }
  g_ticks = g_ticks + 1;
  if (g_ticks > kMaxTicks) _exit(kStuckStatus);
}

void tick_every_20ms(int sa_flags) {
  struct sigaction action {};
  action.sa_handler = on_tick;
  action.sa_flags = sa_flags;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  const itimerval every{{0, 20000}, {0, 20000}};
  setitimer(ITIMER_REAL, &every, nullptr);
}

TEST_F(NetapiAccept, WaitBrokenOffBySignalEndsWith255WithoutRetry) {
  EXPECT_EXIT(
      {
        tick_every_20ms(0);  // no SA_RESTART: the wait ends with EINTR
        connaccept(listener_.get(), &peer_);
      },
      ExitedWithCode(255), exactly(report("connaccept(): error\n", EINTR)));
}

// As when an interrupt handler closes the listening socket of a server:
// the restarted accept finds the descriptor gone.
TEST_F(NetapiAccept, ListenerClosedByHandlerDuringTheWaitEndsWith255) {
  EXPECT_EXIT(
      {
        g_fd_to_close = listener_.get();
        tick_every_20ms(SA_RESTART);
        connaccept(listener_.get(), &peer_);
      },
      ExitedWithCode(255), exactly(report("connaccept(): error\n", EBADF)));
}

}  // namespace
