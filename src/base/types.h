// Shared scalar types and constants of the runtime kit: descriptors, thread
// handles and the "wait without limit" timeout. Header only; no state.
#pragma once

#include <pthread.h>
#include <cstdint>

typedef pthread_t threadid_t;
typedef int32_t socket_t;

#ifndef INFINITE
#define INFINITE 4294967295UL
#endif

#ifndef INVALID_SOCKET
#define INVALID_SOCKET (-1)
#endif
