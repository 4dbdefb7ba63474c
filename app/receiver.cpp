#include "receiver.h"
// Placeholder until the receiver lands.
void receive_pending() {}
