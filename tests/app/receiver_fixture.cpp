/*
 * Builds a real loopback TCP connection inside one process and publishes its descriptors in the
 * global link state, so that the receiver runs on genuine sockets. Each cycle first withdraws the
 * old descriptors, then connects a new link and stores its listening and accepted sockets. Tests
 * either call the receiver directly once the input is waiting, or let SIGIO start it.
 */
#include "receiver_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame_text.h"
#include "handler_output.h"
#include "ipv4.h"
#include "link_state.h"
#include "output_capture.h"
#include "receiver.h"
#include "waiting.h"

::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // At most 40 characters before the difference are shown: a difference at 100 gives the excerpt
  // 60 to 139.
  const size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << "\n  actual:   ..." << actual.substr(from, 80) << "\n  expected: ..."
         << expected.substr(from, 80);
}

// An early return leaves server at -1, so connected() reports the failure. Connecting before
// accepting does not block, as the kernel completes the handshake through the listen backlog.
loopback_link::loopback_link() : listener(loopback_listener(1)) {
  if (listener < 0) return;
  const sockaddr_in address = local_address(listener);
  client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
  server = accept(listener, nullptr, nullptr);
  fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
}

// The listening socket is the link state's: whoever ends the cycle closes it.
loopback_link::~loopback_link() {
  close_client();
  if (server >= 0) close(server);
}

bool loopback_link::send_text(const std::string& bytes) const {
  return write_all(client, bytes.data(), bytes.size());
}

void loopback_link::close_client() {
  if (client >= 0) close(client);
  client = -1;
}

void loopback_link::reset_client() {
  // Linger on with a zero timeout makes close send a reset.
  const linger abort_on_close{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  close_client();
}

bool loopback_link::server_sees(short events) const {
  // poll reports POLLERR and POLLHUP unasked, hence the test against events.
  pollfd watch{server, events, 0};
  return poll(&watch, 1, wait_limit_ms) == 1 && (watch.revents & events) != 0;
}

bool loopback_link::data_still_waiting() const {
  char byte = 0;
  return recv(server, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

void ReceiverRun::SetUp() {
  reset_parser();
  start_cycle();
}

void ReceiverRun::TearDown() {
  accepted_skt.store(-1);
  close_listening_socket();
}

void ReceiverRun::start_cycle() {
  accepted_skt.store(-1);
  close_listening_socket();
  link_ = std::make_unique<loopback_link>();
  ASSERT_TRUE(link_->connected()) << strerror(errno);
  gs_quit.store(0);
  gs_coms_skt.store(link_->listener);
  accepted_skt.store(link_->server);
}

std::string ReceiverRun::run_on_closed_connection(const std::string& bytes) {
  stream_capture out;
  EXPECT_TRUE(link_->send_text(bytes));
  link_->close_client();
  // The end of the stream arrives behind the data, so once it is seen all the bytes are readable.
  EXPECT_TRUE(link_->server_sees(POLLRDHUP));
  receive_pending();
  return out.text();
}

void SignalDrivenReceiver::SetUp() {
  ReceiverRun::SetUp();
  // A fatal assertion in the base SetUp only returns from that function.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(install_receiver(&previous_));
  installed_ = true;
  const int server = link_->server;
  // The handler must already be in place: the default action of SIGIO ends the process.
  fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_ASYNC);
  fcntl(server, F_SETOWN, getpid());
}

void SignalDrivenReceiver::TearDown() {
  if (installed_) {
    const int server = link_->server;
    fcntl(server, F_SETFL, fcntl(server, F_GETFL) & ~O_ASYNC);
    sigaction(SIGIO, &previous_, nullptr);
  }
  ReceiverRun::TearDown();
}
