#pragma once

// Returns 0 when an interrupt ended the phase; a failing socket operation
// ends the process itself.
int run_link_server(int argc, char** argv);

// Builds the cycle's listening socket in the app's link state.
void init_server();
// Returns 1 if the SIGIO handler could not be installed, otherwise the
// flag that ended the cycle.
int run_server();
// SIGINT handler: prints "\nTerminating", ends the cycle and the phase,
// closes the listening socket.
void gs_killapp(int signal_number);
// accepted_skt is -1 afterwards. Failures are not reported.
void release_connection();
