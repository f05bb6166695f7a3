/*
 * knet: reliable, ordered byte streams ("sessions") over unreliable UDP.
 *
 * The one public header of the transport. The module never touches a socket:
 * it hands finished datagrams to the owner's raw_send callback and receives
 * datagrams through knet_recv_raw. A session is named by a 64-bit id that
 * travels in every segment, so the sessions of many peers share one socket.
 *
 * Threads. Exactly two threads enter the module in a process:
 *   - the UDP receive thread calls knet_recv_raw, and nothing else;
 *   - the owner's task thread calls every other function.
 * knet_setup (and knet_set_clock) must run before the receive thread starts
 * feeding datagrams; knet_exit after it has stopped.
 *
 * Callbacks, and the thread each runs on:
 *   raw_send  owner thread (from knet_update_clock / knet_update_all, which
 *             flush, and from knet_destroy, which sends the FIN). It may be
 *             called while the session's send lock is held, so it must only
 *             hand the bytes to the socket and never call a knet function.
 *             Called only with len > 0. Its result is ignored.
 *   raw_send_batch (optional, knet_set_raw_send_batch) owner thread, from
 *             the update: every datagram one flush of one session produces,
 *             in order, in one call (several calls when a flush fills the
 *             staging area of KNET_BATCH_MAX datagrams). When it is set,
 *             flush never calls raw_send; knet_destroy's FIN still goes
 *             through raw_send. The same rules as raw_send: it may run with
 *             the session's send lock held, must never call a knet function,
 *             and the array and the bytes it points at are valid only during
 *             the call. count >= 1, every len > 0. Its result is ignored.
 *   notify    KNET_NOTIFY_NEW and the CLOSE raised by a received FIN or by
 *             an eviction at the session cap run on the receive thread
 *             (inside knet_recv_raw); the CLOSE raised by the idle timeout
 *             runs on the owner thread (inside the update).
 *             No module lock is held, but the callback must not block: post
 *             a task to the owner thread and act there.
 *   log       either thread, with no module lock held. Only called when
 *             debug is non-zero; without a log callback lines go to stderr.
 *
 * Results: 0 or a length on success, negative KNET_ERR_* codes on failure;
 * nothing throws and no function calls back on a failed call.
 */
#ifndef VANTOR_KNET_KNET_H
#define VANTOR_KNET_KNET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes. */
#define KNET_OK 0
#define KNET_ERR_FAIL (-1)    /* unknown sid, bad argument, short datagram, session not creatable */
#define KNET_ERR_LENGTH (-2)  /* a segment's length field runs past the datagram */
#define KNET_ERR_COMMAND (-3) /* knet_recv_raw: unknown command */
#define KNET_ERR_NOMEM (-3)   /* knet_write: a segment could not be allocated */

/* Notification codes passed to notify. */
enum _KNET_NOTIFY_CODE {
  KNET_NOTIFY_NEW = 1,   /* a datagram created a session for a new sid */
  KNET_NOTIFY_CLOSE = 2, /* a FIN arrived, the session timed out, or it was
                            evicted at the session cap (already gone then) */
  KNET_NOTIFY_ERROR = 3  /* for owners; the module never raises it */
};

/* Log levels handed to the log callback. */
#define KNET_LOG_DETAIL 1
#define KNET_LOG_ERROR 2

/* Sessions in the table past which a datagram for an unknown sid does not
 * simply create one: a flood of spoofed ids must not allocate without bound,
 * nor keep new peers out for as long as it refreshes its sessions. At the
 * cap the new sid evicts the oldest-created session among those made by
 * input that the owner has not bound (knet_bind): the evicted session leaves
 * the table without a FIN and the owner gets KNET_NOTIFY_CLOSE for it. When
 * every session is bound the datagram is dropped. Both cases are logged at
 * most once per 5 s. Sessions opened by the owner with knet_create are bound
 * from the start and not limited. */
#define KNET_SESSION_MAX 8192

typedef int (*knet_raw_send_fn)(uint64_t sid, const char *data, int len);
/* One datagram of a batch. */
struct knet_iov {
  const char *data;
  int len;
};
typedef int (*knet_raw_send_batch_fn)(uint64_t sid, const struct knet_iov *dgrams, int count);
typedef void (*knet_notify_fn)(uint64_t sid, int code, const char *ext_data, int data_len);
typedef void (*knet_log_fn)(int level, const char *text);

