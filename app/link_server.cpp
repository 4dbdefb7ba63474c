#include "link_server.h"
// Placeholder until the link server lands.
int run_link_server(int, char**) { return 0; }
