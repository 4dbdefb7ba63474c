#include "link_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "handler_output.h"
#include "link_state.h"
#include "main_output.h"
#include "netapi.h"
#include "receiver.h"
#include "signal_hold.h"

namespace {

int gs_port_coms = 10001;
int firsttime = 1;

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

// Clears the cycle flag first, then tests the end flag: an interrupt before
// the test ends the phase, one after it sets the cycle flag again, so the
// coming cycle ends as soon as it serves. None is lost.
bool begin_cycle() {
  gs_quit.store(0);
  return gs_exit.load() == 0;
}

void take_port_argument(int argc, char** argv) {
  if (argc != 2) return;
  say("using port %s\n", argv[1]);
  gs_port_coms = atoi(argv[1]);  // NOLINT(cert-err34-c)
}

// An interrupt inside the set-up would close the socket under it or print
// inside "....OK"; held, it acts once the set-up is done.
void set_up_listening() {
  const handlers_hold hold;
  init_server();
  firsttime = 0;
  say_line("...OK");
}

}  // namespace

// A finished client may go on sending: its SIGIO would run the receiver in
// the pause and break the next accept.
void release_connection() {
  const sigio_hold hold;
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
  say("Listening on port %d\n.", gs_port_coms);
  sock_set_blocking(gs_coms_skt.load());
}

int run_server() {
  static struct sockaddr_in addr;
  accepted_skt.store(connaccept(gs_coms_skt.load(), &addr));
  sock_set_nonblocking(accepted_skt.load());
  if (!install_receiver()) {
    say_line("Error in sigaction()");
    close_listening_socket();
    return 1;
  }
  {
    // No frame line may come before the announcement. Bytes that came
    // before the arming raised no SIGIO: the run below reads them.
    const sigio_hold hold;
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
  hold_handlers_while_printing();
  // signal(): the handler stays installed and interrupted calls restart.
  (void)signal(SIGINT, gs_killapp);
  unblock_signal(SIGINT);
  say_line("...OK");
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
