// Build-time configuration of the engine: plain globals whose first values
// the build sets (BREL_VERSION, BREL_DEBUG, BREL_TIMEOUT, BREL_TIME_UNIT).
// Tests set them directly, also while a core runs (a handshake test changes
// the level of a running server); a value changed then takes effect at the
// next use.
#pragma once

#include <cstdint>

extern int8_t version;
extern int8_t debug;
extern int32_t timeout;
// Length of one unit of the pauses, in microseconds: 1000000 (seconds, as
// shipped) or 1000 (BREL_TIME_UNIT=ms). The receive time-out is always in ms.
extern int32_t sleep_unit_us;
