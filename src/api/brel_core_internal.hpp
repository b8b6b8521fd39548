// Process-wide state of the link core, declared for the tests.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/queue.h>

#include "api/brel_core.hpp"
#include "api/link.hpp"

extern int initialized;  // -1 not started, 1 started
extern int sys_socket;
extern sockaddr_in remote_addr;  // the one peer endpoint
extern pthread_t listen_th;

// One queued message; owns its copy of the bytes.
struct app_buffer_entry {
  brel_payload bf;
  TAILQ_ENTRY(app_buffer_entry) entries;
};
TAILQ_HEAD(tailhead, app_buffer_entry);

extern tailhead app_buffer_head;
extern pthread_mutex_t lock;
extern pthread_cond_t buffer_empty_cond;

// Payload capacity of the reception thread's buffer: the largest message.
constexpr int payload_size = BREL_MAX_MESSAGE;
