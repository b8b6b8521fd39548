// The build's values of the engine's configuration: the one source compiled
// once per configuration (the BREL_* definitions come from its row in
// cmake/configurations.cmake); the rest of the engine is compiled once per
// tree and reads these globals when it runs. Nothing here runs: the values
// are constant-initialised.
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
#ifndef BREL_LOSS_RATE
#define BREL_LOSS_RATE 20
#endif
#ifndef BREL_DELAY_QUEUE
#define BREL_DELAY_QUEUE 16384
#endif
#ifndef BREL_WINDOW
#define BREL_WINDOW 8
#endif
#ifndef BREL_SEQ_SPACE
#define BREL_SEQ_SPACE 4294967296ULL
#endif
#ifndef BREL_RTO_MIN
#define BREL_RTO_MIN 1000
#endif
#ifndef BREL_RTO_MAX
#define BREL_RTO_MAX 20000
#endif
#ifndef BREL_GAP_RESEND
#define BREL_GAP_RESEND 2
#endif

int8_t version = BREL_VERSION;
int8_t debug = BREL_DEBUG;
int32_t timeout = BREL_TIMEOUT;
int32_t sleep_unit_us = BREL_SLEEP_UNIT_US;

unsigned short loss_rate = BREL_LOSS_RATE;
unsigned int link_delay_queue = BREL_DELAY_QUEUE;

int32_t window_size = BREL_WINDOW;
uint64_t seq_space = BREL_SEQ_SPACE;
int32_t rto_min_us = BREL_RTO_MIN;
int32_t rto_max_us = BREL_RTO_MAX;
int32_t gap_resend = BREL_GAP_RESEND;
