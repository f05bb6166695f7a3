// Internal to knet: the ARQ engine of one session. Not part of the public
// interface: owners include knet/knet.h only.
//
// The module (knet.cpp) finds the session and holds a reference on it for the
// whole call; the engine only works inside that one session and its module
// state (receive budget, statistics, callbacks). Threads, as in knet.h:
// knet_input_segment and knet_input_finish run on the receive thread; write,
// read, peeksize, update and flush on the owner thread. Each function takes
// the session's own locks itself (never both at once) and is called with no
// lock held.
#ifndef VANTOR_KNET_KNET_ENGINE_H
#define VANTOR_KNET_KNET_ENGINE_H

#include <stdint.h>

#include "knet/knet_internal.h"
#include "knet/knet_segment.h"

inline knet_session *knet_ses_of(hsession *h) { return reinterpret_cast<knet_session *>(h); }

// A new session with the initial values of the engine and one reference
// (the table's), idle since now; NULL when allocation fails.
knet_session *knet_session_new(knet_ctx *ctx, uint64_t sid, uint32_t now);
// The session's destroy function: frees its lists and returns their unread
// bytes to the receive budget. Called by the last hsession_release.
void knet_session_free(hsession *h);

// Queues len bytes (Requires: len >= 0, data non-null when len > 0).
// Returns len, or KNET_ERR_NOMEM with the segments made so far queued.
int knet_session_write(knet_session *s, const char *data, int len);
// knet_read for a session that exists.
int knet_session_read(knet_session *s, char *buf, int len);
// Size of the next complete message, -1 if none.
int knet_session_peeksize(knet_session *s);

// What input carries from one segment of a session to the next of the same
// datagram.
struct knet_input_state {
  knet_session *s = nullptr;
  bool first = true;  // no segment of s processed yet in this datagram
  uint32_t prev_una = 0;
  bool ack_seen = false;
  uint32_t maxack = 0;
};

// Applies one well-formed segment (header checked by the caller, payload of
// h.len bytes) to in->s. Acknowledged send segments are moved to garbage for
// the caller to free outside the locks. May raise KNET_NOTIFY_CLOSE (FIN).
void knet_input_segment(knet_input_state *in, const knet_seg_hdr &h, const char *payload, list_head *garbage);
// End of a datagram's segments for one session: fast-ack counting and
// congestion window growth.
void knet_input_finish(knet_input_state *in);

// Idle check, clock bookkeeping and, when due, flush. May raise
// KNET_NOTIFY_CLOSE (idle timeout).
void knet_session_update(knet_session *s, uint32_t now);

// Frees a list of segments.
void knet_free_seg_list(list_head *h);

#endif  // VANTOR_KNET_KNET_ENGINE_H
