/*
 * vantor client SDK: download files (or byte ranges of them) from the vantor
 * peer-to-peer network.
 *
 * Plain functions with C linkage that never throw. A host calls vantor_init
 * once, creates a task per URL with vantor_create_task, starts it with
 * vantor_get_data (whose callbacks deliver the bytes), polls
 * vantor_get_task_stat until the task is done or failed, stops the task with
 * vantor_stop_task and ends with vantor_release.
 *
 * URLs and tasks. A URL names its task through its keyid: the path from the
 * first "/" after "scheme://" up to the first "?" ("http://cdn.example/v/a.mp4?t=1"
 * and "vantor://p2p/v/a.mp4" are both the task "/v/a.mp4"). A text without
 * "://", or without a "/" after the host, creates no task. The other task
 * functions look such a text up as a keyid itself, so "/v/a.mp4" reaches the
 * task created from "http://cdn.example/v/a.mp4". There is one task per keyid
 * and process.
 *
 * Return values. Every function returns 0 or -1 (-1 only where its comment
 * says so). A 0 means the call was taken, not that it did anything: before
 * vantor_init and after vantor_release the task functions do nothing and
 * return 0, and a task call for a keyid without a task is dropped silently.
 * What happened to a task shows in its callbacks and its texts.
 *
 * Threads. Any function may be called from any host thread. The task calls
 * are posted to the SDK's one scheduler thread, which runs every task, the
 * transport and the tracker and punch sessions; the text functions and
 * vantor_stop_task wait for it (see each). All callbacks of a task_info
 * (recv_cb, filesize_cb, error_cb) run on that scheduler thread, never two at
 * once, concurrently with the host's own threads: a host guards what it
 * shares with them, and must not block in them, since every download and the
 * transport wait meanwhile. The values callbacks return are ignored. From a
 * callback a host may call vantor_stop_task (it marks the task stopped at
 * once, see below), the text functions (answered at once) and the task calls;
 * vantor_release is refused there with -1. The log function (log_func) runs
 * on whichever thread logs, host threads included, possibly several at once.
 *
 * Lifetimes. `url` and every other text argument, and the task_info, are
 * copied before the call returns. `caller` and the callback functions must
 * stay valid until vantor_stop_task for the task (or vantor_release) has
 * returned: that is when the SDK is certain to call none of them again.
 *
 * Completion. There is no completion callback. A task is done when its
 * status (the "status" field of vantor_get_task_stat's text) is
 * VANTOR_TASK_STATUS_DONE, which it becomes only after the recv_cb for its
 * last wanted byte has returned; it failed when the status is
 * VANTOR_TASK_STATUS_FAILED, which it becomes just before its error_cb is
 * called (a host thread polling the text sees it once that error_cb has
 * returned). Both are final: no callback of the task follows either (unless the
 * host starts it again with vantor_get_data). A host that counts the bytes
 * its recv_cb got may decide "done" itself: each wanted byte is delivered
 * exactly once.
 */
#ifndef VANTOR_SDK_H_
#define VANTOR_SDK_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VANTOR_SDK_VERSION "1.0.3.22"

/* The "status" field of both texts (vantor_get_task_stat,
 * vantor_get_debug_info). */
#define VANTOR_TASK_STATUS_INITIALIZED 0 /* never seen in a text: a task is preparing from its creation */
#define VANTOR_TASK_STATUS_PREPARING 1   /* created, its peer query sent; vantor_get_data not run yet */
#define VANTOR_TASK_STATUS_RUNNING 2     /* downloading */
#define VANTOR_TASK_STATUS_DONE 3        /* every wanted byte went through recv_cb; final */
#define VANTOR_TASK_STATUS_STOPPED 4     /* vantor_stop_task ran; the deletion follows at once */
#define VANTOR_TASK_STATUS_FAILED 5      /* error_cb got one of the codes below; final */

/* The codes of error_cb (each with the text in quotes). A task fails once:
 * error_cb is called at most once per vantor_get_data. */
#define VANTOR_ERR_QUERY_PEER_FAILED (-1)  /* "query peer failed": no tracker answer 10 s into the run */
#define VANTOR_ERR_NO_PEER_FOUND (-2)      /* "no peer found": the tracker lists no node for the keyid */
#define VANTOR_ERR_NO_PEER_CONNECTED (-3)  /* "no peer connected": none of the listed nodes answered */
#define VANTOR_ERR_ALL_PEER_INVALID (-4)   /* "all peer invalid": every connected node failed or went silent */
/* "invalid task info": end before start, or a known filesize (task_info)
 * smaller than the range or with start at or past it. Raised by
 * vantor_get_data's own run, with the callbacks of the refused task_info. */
#define VANTOR_ERR_INVALID_TASK_INFO (-5)
/* "file size mismatch": a second node reported another size than the first;
 * no file is mixed from two copies. */