/* Process-wide environment, set by knet_setup. */
typedef struct KNETENV {
  knet_raw_send_fn raw_send;
  knet_notify_fn notify;   /* ext_data is NULL and data_len 0 for every event the module raises */
  knet_log_fn log;
  int debug;               /* 0: the module writes no log line at all */
} KNETENV;

/* Stores the callbacks and empties the session table. Returns 0.
 * Requires: called once before any other function, before the receive
 * thread starts. */
int knet_setup(knet_raw_send_fn raw_send, knet_notify_fn notify, knet_log_fn log, int debug);

/* Datagrams handed to raw_send_batch in one call at most; each is at most
 * 1400 bytes. */
#define KNET_BATCH_MAX 64

/* Makes flush hand its datagrams to fn, one call per flush of a session
 * (see raw_send_batch above); NULL goes back to one raw_send per datagram.
 * knet_setup leaves it as it is.
 * Requires: owner thread (flushes run there). */
void knet_set_raw_send_batch(knet_raw_send_batch_fn fn);

/* Frees every session (no FIN, no notification). */
void knet_exit(void);

/* Opens a session; returns sid, or 0 on allocation failure, a duplicate sid
 * or sid 0 (never a valid id). */
uint64_t knet_create(uint64_t sid);

/* The owner has taken this session into use (e.g. it read a valid request
 * from it); it is never evicted to make room for a new sid. Returns 0, or
 * KNET_ERR_FAIL for an unknown sid. Binding twice is harmless. */
int knet_bind(uint64_t sid);

/* Sends the session's FIN, removes it from the table and frees it.
 * An unknown sid is logged and ignored. */
void knet_destroy(uint64_t sid);

/* Queues len bytes for sending; returns len, KNET_ERR_FAIL (unknown sid,
 * negative len) or KNET_ERR_NOMEM (segments queued before the failure stay). */
int knet_write(uint64_t sid, const char *data, int len);

/* Moves the next received message into buf; returns its size, 0 when none
 * is queued or it does not fit in len bytes (it stays queued), KNET_ERR_FAIL
 * for an unknown sid. A negative len peeks: |len| is the buffer size and
 * the message stays queued. */
int knet_read(uint64_t sid, char *buf, int len);

/* Size of the next received message, -1 if none is complete or the sid is
 * unknown. */
int knet_peeksize(uint64_t sid);

/* Segments of the session not yet acknowledged: queued for a first send
 * plus in flight. -1 for an unknown sid. Owners use it to feed a long body
 * into a session only as fast as it drains. */
int knet_waitsnd(uint64_t sid);

/* The same backlog in payload bytes: written and not yet acknowledged,
 * whether queued or in flight. -1 for an unknown sid. */
int64_t knet_waitsnd_bytes(uint64_t sid);

/* Processes one received datagram (receive thread). A PUSH with more than
 * 1372 payload bytes is ignored; so is data for a closed session, and data
 * past the module's budget of unread bytes (not acknowledged, so a sender
 * resends it). Returns 0, or
 * KNET_ERR_FAIL (null/short datagram, session not creatable or gone),
 * KNET_ERR_LENGTH or KNET_ERR_COMMAND; segments before a bad one have
 * already taken effect. */
int knet_recv_raw(const char *data, int size);

/* Reads the transport clock and runs knet_update_all with it. */
void knet_update_clock(void);

/* Idle check, retransmission timers and flush of every session, in table
 * order. now is the transport clock in ms (wraps at 2^32). */
void knet_update_all(uint32_t now);

/* JSON object of the process-wide counters followed by one line per session.
 * The text stays valid until the next call. */
const char *knet_stat_info(void);

/* Segments sent again since the process started, on an expired timer or as a fast
 * resend, over every session. Any thread. */
uint64_t knet_retransmissions(void);

/* Protocol version text, "0.1". */
const char *knet_version(void);

/* The transport clock: milliseconds since the Unix epoch, truncated to 32 bits. */
uint32_t knet_clock(void);

/* Test seam: replaces the transport clock for the whole process with
 * clock(arg); NULL restores the wall clock. Tests and the link simulator use
 * it to drive virtual time; the product never calls it.
 * Requires: no other thread is inside the module. */
void knet_set_clock(uint32_t (*clock)(void *arg), void *arg);

#ifdef __cplusplus
}
#endif

#endif /* VANTOR_KNET_KNET_H */
