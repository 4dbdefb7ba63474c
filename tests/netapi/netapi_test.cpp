// Unit tests of the socket utilities. They work on real sockets of the
// loopback interface; the failures that end the process are provoked for
// real inside death tests, which check the whole standard error text and
// the exit status.
#include "netapi.h"

#include "descriptor.h"
#include "ipv4.h"
#include "output_capture.h"
#include "table_cases.h"
#include "waiting.h"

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

// Death tests compare the child's whole standard error with this text.
Matcher<const std::string&> exactly(const std::string& text) {
  return Matcher<const std::string&>(text);
}

// Points standard output at `fd`; used inside death test children, whose
// output would otherwise be lost.
void redirect_stdout(int fd) {
  (void)fflush(stdout);
  dup2(fd, STDOUT_FILENO);
}

int raw_tcp_socket() { return socket(AF_INET, SOCK_STREAM, 0); }

// 0 when a stream socket could bind `port` on every local address just now,
// otherwise the error that stopped it.
int bind_error(uint16_t port) {
  owned_fd probe(raw_tcp_socket());
  const sockaddr_in addr = ipv4(INADDR_ANY, port);
  if (bind(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  return errno;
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

// Shows a row of a table by its name in test listings.
template <typename Row>
auto operator<<(std::ostream& os, const Row& row) -> decltype(row.name, os) {
  return os << row.name;
}

// ---------------------------------------------------------------------------
// Blocking mode switches

struct mode_switch {
  const char* name;
  int (*apply)(int fd);
  bool makes_nonblocking;
};

const mode_switch mode_switches[] = {
    {"Blocking", sock_set_blocking, false},
    {"Nonblocking", sock_set_nonblocking, true},
};

class NetapiModeSwitch : public ::testing::TestWithParam<mode_switch> {};

TEST_P(NetapiModeSwitch, ClosedDescriptorGetsBothReportsAndTheProcessGoesOn) {
  const int fd = closed_descriptor();
  stream_capture err(STDERR_FILENO);
  const int result = GetParam().apply(fd);
  EXPECT_EQ(err.text(), perror_line("serial_dev::set_blocking get\n", EBADF) +
                            perror_line("serial_dev::set_blocking set \n", EBADF));
  EXPECT_EQ(result, -1);
}

// A file opened for appending shows whether the other status flags survive.
TEST_P(NetapiModeSwitch, ChangesOnlyTheNonblockingFlag) {
  const mode_switch& mode = GetParam();
  temporary_file file;
  const int other_mode = mode.makes_nonblocking ? 0 : O_NONBLOCK;
  ASSERT_EQ(fcntl(file.fd(), F_SETFL, O_APPEND | other_mode), 0);
  const int before = fcntl(file.fd(), F_GETFL);

  stream_capture err(STDERR_FILENO);
  EXPECT_EQ(mode.apply(file.fd()), 0);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(fcntl(file.fd(), F_GETFL), before ^ O_NONBLOCK);
}

TEST_P(NetapiModeSwitch, DescriptorAlreadyInTheModeKeepsItsFlags) {
  const mode_switch& mode = GetParam();
  owned_fd sock(raw_tcp_socket());
  const int start = fcntl(sock.get(), F_GETFL);
  const int in_mode = mode.makes_nonblocking ? (start | O_NONBLOCK) : (start & ~O_NONBLOCK);
  ASSERT_EQ(fcntl(sock.get(), F_SETFL, in_mode), 0);
  const int before = fcntl(sock.get(), F_GETFL);

  stream_capture err(STDERR_FILENO);
  EXPECT_EQ(mode.apply(sock.get()), 0);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(fcntl(sock.get(), F_GETFL), before);
  EXPECT_EQ(nonblocking(sock.get()), mode.makes_nonblocking);
}

INSTANTIATE_TEST_SUITE_P(Both, NetapiModeSwitch, ::testing::ValuesIn(mode_switches), case_name());

// ---------------------------------------------------------------------------
// Socket creation

struct socket_kind {
  const char* name;
  int (*make)();
  int type;
  int protocol;
  const char* failure_message;
};

const socket_kind socket_kinds[] = {
    {"Tcp", tcpsock, SOCK_STREAM, IPPROTO_TCP, "tcpsock(): socket creation failed\n"},
    {"Udp", udpsock, SOCK_DGRAM, IPPROTO_UDP, "udpock(): socket creation failed\n"},
};

class NetapiSocketCreation : public ::testing::TestWithParam<socket_kind> {};

TEST_P(NetapiSocketCreation, MakesBlockingIpv4SocketOfItsType) {
  const socket_kind& kind = GetParam();
  owned_fd sock(kind.make());
  ASSERT_GE(sock.get(), 0);
  EXPECT_EQ(socket_option(sock.get(), SO_DOMAIN), AF_INET);
  EXPECT_EQ(socket_option(sock.get(), SO_TYPE), kind.type);
  EXPECT_EQ(socket_option(sock.get(), SO_PROTOCOL), kind.protocol);
  EXPECT_EQ(socket_option(sock.get(), SO_REUSEADDR), 0);
  EXPECT_FALSE(nonblocking(sock.get()));
}

// With no descriptor left to the process the system must refuse the socket.
TEST_P(NetapiSocketCreation, NoDescriptorLeftEndsWithStatusOne) {
  const socket_kind& kind = GetParam();
  EXPECT_EXIT(
      {
        skip_leak_check_at_exit();
        rlimit none{};
        getrlimit(RLIMIT_NOFILE, &none);
        none.rlim_cur = 0;
        setrlimit(RLIMIT_NOFILE, &none);
        kind.make();
      },
      ExitedWithCode(1), exactly(perror_line(kind.failure_message, EMFILE)));
}

INSTANTIATE_TEST_SUITE_P(Both, NetapiSocketCreation, ::testing::ValuesIn(socket_kinds),
                         case_name());

// ---------------------------------------------------------------------------
// Binding

TEST(NetapiSockBind, BindsEveryLocalAddress) {
  owned_fd sock(tcpsock());
  const uint16_t port = unused_port();
  ASSERT_EQ(sockbind(sock.get(), port), 0);
  const sockaddr_in bound = local_address(sock.get());
  EXPECT_EQ(bound.sin_family, AF_INET);
  EXPECT_EQ(ntohs(bound.sin_port), port);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
}

TEST(NetapiSockBind, PortHeldByAnotherSocketEndsWith255) {
  owned_fd holder(tcpsock());
  ASSERT_EQ(sockbind(holder.get(), 0), 0);
  const uint16_t port = local_port(holder.get());
  owned_fd sock(tcpsock());
  EXPECT_EXIT(sockbind(sock.get(), port), ExitedWithCode(255),
              exactly(perror_line("sockbind(): bind failed", EADDRINUSE)));
}

// A port argument of high * 2^16 + port must act as `port`.
struct port_argument {
  const char* name;
  long long high;
  int port;  // port_chosen_at_run: a free port chosen when the test runs
};

constexpr int port_chosen_at_run = -1;

const port_argument bind_ports[] = {
    {"MinusOneIsHighest", -1, 65535},
    {"TwoToSixteenPlus80Is80", 1, 80},
    {"LargestArgument", 32767, port_chosen_at_run},
    {"MostNegativeArgument", -32768, port_chosen_at_run},
};

int with_high_bits(long long high, uint16_t port) { return static_cast<int>(high * 65536 + port); }

class NetapiSockBindPort : public ::testing::TestWithParam<port_argument> {};

TEST_P(NetapiSockBindPort, OnlyTheLowSixteenBitsCount) {
  const port_argument& arg = GetParam();
  const uint16_t port =
      arg.port == port_chosen_at_run ? unused_port() : static_cast<uint16_t>(arg.port);
  const int argument = with_high_bits(arg.high, port);
  owned_fd sock(tcpsock());

  // When something on this machine holds the port (or it is privileged),
  // the bind must run into exactly that.
  const int held = bind_error(port);
  if (held != 0) {
    EXPECT_EXIT(sockbind(sock.get(), argument), ExitedWithCode(255),
                exactly(perror_line("sockbind(): bind failed", held)));
    return;
  }
  ASSERT_EQ(sockbind(sock.get(), argument), 0);
  EXPECT_EQ(local_port(sock.get()), port);
}

INSTANTIATE_TEST_SUITE_P(Arguments, NetapiSockBindPort, ::testing::ValuesIn(bind_ports),
                         case_name());

// ---------------------------------------------------------------------------
// Listening

TEST(NetapiSockListen, MakesTheSocketAcceptConnections) {
  owned_fd sock(tcpsock());
  ASSERT_EQ(sockbind(sock.get(), 0), 0);
  ASSERT_EQ(socklisten(sock.get()), 0);
  EXPECT_EQ(socket_option(sock.get(), SO_ACCEPTCONN), 1);
}

TEST(NetapiSockListen, BacklogIsTwenty) {
  owned_fd sock(tcpsock());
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

struct listen_failure {
  const char* name;
  int (*descriptor)();
  int error;
};

const listen_failure listen_failures[] = {
    {"NotOpen", closed_descriptor, EBADF},
    {"DatagramSocket", udpsock, EOPNOTSUPP},
};

class NetapiSockListenFailure : public ::testing::TestWithParam<listen_failure> {};

TEST_P(NetapiSockListenFailure, EndsWithTheErrorNumber) {
  const listen_failure& failure = GetParam();
  owned_fd sock(failure.descriptor());
  EXPECT_EXIT(socklisten(sock.get()), ExitedWithCode(failure.error),
              exactly(perror_line("socklisten():error\n", failure.error)));
}

INSTANTIATE_TEST_SUITE_P(Cases, NetapiSockListenFailure, ::testing::ValuesIn(listen_failures),
                         case_name());

// ---------------------------------------------------------------------------
// Name lookup

class NetapiNsLookup : public ::testing::TestWithParam<const char*> {};

TEST_P(NetapiNsLookup, GivesTheAddressInNetworkOrder) {
  stream_capture out(STDOUT_FILENO);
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
struct connect_way {
  const char* name;
  int (*connect)(int fd, int port);
  const char* expected_stdout;
};

const connect_way connect_ways[] = {
    {"ByName", [](int fd, int port) { return sockconn(fd, "localhost", port); },
     "Looking up localhost\n"},
    {"ByDottedText", [](int fd, int port) { return sockconn(fd, "127.0.0.1", port); },
     "Looking up 127.0.0.1\n"},
    {"ByOctets", [](int fd, int port) { return sockconn2(fd, 127, 0, 0, 1, port); }, ""},
};

class NetapiConnect : public ::testing::TestWithParam<connect_way> {};

TEST_P(NetapiConnect, ConnectsAndAcceptFillsInThePeer) {
  const connect_way& way = GetParam();
  owned_fd listener(loopback_listener());
  owned_fd client(tcpsock());

  stream_capture out(STDOUT_FILENO);
  ASSERT_EQ(way.connect(client.get(), local_port(listener.get())), 0);
  EXPECT_EQ(out.text(), way.expected_stdout);

  ASSERT_TRUE(readable_within(listener.get(), wait_limit_ms));
  sockaddr_in peer{};
  owned_fd conn(connaccept(listener.get(), &peer));
  ASSERT_GE(conn.get(), 0);
  EXPECT_EQ(peer.sin_family, AF_INET);
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(peer.sin_port), local_port(client.get()));
}

// A connect on a port where nothing listens is refused at once on loopback.
TEST_P(NetapiConnect, RefusedConnectEndsWithTheErrorNumber) {
  const connect_way& way = GetParam();
  const uint16_t port = unused_port();
  owned_fd client(tcpsock());
  EXPECT_EXIT(way.connect(client.get(), port), ExitedWithCode(ECONNREFUSED),
              exactly(perror_line("sockconn(): connect failed\n", ECONNREFUSED)));
}

TEST_P(NetapiConnect, ClosedDescriptorEndsWithTheErrorNumber) {
  const connect_way& way = GetParam();
  owned_fd listener(loopback_listener());
  const int port = local_port(listener.get());
  const int fd = closed_descriptor();
  EXPECT_EXIT(way.connect(fd, port), ExitedWithCode(EBADF),
              exactly(perror_line("sockconn(): connect failed\n", EBADF)));
}

INSTANTIATE_TEST_SUITE_P(Ways, NetapiConnect, ::testing::ValuesIn(connect_ways), case_name());

class NetapiConnectPort : public ::testing::TestWithParam<long long> {};

// The listener's port plus high * 2^16 must reach the listener.
TEST_P(NetapiConnectPort, OnlyTheLowSixteenBitsCount) {
  owned_fd listener(loopback_listener());
  const int argument = with_high_bits(GetParam(), local_port(listener.get()));
  owned_fd client(tcpsock());
  ASSERT_EQ(sockconn2(client.get(), 127, 0, 0, 1, argument), 0);
  EXPECT_TRUE(readable_within(listener.get(), wait_limit_ms));
}

INSTANTIATE_TEST_SUITE_P(High, NetapiConnectPort,
                         ::testing::Values(1LL, 3LL, -1LL, 32767LL, -32768LL));

TEST(NetapiSockConn, UnresolvableNameEndsWithStatusOneBeforeAnyConnect) {
  const std::string name = unresolvable_name();
  // A connect tried anyway, to the address left at 0, would reach this
  // listener on every local address.
  owned_fd listener(socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in any = ipv4(INADDR_ANY, 0);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(listener.get(), 8), 0);
  const int port = local_port(listener.get());
  owned_fd client(tcpsock());
  temporary_file out;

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
  owned_fd listener_{loopback_listener()};
  sockaddr_in peer_{};
};

TEST_F(NetapiAccept, NonblockingListenerWithNobodyWaitingGivesMinusOneSilently) {
  ASSERT_EQ(fcntl(listener_.get(), F_SETFL, O_NONBLOCK), 0);
  stream_capture out(STDOUT_FILENO);
  stream_capture err(STDERR_FILENO);
  EXPECT_EQ(connaccept(listener_.get(), &peer_), -1);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "");
}

int socket_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0) << strerror(errno);
  return value;
}

// A client that vanished without a word (power lost, network gone) must
// not hold the link for ever: probes find it within a minute. A live one
// answers them, so keepalive costs it nothing.
TEST_F(NetapiAccept, AcceptedConnectionFindsAVanishedClientWithinAMinute) {
  owned_fd client(raw_tcp_socket());
  const sockaddr_in server = local_address(listener_.get());
  ASSERT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
  owned_fd conn(connaccept(listener_.get(), &peer_));
  ASSERT_GE(conn.get(), 0);

  EXPECT_EQ(socket_option(conn.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = socket_option(conn.get(), IPPROTO_TCP, TCP_KEEPIDLE);
  const int interval = socket_option(conn.get(), IPPROTO_TCP, TCP_KEEPINTVL);
  const int probes = socket_option(conn.get(), IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_GT(idle, 0);
  EXPECT_GT(interval, 0);
  EXPECT_GT(probes, 0);
  // The kernel gives up on the connection once `probes` probes after the
  // idle time have gone unanswered.
  EXPECT_LE(idle + interval * probes, 60)
      << idle << " s idle, " << probes << " probes " << interval << " s apart";
}

TEST_F(NetapiAccept, ClosedDescriptorEndsWith255) {
  const int fd = closed_descriptor();
  EXPECT_EXIT(connaccept(fd, &peer_), ExitedWithCode(255),
              exactly(perror_line("connaccept(): error\n", EBADF)));
}

// The accept waits for a client that never comes; a repeating timer breaks
// the wait. Should the accept never give up, the handler ends the child
// with stuck_status after a while, so the test fails instead of hanging.
constexpr int stuck_status = 77;
constexpr int max_ticks = 500;
volatile sig_atomic_t ticks = 0;
volatile sig_atomic_t fd_to_close = -1;

void on_tick(int /*signal_number*/) {
  if (fd_to_close >= 0) {
    close(fd_to_close);
    fd_to_close = -1;
  }
  ticks = ticks + 1;
  if (ticks > max_ticks) _exit(stuck_status);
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
      ExitedWithCode(255), exactly(perror_line("connaccept(): error\n", EINTR)));
}

// As when an interrupt handler closes the listening socket of a server:
// the restarted accept finds the descriptor gone.
TEST_F(NetapiAccept, ListenerClosedByHandlerDuringTheWaitEndsWith255) {
  EXPECT_EXIT(
      {
        fd_to_close = listener_.get();
        tick_every_20ms(SA_RESTART);
        connaccept(listener_.get(), &peer_);
      },
      ExitedWithCode(255), exactly(perror_line("connaccept(): error\n", EBADF)));
}

}  // namespace