#define VANTOR_ERR_FILESIZE_MISMATCH (-6)
/* "range starts past the end of the file": every node refused the range;
 * the size learnt from a one-byte probe at offset 0 went to filesize_cb
 * just before. */
#define VANTOR_ERR_START_PAST_END (-7)

/* One delivered block: data_len bytes at file offset `offset`, always inside
 * the wanted range (and the file), each wanted byte exactly once, blocks in
 * any order (several nodes deliver at once). check_code is always 0. The
 * pointer is valid only during the call. */
typedef int32_t (*vantor_recv_cb)(void* caller, uint64_t offset, const char* data, uint64_t data_len,
                                  uint32_t check_code);
/* The file size, when the first node reports it (not called when the host
 * gave the size in task_info). */
typedef int32_t (*vantor_filesize_cb)(void* caller, uint64_t filesize);
/* The task failed: one of the VANTOR_ERR_ codes and its text (valid only
 * during the call). */
typedef int32_t (*vantor_error_cb)(void* caller, int errcode, const char* errmsg);

/* The request passed to vantor_get_data; copied at once. Any callback may
 * be NULL. */
typedef struct task_info {
  uint64_t filesize; /* the file's size if known (checked against the range), else 0 */
  uint64_t start;    /* first wanted byte */
  uint64_t end;      /* last wanted byte, inclusive (cut to the file's end); all ones: to the end */
  int64_t timeout;   /* accepted and not used: the host keeps its own time limit */
  void* caller;      /* handed back as the first argument of every callback; not touched by the SDK */
  vantor_recv_cb recv_cb;
  vantor_filesize_cb filesize_cb;
  vantor_error_cb error_cb;
} task_info;

typedef enum vantor_task_mode {
  TASK_MODE_P2P = 1,
  TASK_MODE_P2SP = 2, /* accepted; every task downloads from peers only */
} vantor_task_mode;

/* Option codes of vantor_set_opt, the same enumeration as the server's
 * options. The SDK acts on these, the others are accepted and ignored:
 *   LOG_LEVEL  0 debug, 1 info, 2 warn, 3 error: the lowest level logged
 *              (default 0); at once.
 *   LOG_PATH   directory of the log file, created; before vantor_init, which
 *              opens the file there (default "./log", used only if it exists).
 *   GUID       this host's identity at the tracker; before vantor_init (the
 *              state file's is used when none was set).
 *   PLATFORM   the platform number told to the tracker; vantor_init replaces
 *              it with the state file's when ./user.ini exists.
 *   NIC        the interface whose address is this host's local address;
 *              before vantor_init.
 *   NATTYPE    this host's NAT type, 0 open .. 4 symmetric, 5 unknown
 *              (anything else is 5); the STUN detection that vantor_init
 *              starts replaces it when it gets an answer. */
typedef enum {
  VANTOR_OPT_CONF = 0,
  VANTOR_OPT_LOG_LEVEL = 1,
  VANTOR_OPT_LOG_PATH = 2,
  VANTOR_OPT_PLATFORM = 3,
  VANTOR_OPT_GUID = 4,
  VANTOR_OPT_NIC = 5,
  VANTOR_OPT_NATTYPE = 6,
  VANTOR_OPT_HOTPUSH_CACHE_PATH = 7,
  VANTOR_OPT_HOTPUSH_MAX_CACHE_SIZE_MB = 8,
  VANTOR_OPT_HOTPUSH_FREE_CACHE_SIZE_MB = 9,
  VANTOR_OPT_HOTPUSH_MODE = 10,
  VANTOR_OPT_MAX_UPSPEED_MB = 11,
  VANTOR_OPT_UPNP_PORT = 12,
} VANTOR_OPT;

/* Receives every log line the SDK writes at or above LOG_LEVEL: the level
 * (0 debug .. 3 error) and the text, without a newline, valid only during the
 * call. Called on whichever thread logs, several at once possibly. */
typedef void (*log_func)(int level, const char* text);

/* Starts the SDK: reads the state file ./user.ini of the working directory
 * (this host's identity, uid, token and NAT type; rewritten there, relative
 * to the working directory of that moment, whenever they change), opens the
 * log file and starts the SDK's threads (TCP layer, UDP service on a port of
 * its own, resolver, STUN detection, scheduler with the tracker and punch
 * sessions). Does not wait for the network: the tracker login and the NAT
 * detection go on behind it. Returns 0, also when a part failed to start
 * (only logged). Once per process: starting it again, after vantor_release
 * or not, is not supported. */
int vantor_init(void);
/* Stops the SDK: ends every SDK thread and deletes the remaining tasks
 * without calling back. Blocks until those threads have ended, which
 * includes a callback running at that moment. Returns 0, also before
 * vantor_init; -1, doing nothing, from a callback (the scheduler thread
 * cannot wait for itself). */
