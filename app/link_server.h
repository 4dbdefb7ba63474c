// Link server: after the menu, serves one TCP client per connection cycle,
// printing its frames, until an interrupt ends the phase.
#pragma once

// The phase after key 'v'. Returns 0 when an interrupt ended it; a failing
// socket operation ends the process itself.
int run_link_server(int argc, char** argv);

// Builds the cycle's listening socket in the app's link state.
void init_server();
// Accepts one client, arms it for signal-driven input and waits until the
// cycle ends. Returns 1 if the SIGIO handler could not be installed,
// otherwise the value of the flag that ended the wait.
int run_server();
// SIGINT handler: prints "\nTerminating", ends the cycle and the phase,
// closes the listening socket.
void gs_killapp(int signal_number);
// Switches the cycle's connection out of signal-driven input and closes
// it; accepted_skt is -1 afterwards. Failures are not reported.
void release_connection();
