#include "link_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "console_out.h"
#include "link_state.h"
#include "netapi.h"
#include "receiver.h"
#include "signal_hold.h"

namespace {

int gs_port_coms = 10001;
int firsttime = 1;

bool install_receiver() {
  struct sigaction action {};
  action.sa_sigaction = tcp_signal_handler_IO;
  // No SA_RESTART: calls the receiver interrupts fail instead of restarting.
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGIO);
  return sigaction(SIGIO, &action, nullptr) == 0;
}

// The handler must be in place first: SIGIO's default action ends the
// process.
void arm_signal_driven_input(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC);
  fcntl(fd, F_SETOWN, getpid());
}

void announce_peer(const struct sockaddr_in& peer) {
  const auto* octet = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
  say("Connection accepted from %d.%d.%d.%d\n", octet[0], octet[1], octet[2], octet[3]);
}

// The top of a cycle: clears the cycle flag, then gives false once an
// interrupt has ended the phase. In this order no instant loses an
// interrupt; the handler sets both flags before it returns. One that comes
// before the test has set the end flag, and the test sees it: the phase
// ends, and no one reads the cycle flag that the clearing may have wiped.
// One after the test sets the cycle flag again behind the clearing, so the
// coming cycle ends as soon as it serves, as after an interrupt during the
// pause.
bool begin_cycle() {
  gs_quit.store(0);
  return gs_exit.load() == 0;
}

void take_port_argument(int argc, char** argv) {
  if (argc != 2) return;
  say("using port %s\n", argv[1]);
  // Not validated on purpose: a text that is no number gives port 0.
  gs_port_coms = atoi(argv[1]);  // NOLINT(cert-err34-c)
}

// The listening set-up, from the new socket to "...OK", with SIGINT held
// back: an interrupt in there would close the socket under the set-up's
// feet (a bind or listen on a closed descriptor) or print its lines inside
// "....OK". It acts as soon as the set-up is done, as one that comes while
// the server waits for a client. SIGIO is held with it, as everywhere the
// main flow holds SIGINT, so that a receiver run never finds SIGINT held
// by anything but the termination handler.
void set_up_listening() {
  const signal_hold hold{SIGIO, SIGINT};
  init_server();
  firsttime = 0;
  say_line("...OK");
}

}  // namespace

// A finished client may go on sending. With signal-driven input switched
// off and the descriptor closed, it can neither run the receiver during the
// pause nor break the next accept, and no descriptor is left behind.
void release_connection() {
  const signal_hold hold{SIGIO};
  const int fd = accepted_skt.exchange(-1);
  if (fd < 0) return;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_ASYNC);
  close(fd);
}

void gs_killapp(int /*signal_number*/) {
  const int saved_errno = errno;
  signal_safe_line("\nTerminating\n");
  gs_quit.store(1);
  gs_exit.store(1);
  close_listening_socket();
  wake_cycle_wait();
  errno = saved_errno;
}

void init_server() {
  gs_coms_skt.store(tcpsock());
  const int reuse = 1;
  if (setsockopt(gs_coms_skt.load(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) {
    say_line("Error Reusing Socket");
  }
  sockbind(gs_coms_skt.load(), gs_port_coms);
  socklisten(gs_coms_skt.load());
  // The point after the line end starts the next line, which thus reads
  // "....OK".
  say("Listening on port %d\n.", gs_port_coms);
  sock_set_blocking(gs_coms_skt.load());
}

int run_server() {
  static struct sockaddr_in addr;
  accepted_skt.store(connaccept(gs_coms_skt.load(), &addr));
  sock_set_nonblocking(accepted_skt.load());
  if (!install_receiver()) {
    say_line("Error in sigaction()");
    // The next cycle binds the port afresh.
    close_listening_socket();
    return 1;
  }
  {
    // SIGIO stays held until the announcement is out, so that no frame
    // line lands before it. Bytes that arrived before the arming raised no
    // SIGIO at all; without the run below a client that sent at once and
    // then waited would never be read.
    const signal_hold hold{SIGIO};
    arm_signal_driven_input(accepted_skt.load());
    if (accepted_skt.load() > 0) announce_peer(addr);
    say_line(".");
    receive_pending();
  }
  wait_for_cycle_end();
  return gs_quit.load();
}

int run_link_server(int argc, char** argv) {
  take_port_argument(argc, argv);
  say_line("Setting signal handler...");
  // signal() keeps the handler installed and restarts interrupted calls.
  // Its result is not looked at: the handler is the one wanted either way.
  (void)signal(SIGINT, gs_killapp);
  say_line("...OK");
  // Without it the wait for a cycle's end only yields the processor; the
  // link works all the same.
  (void)open_cycle_wakeup();
  while (begin_cycle()) {
    if (firsttime == 0) {
      say_line("Waiting 2 Seconds to make sure socket data is cleaned from the network.");
      sleep(2);
    }
    say_line("Initializing listening connection...");
    set_up_listening();
    say_line("Accepting connections...");
    run_server();
    release_connection();
  }
  return 0;
}