int vantor_release(void);
/* Lines go to fp instead of the log file and standard output (where they go
 * without it, once vantor_init opened the file); NULL goes back to those.
 * Any time; returns 0. */
int vantor_set_log_func(log_func fp);
/* One of the options above; -1 for a NULL value, else 0 (ignored codes too). */
int vantor_set_opt(VANTOR_OPT opt, const char* value);

/* Creates url's task, which sends its peer query to the tracker at once;
 * mode is ignored. Posted: the task exists once the scheduler thread has run
 * the call, and a vantor_get_data posted after it (from the same thread)
 * finds it. Returns -1 for a NULL url or a URL without a keyid (no "://" or
 * no path), else 0, also when nothing is created: before vantor_init, or for
 * a keyid that has a task already (which keeps the URL it was created with). */
int vantor_create_task(const char* url, vantor_task_mode mode);
/* Runs url's task with a copy of *info: the status becomes RUNNING and the
 * callbacks start. Posted; a keyid without a task (not created) ignores it
 * and nothing is ever called back.
 * A second call for the same task replaces the range, caller and all three
 * callbacks once the scheduler thread runs it (no callback of the old
 * task_info follows), and a DONE or FAILED task runs again; bytes the task
 * delivered before are never delivered again. An invalid task_info fails the
 * task through its own error_cb with VANTOR_ERR_INVALID_TASK_INFO (silently
 * when the task was already DONE or FAILED). Returns -1 for a NULL url or
 * info or a URL without a keyid, else 0. */
int vantor_get_data(const char* url, const task_info* info);
/* Stops url's task and deletes it: its texts become empty. From a host
 * thread it blocks until the scheduler thread has run everything posted
 * before it (a callback running at that moment included, so it lasts as long
 * as the host's own callbacks do), or the SDK is released; once it has
 * returned, no callback of the task runs. From a callback it marks the task
 * STOPPED at once and returns without waiting: the callback that called it
 * is the task's last, and the deletion follows once it has returned.
 * Returns -1 for a NULL url, else 0, also when there is no such task. */
int vantor_stop_task(const char* url);

/* The task's texts, cut to buflen - 1 bytes and zero-terminated (buflen <= 0
 * leaves the buffer untouched). From a host thread each waits for the
 * scheduler thread's answer, at most 2 s; from a callback it answers at
 * once. The text is empty when there is no task (also before vantor_init,
 * after vantor_release and after vantor_stop_task) and when the scheduler
 * thread did not answer within the 2 s (a callback blocking it). Returns -1
 * for a NULL url or buffer, else 0.
 *
 * vantor_get_task_stat, the text a host polls (one line, here wrapped):
 *   {"<url>":{"sdk_version":"1.0.3.22","filesize":F,"start":S,"end":E,"status":N,
 *    "peer_info":[{"uid":U, "nat":T, "ip":"A", "port":P, "connected":C, "received_bytes":B }, ...]}}
 *   <url>     the URL the task was created with, as given (not escaped)
 *   filesize  the file's size; 0 until a node (or the task_info) told it
 *   start, end  the range of the last vantor_get_data as given (an end of all
 *             ones stays all ones unless the task_info had the size); 0 and 0
 *             before vantor_get_data
 *   status    a VANTOR_TASK_STATUS_ value: DONE (3) and FAILED (5) are the
 *             two ends; the error code itself is only in error_cb
 *   peer_info one entry per node the task took from the tracker's list: its
 *             uid, NAT type, address as the tracker listed it, connected 1
 *             once it answered the greeting, and the body bytes received
 *             from it (a byte two nodes both sent counts for both)
 *
 * vantor_get_debug_info, for people and logs:
 *   {"filesize":F,"start":S,"end":E,"status":N,"peer_count":P,"connected_count":C,
 *    "peer_info":[{"uid":U, "ip":"A:P", "received_bytes":B }, ...],"knet_info":K}
 *   the first four as above; peer_count the nodes taken from the tracker's
 *   list, connected_count those that answered, peer_info the connected ones
 *   with the address they answered from; K the transport's counters
 *   ({"xmit_dead_cnt":..,"session_cnt":..,"total_pkt":..,"lost_pkt":..})
 *   followed, while sessions are open, by one plain-text line per session, so
 *   this text is not strict JSON. */
int vantor_get_debug_info(const char* url, char* debug_info, int buflen);
int vantor_get_task_stat(const char* url, char* stat_info, int buflen);

/* VANTOR_SDK_VERSION into buf like strncpy: at most buflen bytes, the rest
 * zero-filled, so a buflen of 8 or less gives a cut text without a zero
 * byte. -1 for a NULL buffer or buflen < 1, else 0. Any time. */
int vantor_get_version(char* buf, int buflen);

#ifdef __cplusplus
}
#endif

#endif /* VANTOR_SDK_H_ */
