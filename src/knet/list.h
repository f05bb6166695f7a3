// Internal to knet: intrusive lists. Not part of the public interface.
//
// list_head is a circular doubly linked list used for the four segment lists
// of a session; hlist is a singly linked bucket list whose nodes keep a
// pointer to the previous link, so a session leaves its bucket in constant
// time. Nodes are embedded as the first member of their record, so a node
// pointer converts to its record with a plain cast. Callers provide locking.
#ifndef VANTOR_KNET_LIST_H
#define VANTOR_KNET_LIST_H

#include <stddef.h>

struct list_head {
  list_head *next;
  list_head *prev;
};

static inline void list_init(list_head *h) { h->next = h->prev = h; }
static inline bool list_empty(const list_head *h) { return h->next == h; }

static inline void list_insert_between(list_head *n, list_head *prev, list_head *next) {
  n->prev = prev;
  n->next = next;
  prev->next = n;
  next->prev = n;
}
// Inserts n right after pos (pos may be the head: n becomes the first node).
static inline void list_add_after(list_head *n, list_head *pos) {
  list_insert_between(n, pos, pos->next);
}
static inline void list_add_tail(list_head *n, list_head *h) { list_insert_between(n, h->prev, h); }
static inline void list_del(list_head *n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  n->next = n->prev = n;
}
// Moves every node of from to the tail of to; from is left empty.
static inline void list_splice_tail(list_head *from, list_head *to) {
  if (list_empty(from)) return;
  list_head *first = from->next, *last = from->prev;
  first->prev = to->prev;
  to->prev->next = first;
  last->next = to;
  to->prev = last;
  list_init(from);
}

struct hlist_node {
  hlist_node *next;
  hlist_node **pprev;
};
struct hlist_head {
  hlist_node *first;
};

static inline void hlist_add_head(hlist_node *n, hlist_head *h) {
  n->next = h->first;
  if (h->first) h->first->pprev = &n->next;
  h->first = n;
  n->pprev = &h->first;
}
static inline void hlist_del(hlist_node *n) {
  *n->pprev = n->next;
  if (n->next) n->next->pprev = n->pprev;
  n->next = nullptr;
  n->pprev = nullptr;
}

#endif  // VANTOR_KNET_LIST_H
