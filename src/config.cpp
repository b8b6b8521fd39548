// The build's values of the engine's configuration (see config.hpp).
#include "config.hpp"

#ifndef BREL_VERSION
#define BREL_VERSION 2
#endif
#ifndef BREL_DEBUG
#define BREL_DEBUG 1
#endif
#ifndef BREL_TIMEOUT
#define BREL_TIMEOUT 5
#endif
#ifndef BREL_SLEEP_UNIT_US
#define BREL_SLEEP_UNIT_US 1000000
#endif

int8_t version = BREL_VERSION;
int8_t debug = BREL_DEBUG;
int32_t timeout = BREL_TIMEOUT;
int32_t sleep_unit_us = BREL_SLEEP_UNIT_US;
