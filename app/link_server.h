// Link server: after the menu, serves one TCP client per connection cycle,
// printing its frames, until an interrupt ends the phase.
#pragma once

// The phase after key 'v': port argument, SIGINT handler, connection
// cycles. Returns the program's exit status (0) when an interrupt ended it;
// a failing socket operation ends the process itself.
int run_link_server(int argc, char** argv);

// Builds the cycle's listening socket in the app's link state.
void init_server();
// Accepts one client, arms it for signal-driven input and waits until the
// cycle ends. Returns 1 if the SIGIO handler could not be installed,
// otherwise the value of the flag that ended the wait.
int run_server();
// SIGINT handler: prints "\nTerminating", ends the cycle and the phase,
// closes the listening socket. A receiver run that SIGIO starts on top of
// it reads nothing.
void gs_killapp(int signal_number);
// Ends the cycle's client connection: signal-driven input switched off and
// the descriptor closed, with SIGIO held meanwhile. Afterwards accepted_skt
// is -1; with no connection (-1) it does nothing. Failures are not reported.
void release_connection();
