#include "netapi.h"
