/*
 * cx.h - event-driven networking library of the Velvo device SDK.
 *
 * One event manager polls non-blocking sockets and hands events to
 * per-connection handlers. Everything runs on the thread that calls
 * cx_mgr_poll(); the library starts no threads and takes no locks.
 *
 * Valid C11 and C++20. Records keep their documented field order.
 */
#ifndef CX_H
#define CX_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

/* Marks the names the shared library exports; the build hides the rest. */
#ifndef CX_API
#if defined(__GNUC__) || defined(__clang__)
#define CX_API __attribute__((visibility("default")))
#else
#define CX_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * String views and text helpers (str.cpp)
 * ====================================================================== */

/* A non-owning view of characters; need not be NUL-terminated.
 * A null ptr with len 0 is the empty view. */
typedef struct cx_str {
  const char *ptr; /* first character, may be null */
  size_t len;      /* number of characters */
} cx_str;

CX_API cx_str cx_str_s(const char *s);             /* whole C string; null -> empty */
CX_API cx_str cx_str_n(const char *s, size_t n);   /* exactly that range */
CX_API int cx_lower(const char *s);                /* *s with A-Z lowered */
CX_API int cx_ncasecmp(const char *s1, const char *s2, size_t len);
CX_API int cx_casecmp(const char *s1, const char *s2);
CX_API int cx_vcmp(const cx_str *s1, const char *s2);     /* 0 when equal */
CX_API int cx_vcasecmp(const cx_str *s1, const char *s2); /* 0 when equal */
CX_API int cx_strcmp(const cx_str str1, const cx_str str2); /* -1, 0 or 1 */
CX_API cx_str cx_strdup(const cx_str s); /* NUL-terminated heap copy; free(ptr) */
CX_API const char *cx_strstr(const cx_str haystack, const cx_str needle);
CX_API cx_str cx_strstrip(cx_str s);
/* Glob match: '?' one char, '*' a run not crossing '/', '#' any run.
 * caps: zero-filled array, one entry per wildcard plus one, or null. */
CX_API bool cx_match(cx_str str, cx_str pattern, cx_str *caps);
CX_API bool cx_globmatch(const char *pattern, size_t plen, const char *s, size_t n);
/* Takes the next "key[=value]" item off *s; false when *s is empty. */
CX_API bool cx_split(cx_str *s, cx_str *k, cx_str *v, char sep);
CX_API bool cx_commalist(cx_str *s, cx_str *k, cx_str *v);
CX_API char *cx_hex(const void *buf, size_t len, char *dst); /* dst: 2*len+1 */
CX_API unsigned long cx_unhexn(const char *s, size_t len);
CX_API void cx_unhex(const char *buf, size_t len, unsigned char *to);
CX_API uint64_t cx_tou64(cx_str str);
CX_API int64_t cx_to64(cx_str str);
CX_API char *cx_remove_double_dots(char *s); /* in place; returns s */

/* ======================================================================
 * Formatted output engine (fmt.cpp) and number text (numbers.cpp)
 * ====================================================================== */

/* Character sink: receives one character and the sink argument. */
typedef void (*cx_pc_t)(char ch, void *param);
/* Printer for %M: may take further arguments from *ap; returns the
 * number of characters it produced. */
typedef size_t (*cx_pm_t)(cx_pc_t out, void *param, va_list *ap);

/* Verbs beyond C's: %Q quoted+escaped string, %H (int len, ptr) quoted hex,
 * %V (int len, ptr) quoted Base64, %M (cx_pm_t, ...) nested printer.
 * %g and %f print through cx_dtoa with the precision as digit count. */
CX_API size_t cx_vrprintf(cx_pc_t out, void *param, const char *fmt, va_list *ap);
CX_API size_t cx_rprintf(cx_pc_t out, void *param, const char *fmt, ...);
/* Like snprintf: returns the full length; stores at most len-1 chars. */
CX_API size_t cx_vsnprintf(char *buf, size_t len, const char *fmt, va_list *ap);
CX_API size_t cx_snprintf(char *buf, size_t len, const char *fmt, ...);
/* Formats into *buf (size bytes); when that is too small, *buf is set to a
 * fresh heap block the caller frees. 0 and *buf null on allocation failure. */
CX_API size_t cx_vasprintf(char **buf, size_t size, const char *fmt, va_list ap);
CX_API size_t cx_asprintf(char **buf, size_t size, const char *fmt, ...);
CX_API char *cx_vmprintf(const char *fmt, va_list ap); /* heap string, caller frees */
CX_API char *cx_mprintf(const char *fmt, ...);
/* Append to the connection's send buffer (sent by a later poll cycle, or
 * at the end of the turn with cx_mgr.send_in_turn); return the number of
 * bytes appended. */
struct cx_connection;
CX_API size_t cx_vprintf(struct cx_connection *c, const char *fmt, va_list ap);
CX_API size_t cx_printf(struct cx_connection *c, const char *fmt, ...);
CX_API void cx_putchar_iobuf(char ch, void *param);   /* param: cx_iobuf * */
CX_API void cx_putchar_realloc(char ch, void *param); /* param: char ** */
/* %M printers of text a peer sent, (int len, const char *ptr): control
 * characters (C0, DEL, and C1 in UTF-8), the bidirectional formatting
 * characters (\u202e...) and bytes outside well-formed UTF-8 become
 * escapes, the rest passes. cx_print_visible, for log lines and
 * terminals, writes \n, \r, \t, \xNN (C1: \u0080 to \u009f);
 * cx_print_visible_json, for JSON text with such bytes only inside its
 * strings, writes \u00NN for each, so that the text stays valid JSON and
 * valid UTF-8. */
CX_API size_t cx_print_visible(cx_pc_t out, void *param, va_list *ap);
CX_API size_t cx_print_visible_json(cx_pc_t out, void *param, va_list *ap);
/* Integer to decimal or lower-case hex; no NUL; at most 21 characters. */
CX_API size_t cx_lld(char *buf, int64_t val, bool is_signed, bool is_hex);

/* width = significant digits (>= 1). Returns the full text length and
 * stores at most dstlen-1 characters, NUL-terminated. */
CX_API size_t cx_dtoa(char *dst, size_t dstlen, double d, int width);
/* Reads a number from the first len bytes of p; *numlen = bytes used. */
CX_API double cx_atod(const char *p, int len, int *numlen);

/* ======================================================================
 * Logging (log.cpp)
 * ====================================================================== */

enum { CX_LL_NONE, CX_LL_ERROR, CX_LL_INFO, CX_LL_DEBUG, CX_LL_VERBOSE };

typedef void (*cx_log_fn_t)(unsigned char ch);

/* True when a statement at `level` from `file` is enabled; the 40-character
 * line prefix has then been written already. */
CX_API bool cx_log_prefix(int level, const char *file, int line, const char *fname);
CX_API void cx_log(const char *fmt, ...); /* message and a line feed */
/* "2" by default; "3,http=4" sets 3 overall and 4 for files named http*.
 * The string is not copied. */
CX_API void cx_log_set(const char *spec);
CX_API void cx_log_set_fn(cx_log_fn_t fn); /* null: standard output again */
CX_API void cx_hexdump(const void *buf, size_t len);

#define CX_LOG(level, args)                                        \
  do {                                                             \
    if (cx_log_prefix((level), __FILE__, __LINE__, __func__)) cx_log args; \
  } while (0)
#define CX_ERROR(args) CX_LOG(CX_LL_ERROR, args)
#define CX_INFO(args) CX_LOG(CX_LL_INFO, args)
#define CX_DEBUG(args) CX_LOG(CX_LL_DEBUG, args)
#define CX_VERBOSE(args) CX_LOG(CX_LL_VERBOSE, args)

/* ======================================================================
 * Addresses and URLs (addr.cpp, url.cpp, random_clock.cpp)
 * ====================================================================== */

typedef struct cx_addr {
  uint16_t port;     /* network byte order */
  uint32_t ip;       /* IPv4, network byte order */
  uint8_t ip6[16];   /* IPv6, network byte order */
  bool is_ip6;       /* which of ip and ip6 is meaningful */
} cx_addr;

/* Parses "", "localhost", a dotted quad or IPv6 (brackets allowed).
 * Writes ip/ip6/is_ip6, never port. */
CX_API bool cx_aton(cx_str str, cx_addr *addr);
CX_API char *cx_ntoa(const cx_addr *addr, char *buf, size_t len);
CX_API char *cx_straddr(const cx_addr *addr, char *buf, size_t len); /* with port */

CX_API cx_str cx_url_host(const char *url);   /* brackets of IPv6 kept */
CX_API uint16_t cx_url_port(const char *url); /* host order; scheme default */
CX_API const char *cx_url_uri(const char *url); /* path and query, or "/" */
CX_API cx_str cx_url_user(const char *url);
CX_API cx_str cx_url_pass(const char *url);
CX_API int cx_url_is_ssl(const char *url);

CX_API uint32_t cx_ntohl(uint32_t x);
CX_API uint16_t cx_ntohs(uint16_t x);
#define cx_htonl(x) cx_ntohl(x)
#define cx_htons(x) cx_ntohs(x)

/* "+a.b.c.d/n,-..." -> 1 allow, 0 deny, -1 bad sign, -2 bad network.
 * remote_ip is in network order. */
CX_API int cx_check_ip_acl(cx_str acl, uint32_t remote_ip);
CX_API void cx_random(void *buf, size_t len);
CX_API uint64_t cx_millis(void); /* wall clock, milliseconds since the epoch */

/* ======================================================================
 * Event manager, connections, I/O buffers and timers (event.cpp,
 * iobuf.cpp, timer.cpp)
 * ====================================================================== */

/* Owned, growable byte buffer; memory is wiped before it is released. */
typedef struct cx_iobuf {
  unsigned char *buf; /* storage, null when size is 0 */
  size_t size;        /* capacity */
  size_t len;         /* bytes in use */
} cx_iobuf;

#define CX_IO_SIZE 2048                          /* buffer growth step */
#define CX_MAX_RECV_BUF_SIZE (3 * 1024 * 1024)  /* receive buffer bound */

CX_API int cx_iobuf_init(cx_iobuf *io, size_t size);
CX_API int cx_iobuf_resize(cx_iobuf *io, size_t new_size); /* 1 ok, 0 no memory */
/* Inserts len bytes at ofs (buf may be null: space opened, not filled).
 * Returns len, or 0 when the buffer could not grow. */
CX_API size_t cx_iobuf_add(cx_iobuf *io, size_t ofs, const void *buf, size_t len,
                    size_t chunk_size);
CX_API size_t cx_iobuf_del(cx_iobuf *io, size_t ofs, size_t len);
CX_API void cx_iobuf_free(cx_iobuf *io);

enum {
  CX_TIMER_REPEAT = 1,  /* fire every period, else once */
  CX_TIMER_RUN_NOW = 2, /* first firing at the first poll */
  CX_TIMER_CALLED = 4   /* set by the engine after the first firing */
};

typedef struct cx_timer {
  uint64_t period_ms;    /* period */
  uint64_t prev_ms;      /* time seen at the previous poll; 0 at start */
  uint64_t expire;       /* next firing (cx_millis clock); 0 = not computed */
  unsigned int flags;    /* CX_TIMER_* */
  void (*fn)(void *);    /* callback */
  void *arg;             /* passed to fn */
  struct cx_timer *next; /* next timer in the list */
} cx_timer;

struct cx_connection;

/* One DNS resolver slot of the manager. */
typedef struct cx_dns {
  const char *url;         /* resolver URL, e.g. "udp://192.0.2.1:53" */
  struct cx_connection *c; /* UDP connection to it, null until first use */
} cx_dns;

typedef struct cx_mgr {
  struct cx_connection *conns; /* connection list; new ones at the head */
  cx_dns dns4;                 /* resolver for A lookups */
  cx_dns dns6;                 /* resolver for AAAA lookups */
  int dnstimeout;              /* lookup time-out, ms; 3000 after init */
  bool use_dns6;               /* look names up as AAAA through dns6 */
  unsigned long nextid;        /* last connection id handed out */
  void *userdata;              /* free for the application */
  uint16_t mqtt_id;            /* last MQTT packet identifier */
  void *active_dns_requests;   /* outstanding DNS requests */
  cx_timer *timers;            /* timer list; new ones at the head */
  void *priv;                  /* reserved */
  size_t extraconnsize;        /* extra zeroed bytes behind each connection */
  /* Server settings. cx_mgr_init leaves the device defaults, sized for a
   * microcontroller; cx_mgr_server_settings() sets all of them for a Linux
   * program serving many clients, and each may be changed on its own. */
  int poller;            /* readiness test: CX_POLLER_POLL (default) or
                            CX_POLLER_EPOLL (Linux; elsewhere poll()) */
  int listen_backlog;    /* backlog of TCP listeners opened later; 3 */
  int accepts_per_cycle; /* connections a listener takes per cycle; 1 */
  size_t file_step;      /* least send-buffer room for file bodies; 2048 */
  bool use_sendfile;     /* plain bodies from cx_fs_posix leave by
                            sendfile(); false */
  bool send_in_turn;     /* bytes queued during a connection's turn are
                            offered to the socket at its end; false */
  bool walk_active;      /* with epoll, a cycle visits the connections
                            with something to do, and all of them every
                            100 ms; false */
  bool share_file_reads; /* a small file that cx_http_serve_dir serves
                            from cx_fs_posix again within one cycle is
                            checked, opened and read once; false */
  void *poller_state;    /* the readiness back-end's own, library only */
} cx_mgr;

/* Readiness back-ends (cx_mgr.poller). Both follow the same rules: a full
 * receive buffer is not read, connecting sockets wait for writability, a
 * connection whose TLS layer holds decrypted bytes does not wait. poll()
 * rebuilds its set every cycle, so its cost grows with all connections;
 * epoll keeps registrations in the kernel and pays only for changes and
 * ready sockets. The back-end may be switched between cycles. The
 * environment variable CX_POLLER=epoll makes epoll the default of
 * cx_mgr_init (the test suite runs once with each). */
enum { CX_POLLER_POLL = 0, CX_POLLER_EPOLL = 1 };

typedef void (*cx_event_handler_t)(struct cx_connection *c, int ev,
                                   void *ev_data, void *fn_data);

typedef struct cx_connection {
  struct cx_connection *next; /* next in the manager's list */
  cx_mgr *mgr;                /* owning manager */
  cx_addr loc;                /* local address */
  cx_addr rem;                /* remote address (UDP listener: last sender) */
  void *fd;                   /* socket descriptor as a pointer-sized value;
                                 (void *) -1 while there is no socket */
  unsigned long id;           /* unique within the manager, from 1 */
  cx_iobuf recv;              /* received, not yet consumed */
  cx_iobuf send;              /* queued for sending */
  cx_event_handler_t fn;      /* user's handler */
  void *fn_data;              /* passed to fn */
  cx_event_handler_t pfn;     /* protocol handler, or null */
  void *pfn_data;             /* passed to pfn */
  char label[50];             /* free text; protocol handlers may use it */
  void *tls;                  /* TLS state, null for plain connections */
  unsigned is_listening : 1;  /* listening socket */
  unsigned is_client : 1;     /* outgoing connection */
  unsigned is_accepted : 1;   /* accepted on a listener */
  unsigned is_resolving : 1;  /* waiting for a name lookup */
  unsigned is_connecting : 1; /* TCP connect in progress */
  unsigned is_tls : 1;        /* I/O goes through the TLS layer */
  unsigned is_tls_hs : 1;     /* TLS handshake in progress */
  unsigned is_udp : 1;        /* datagram socket */
  unsigned is_websocket : 1;  /* carries WebSocket frames */
  unsigned is_hexdumping : 1; /* hex-dump every read and write */
  unsigned is_draining : 1;   /* close once send is empty */
  unsigned is_closing : 1;    /* close at the end of this turn */
  unsigned is_full : 1;       /* stop reading (flow control) */
  unsigned is_readable : 1;   /* readiness result */
  unsigned is_writable : 1;   /* readiness result */
  unsigned is_write_wanted : 1; /* ask for writability with an empty send
                                   buffer (the kernel sends a file body) */
} cx_connection;

/* The descriptor of a connection as an int. */
#define CX_FD(c) ((int) (intptr_t) (c)->fd)
#define CX_INVALID_FD ((void *) (intptr_t) -1)

/* Event codes; ev_data belongs to whoever raises the event. */
enum {
  CX_EV_ERROR,      /* const char *: error message */
  CX_EV_OPEN,       /* null: record just created */
  CX_EV_POLL,       /* uint64_t *: cx_millis(), once per cycle */
  CX_EV_RESOLVE,    /* null: remote address known, socket exists */
  CX_EV_CONNECT,    /* null: connection established */
  CX_EV_ACCEPT,     /* null: accepted connection ready */
  CX_EV_READ,       /* cx_str *: bytes just appended to recv */
  CX_EV_WRITE,      /* long *: bytes just sent and removed from send */
  CX_EV_CLOSE,      /* null: about to be destroyed */
  CX_EV_HTTP_MSG,   /* cx_http_message * */
  CX_EV_HTTP_CHUNK, /* cx_http_message *: one chunk */
  CX_EV_WS_OPEN,    /* cx_http_message *: the upgrade exchange */
  CX_EV_WS_MSG,     /* cx_ws_message * */
  CX_EV_WS_CTL,     /* cx_ws_message *: control frame */
  CX_EV_MQTT_CMD,   /* cx_mqtt_message * */
  CX_EV_MQTT_MSG,   /* cx_mqtt_message *: a PUBLISH */
  CX_EV_MQTT_OPEN,  /* uint8_t *: CONNACK return code */
  CX_EV_SNTP_TIME,  /* int64_t *: milliseconds since the epoch */
  CX_EV_USER        /* first code for application events */
};

CX_API void cx_mgr_init(cx_mgr *mgr);
CX_API void cx_mgr_free(cx_mgr *mgr);
/* Server settings: epoll on Linux, a listen backlog of 4096 (the system
 * may cap it), up to 128 accepts per listener and cycle, file bodies by
 * sendfile() or else in 64 KiB steps, the send in the turn, the active
 * walk and shared file reads. Call after
 * cx_mgr_init, before the listeners are opened.
 *
 * What a handler sees under these settings, beyond the device defaults:
 * - Send in the turn (send_in_turn): when a TCP connection's send buffer
 *   was empty as its turn began and holds bytes at the end of the turn
 *   (queued by its CX_EV_POLL, CX_EV_READ or a protocol event raised from
 *   them), they are offered to the socket then and there, so CX_EV_WRITE
 *   may come in the same cycle as the CX_EV_READ that made the reply.
 *   Only what the kernel does not take waits for writability. A reset
 *   found by that send closes the connection at the end of the same turn,
 *   as a failed write always does (no CX_EV_ERROR). Bytes queued outside
 *   the connection's turn (a timer, another connection's handler) leave
 *   in a later cycle, as by default. Connections in a TLS handshake,
 *   connecting, resolving or closing are not written early.
 * - Active walk (walk_active, with epoll): a cycle that follows another
 *   by less than 100 ms gives a turn (CX_EV_POLL, then reading, writing,
 *   accepting) only to the connections made since the previous cycle,
 *   those with bytes queued through cx_send or cx_printf outside their
 *   turn, those whose socket was made after a name lookup, those whose
 *   TLS layer holds decrypted bytes, and those the kernel reports ready;
 *   in that order, each once. At least every 100 ms a cycle visits every
 *   connection in list order as by default: each connection sees
 *   CX_EV_POLL at least that often, so time-outs kept by handlers on
 *   CX_EV_POLL fire up to 100 ms late, and flags changed outside the
 *   connection's turn (is_closing, is_draining, is_full cleared), or bytes
 *   written into send by other means, take effect by then. A cycle that
 *   accepted connections is followed by one that visits every connection,
 *   so what an accept handler does to others (marking the longest waiting
 *   for closing at a cap) takes effect at once. Timers run in every
 *   cycle.
 * - Shared file reads (share_file_reads): within one cycle, a GET or HEAD
 *   of cx_http_serve_dir for the same URI with the same options is
 *   answered from what the cycle's first such request found (the path
 *   checks, size, time and bytes of a regular file of at most file_step
 *   bytes), as if they had all come at the same instant: the file-system
 *   table is not called for it again. Anything written through
 *   cx_fs_posix in between (by any thread) ends the sharing; changes
 *   made otherwise are seen from the next cycle on. Directory listings,
 *   precompressed variants and the 404 page are looked up every time. */
CX_API void cx_mgr_server_settings(cx_mgr *mgr);
/* One cycle: poll() for at most ms (negative: no limit), timers, then every
 * connection's turn. */
CX_API void cx_mgr_poll(cx_mgr *mgr, int ms);

/* "udp://..." makes a datagram socket, any other scheme TCP; hosts may be
 * IPv4 or bracketed IPv6. Errors arrive as CX_EV_ERROR. */
CX_API cx_connection *cx_connect(cx_mgr *mgr, const char *url, cx_event_handler_t fn,
                          void *fn_data);
CX_API cx_connection *cx_listen(cx_mgr *mgr, const char *url, cx_event_handler_t fn,
                         void *fn_data);
/* In a VELVO_LWIP build fd must be an lwIP socket: the loop cannot wait on
 * other descriptors there. */
CX_API cx_connection *cx_wrapfd(cx_mgr *mgr, int fd, cx_event_handler_t fn,
                         void *fn_data);
CX_API void cx_call(cx_connection *c, int ev, void *ev_data);
CX_API void cx_error(cx_connection *c, const char *fmt, ...);

CX_API void cx_timer_init(cx_timer **head, cx_timer *t, uint64_t ms, unsigned flags,
                   void (*fn)(void *), void *arg);
CX_API cx_timer *cx_timer_add(cx_mgr *mgr, uint64_t ms, unsigned flags,
                       void (*fn)(void *), void *arg);
CX_API void cx_timer_free(cx_timer **head, cx_timer *t); /* unlinks, does not free */

/* ======================================================================
 * Socket layer and poll loop (sock.cpp)
 * ====================================================================== */

/* TCP: queues the bytes; UDP: sends one datagram at once. */
CX_API bool cx_send(cx_connection *c, const void *buf, size_t len);
/* Loopback pair: one end is a connection of mgr, the other (blocking) is
 * returned for the caller to write to from any thread; -1 on failure. In a
 * VELVO_LWIP build both are lwIP sockets: write with lwip_send. */
CX_API int cx_mkpipe(cx_mgr *mgr, cx_event_handler_t fn, void *fn_data, bool udp);

/* ======================================================================
 * Base64, SHA-1 and CRC-32 (base64.cpp, sha1.cpp, crc32.cpp)
 * ====================================================================== */

/* Incremental Base64 encoding: n is the count returned by the previous
 * call (0 to start); while a group is open, to[n] holds raw pending bits. */
CX_API int cx_base64_update(unsigned char ch, char *to, int n);
CX_API int cx_base64_final(char *to, int n); /* pads, NUL-terminates; length */
/* to: 4 * ceil(n / 3) + 1 bytes. Returns the text length. */
CX_API int cx_base64_encode(const unsigned char *p, int n, char *to);
/* Strict decoder; dst: 3 * (n / 4) + 1 bytes. Returns the byte count and
 * NUL-terminates, or 0 for invalid input (dst then unterminated). */
CX_API int cx_base64_decode(const char *src, int n, char *dst);

typedef struct cx_sha1_ctx {
  uint32_t state[5];       /* chaining value */
  uint32_t count[2];       /* message length in bits, low word first */
  unsigned char buffer[64]; /* partial block */
} cx_sha1_ctx;

CX_API void cx_sha1_init(cx_sha1_ctx *context);
CX_API void cx_sha1_update(cx_sha1_ctx *context, const unsigned char *data, size_t len);
/* 20-byte digest; the context is wiped and must be initialised again. */
CX_API void cx_sha1_final(unsigned char digest[20], cx_sha1_ctx *context);

/* Reflected CRC-32 (IEEE 802.3); start with 0, chain by passing the
 * previous result. */
CX_API uint32_t cx_crc32(uint32_t crc, const char *buf, size_t len);

/* ======================================================================
 * File systems (fs.cpp, fs_posix.cpp, fs_packed.cpp)
 * ====================================================================== */

enum {
  CX_FS_READ = 1,  /* readable; for op: open for reading */
  CX_FS_WRITE = 2, /* writable; for op: open for writing */
  CX_FS_DIR = 4    /* a directory (stat results only) */
};

/* One file system: ten operations on opaque file handles, then optional
 * steps that only some back-ends have. A table may end after mkd: the
 * optional entries are then null (false), and the library does without
 * them. A table built from cx_fs_posix's entries keeps its steps, the
 * link check of static files among them. */
typedef struct cx_fs {
  /* 0 when missing, else CX_FS_* flags; size and mtime may be null. */
  int (*st)(const char *path, size_t *size, time_t *mtime);
  /* Calls fn once per entry with the bare entry name. */
  void (*ls)(const char *dir, void (*fn)(const char *name, void *userdata),
             void *userdata);
  void *(*op)(const char *path, int flags); /* handle or null */
  void (*cl)(void *fd);
  size_t (*rd)(void *fd, void *buf, size_t len);
  size_t (*wr)(void *fd, const void *buf, size_t len);
  size_t (*sk)(void *fd, size_t offset); /* position after the seek */
  bool (*mv)(const char *from, const char *to);
  bool (*rm)(const char *path);
  bool (*mkd)(const char *path);
  /* ---- optional ---- */
  bool (*fl)(void *fd); /* written data to stable storage; false: failed */
  /* Gives the file open at fd the permission bits of the file at path, when
   * that exists; false when they could not be given. */
  bool (*keep)(void *fd, const char *path);
  bool (*own)(void *fd); /* owner-only access to fd's file; false: failed */
  void (*syncd)(const char *dir); /* dir's entries to stable storage */
  /* Cuts the file open at fd (for writing) back to size bytes, dropping
   * what is still buffered; false when it failed. */
  bool (*trunc)(void *fd, size_t size);
  /* True when path, with every link in it followed, lies inside root (or
   * is root). Null for back-ends without links. */
  bool (*within)(const char *root, const char *path);
  /* The system descriptor behind fd and fd's position (for sending a file
   * by the kernel), or -1. */
  int (*osfd)(void *fd, size_t *pos);
  bool mv_replaces; /* mv replaces an existing target in one step */
} cx_fs;

/* An open file: the back-end's handle and the table it came from. */
typedef struct cx_fd {
  void *fd;
  const cx_fs *fs;
} cx_fd;

/* stdio, stat, opendir, rename, remove and mkdir. Opening with any flags
 * other than exactly CX_FS_READ appends (the file is created if missing). */
CX_API extern const cx_fs cx_fs_posix;
/* Read-only files compiled into the program (see cx_unpack). */
CX_API extern const cx_fs cx_fs_packed;

CX_API cx_fd *cx_fs_open(const cx_fs *fs, const char *path, int flags);
CX_API void cx_fs_close(cx_fd *fd); /* null is ignored */
/* Whole file as a fresh NUL-terminated buffer the caller frees, or null. */
CX_API char *cx_file_read(const cx_fs *fs, const char *path, size_t *sizep);
/* Writes a temporary file beside the target and renames it over the
 * target, so the target holds the old or the new content, never a part. */
CX_API bool cx_file_write(const cx_fs *fs, const char *path, const void *buf,
                   size_t len);
CX_API bool cx_file_printf(const cx_fs *fs, const char *path, const char *fmt, ...);

/* The packed file with exactly this path: its bytes (followed by a NUL
 * that size does not count) or null. A build without packed files (the
 * default) finds none; a table generated by velvo_pack_files() in CMake
 * supplies both functions. */
CX_API const char *cx_unpack(const char *path, size_t *size, time_t *mtime);
CX_API const char *cx_unlist(size_t no); /* path number no (sorted), or null */

/* ======================================================================
 * Compact JSON getter (json_get.cpp)
 * ====================================================================== */

enum {
  CX_JSON_TOO_DEEP = -1,  /* nesting deeper than 30 levels */
  CX_JSON_INVALID = -2,   /* bad path, or invalid JSON where scanned */
  CX_JSON_NOT_FOUND = -3  /* no value at the path */
};

/* Path: "$" then steps ".name" and "[index]", e.g. "$.list[0].name".
 * Returns the offset of the value in s and, when toklen is not null, its
 * length (strings with quotes, containers bracket to bracket); or one of
 * the negative results above. Keys are compared as written, escapes and
 * all. */
CX_API int cx_json_get(const char *s, int len, const char *path, int *toklen);
CX_API bool cx_json_get_num(cx_str json, const char *path, double *v);
CX_API bool cx_json_get_bool(cx_str json, const char *path, bool *v);
CX_API long cx_json_get_long(cx_str json, const char *path, long dflt);
/* Fresh heap copies the caller frees; null when missing or not a string. */
CX_API char *cx_json_get_str(cx_str json, const char *path); /* escapes decoded */
CX_API char *cx_json_get_b64(cx_str json, const char *path, int *len);
CX_API char *cx_json_get_hex(cx_str json, const char *path, int *len);

/* ======================================================================
 * MQTT 3.1.1 and 5, client and simple server side (mqtt.cpp)
 * ====================================================================== */

/* CONNECT options, read during the call. Empty strings mean absent; an
 * empty client_id is replaced by 20 random hex characters. */
typedef struct cx_mqtt_opts {
  cx_str user;
  cx_str pass;
  cx_str client_id;
  cx_str will_topic;   /* a will is sent only when topic and message */
  cx_str will_message; /* are both given */
  uint8_t will_qos;
  uint8_t version;     /* 0 or 4: 3.1.1; 5: MQTT 5 without properties */
  uint16_t keepalive;  /* seconds, sent as given; nothing pings for you */
  bool will_retain;
  bool clean;
} cx_mqtt_opts;

/* A parsed packet: views into the bytes it was parsed from. */
typedef struct cx_mqtt_message {
  cx_str topic;  /* PUBLISH topic */
  cx_str data;   /* PUBLISH payload */
  cx_str dgram;  /* the whole packet, fixed header included */
  uint16_t id;   /* packet identifier, where the type has one */
  uint8_t cmd;   /* packet type, CX_MQTT_CMD_* */
  uint8_t qos;   /* bits 2-1 of the first byte */
  uint8_t ack;   /* CONNACK return code */
} cx_mqtt_message;

enum { MQTT_OK, MQTT_INCOMPLETE, MQTT_MALFORMED }; /* cx_mqtt_parse */

enum {
  CX_MQTT_CMD_CONNECT = 1,
  CX_MQTT_CMD_CONNACK = 2,
  CX_MQTT_CMD_PUBLISH = 3,
  CX_MQTT_CMD_PUBACK = 4,
  CX_MQTT_CMD_PUBREC = 5,
  CX_MQTT_CMD_PUBREL = 6,
  CX_MQTT_CMD_PUBCOMP = 7,
  CX_MQTT_CMD_SUBSCRIBE = 8,
  CX_MQTT_CMD_SUBACK = 9,
  CX_MQTT_CMD_UNSUBSCRIBE = 10,
  CX_MQTT_CMD_UNSUBACK = 11,
  CX_MQTT_CMD_PINGREQ = 12,
  CX_MQTT_CMD_PINGRESP = 13,
  CX_MQTT_CMD_DISCONNECT = 14
};

/* Client: cx_connect (mqtt: port 1883, mqtts: 8883) with CONNECT queued at
 * once; opts may be null. For mqtts: start TLS on CX_EV_CONNECT. Events:
 * CX_EV_MQTT_OPEN (uint8_t * CONNACK code; a refusal also closes),
 * CX_EV_MQTT_MSG for each PUBLISH (QoS > 0 is acknowledged for you), then
 * CX_EV_MQTT_CMD for every packet. The protocol handler consumes recv:
 * leave it alone on CX_EV_READ. */
CX_API cx_connection *cx_mqtt_connect(cx_mgr *mgr, const char *url, const cx_mqtt_opts *opts,
                               cx_event_handler_t fn, void *fn_data);
/* Server: accepted connections raise the same events and answer CONNECT,
 * SUBSCRIBE and PINGREQ themselves (cx_mqtt_send_header + cx_send). */
CX_API cx_connection *cx_mqtt_listen(cx_mgr *mgr, const char *url, cx_event_handler_t fn,
                              void *fn_data);
/* Queues a CONNECT and makes the connection speak opts->version. A field
 * over 65535 bytes queues nothing and raises CX_EV_ERROR. */
CX_API void cx_mqtt_login(cx_connection *c, const cx_mqtt_opts *opts);
/* QoS > 0 and SUBSCRIBE take the manager's next packet identifier
 * (1..65535, never 0); nothing is kept for retransmission. A topic over
 * 65535 bytes or a packet over the 268435455-byte limit is not queued. */
CX_API void cx_mqtt_pub(cx_connection *c, cx_str topic, cx_str data, int qos, bool retain);
CX_API void cx_mqtt_sub(cx_connection *c, cx_str topic, int qos);
CX_API void cx_mqtt_ping(cx_connection *c);       /* PINGREQ */
CX_API void cx_mqtt_pong(cx_connection *c);       /* PINGRESP */
CX_API void cx_mqtt_disconnect(cx_connection *c); /* DISCONNECT */
/* Queues a fixed header for a packet of len bytes behind it. */
CX_API void cx_mqtt_send_header(cx_connection *c, uint8_t cmd, uint8_t flags, uint32_t len);
/* One packet from the start of buf, by the rules of version (5 or else
 * 3.1.1): MQTT_OK, MQTT_INCOMPLETE or MQTT_MALFORMED. A topic of a PUBLISH
 * or a filter of a SUBSCRIBE or UNSUBSCRIBE that is not well-formed UTF-8
 * or holds a NUL makes the packet malformed. */
CX_API int cx_mqtt_parse(const uint8_t *buf, size_t len, uint8_t version, cx_mqtt_message *m);
/* Topic lists of a received SUBSCRIBE / UNSUBSCRIBE. pos is an offset into
 * dgram, first the end of the packet identifier (4 for a short packet on
 * 3.1.1); returns the next entry's offset, or 0 when there is none. qos
 * (the options byte) may be null. */
CX_API size_t cx_mqtt_next_sub(const cx_mqtt_message *msg, cx_str *topic, uint8_t *qos, size_t pos);
CX_API size_t cx_mqtt_next_unsub(const cx_mqtt_message *msg, cx_str *topic, size_t pos);

/* ======================================================================
 * HTTP messages: parser and helpers (http_parse.cpp)
 * ====================================================================== */

#define CX_HTTP_MAX_HEADERS 40

typedef struct cx_http_header {
  cx_str name;
  cx_str value;
} cx_http_header;

/* A parsed HTTP/1.x head and its body: views into the parsed bytes, valid
 * while those bytes stay where they are. A length of (size_t) -1 means
 * "unknown": the body runs until the connection closes. */
typedef struct cx_http_message {
  cx_str method; /* request method; for a response the protocol word */
  cx_str uri;    /* without the query; for a response the status code */
  cx_str query;  /* text after the first '?'; empty null view if none */
  cx_str proto;  /* request protocol; for a response the reason phrase */
  cx_http_header headers[CX_HTTP_MAX_HEADERS]; /* an empty name ends it */
  cx_str body;    /* starts behind the head */
  cx_str head;    /* start line through the blank line */
  cx_str chunk;   /* current piece of a body arriving in pieces */
  cx_str message; /* head plus body */
} cx_http_message;

/* One part of a multipart/form-data body. */
typedef struct cx_http_part {
  cx_str name;     /* the "name" parameter of Content-Disposition */
  cx_str filename; /* the "filename" parameter */
  cx_str body;
} cx_http_part;

/* Head length through the blank line, 0 while incomplete, -1 when the
 * bytes hold a control character (other than CR and LF). */
CX_API int cx_http_get_request_len(const unsigned char *buf, size_t buf_len);
/* Fills hm; returns the head length, 0 while incomplete (hm cleared), -1
 * for a malformed head: control bytes, no method or URI, or a negative
 * Content-Length other than -1 (-1 counts as unknown). */
CX_API int cx_http_parse(const char *s, size_t len, cx_http_message *hm);
/* Case-insensitive lookup; the first match wins; null when absent. */
CX_API cx_str *cx_http_get_header(cx_http_message *hm, const char *name);
/* name=value inside a header value (cookies, Content-Disposition
 * parameters), quotes removed; empty null view when absent. */
CX_API cx_str cx_http_get_header_var(cx_str s, cx_str v);
/* Raw value of name in an '&'-separated list; empty null view if absent. */
CX_API cx_str cx_http_var(cx_str buf, cx_str name);
/* Decoded value of a form or query variable: its length, or -1 empty
 * buffer or null name (dst set to ""), -2 no destination, -3 undecodable,
 * -4 absent (dst untouched). */
CX_API int cx_http_get_var(const cx_str *buf, const char *name, char *dst, size_t dst_len);
/* Percent-decoding ('+' is a space when is_form_url_encoded); the decoded
 * length, or -1 for a bad escape or a destination too small. */
CX_API int cx_url_decode(const char *src, size_t src_len, char *dst, size_t dst_len,
                  int is_form_url_encoded);
/* Percent-encoding of all but letters, digits and "-._~"; bytes written,
 * or 0 when dst may be too small. */
CX_API size_t cx_url_encode(const char *src, size_t src_len, char *dst, size_t dst_len);
/* User and password from Basic or Bearer authorization, an access_token
 * cookie or query variable; both set to "" first. */
CX_API void cx_http_creds(cx_http_message *hm, char *user, size_t userlen, char *pass,
                   size_t passlen);
/* Appends "Authorization: Basic ...\r\n" to the send buffer. */
CX_API void cx_http_bauth(cx_connection *c, const char *user, const char *pass);
/* Starting at offset 0 of a multipart body, returns the offset of the next
 * part's boundary line and fills part (may be null); 0 when no further
 * complete part is found. */
CX_API size_t cx_http_next_multipart(cx_str body, size_t ofs, cx_http_part *part);
CX_API bool cx_http_match_uri(const cx_http_message *hm, const char *glob);
CX_API int cx_http_status(const cx_http_message *hm); /* response status code */

/* ======================================================================
 * HTTP connections and replies (http_conn.cpp)
 * ====================================================================== */

/* Connections speaking HTTP/1.1. Complete messages arrive as
 * CX_EV_HTTP_MSG; a body arriving in pieces (chunked, or a long
 * Content-Length) as CX_EV_HTTP_CHUNK with the piece in hm->chunk. A
 * handler that ignores pieces gets CX_EV_HTTP_MSG at the end; one that
 * takes every piece away (cx_http_delete_chunk) gets a last empty piece
 * and no CX_EV_HTTP_MSG. */
CX_API cx_connection *cx_http_listen(cx_mgr *mgr, const char *url, cx_event_handler_t fn,
                              void *fn_data);
/* The caller sends its request (cx_printf), as a rule on CX_EV_CONNECT. */
CX_API cx_connection *cx_http_connect(cx_mgr *mgr, const char *url, cx_event_handler_t fn,
                               void *fn_data);
/* Queues a whole response; headers (may be null) end each line in CR LF. */
CX_API void cx_http_reply(cx_connection *c, int status_code, const char *headers,
                   const char *body_fmt, ...);
/* One chunk of a chunked response; length 0 ends the body. */
CX_API void cx_http_write_chunk(cx_connection *c, const char *buf, size_t len);
CX_API void cx_http_printf_chunk(cx_connection *c, const char *fmt, ...);
/* During CX_EV_HTTP_CHUNK: takes the current piece out of recv. */
CX_API void cx_http_delete_chunk(cx_connection *c, cx_http_message *hm);
/* Stores one piece of an upload at the query's "offset" (0 starts anew)
 * and replies; the new size, or -1 no offset, -2 offset mismatch, -3 over
 * max_size, -4 cannot open. fs null means cx_fs_posix. */
CX_API long cx_http_upload(cx_connection *c, cx_http_message *hm, const cx_fs *fs,
                    const char *path, size_t max_size);

/* ======================================================================
 * HTTP static files and directory listing (http_static.cpp)
 * ====================================================================== */

typedef struct cx_http_serve_opts {
  const char *root_dir;      /* "dir" or "/prefix=dir", comma-separated */
  const char *ssi_pattern;   /* glob of paths for cx_http_serve_ssi */
  const char *extra_headers; /* header lines, each ending in CR LF */
  const char *mime_types;    /* "ext=type,..." before the built-in table */
  const char *page404;       /* file sent (status 200) when one is missing */
  const cx_fs *fs;           /* null: cx_fs_posix */
} cx_http_serve_opts;

/* Serves hm from the roots: files, index files, listings, redirects of
 * directories without a trailing '/'. Nothing outside the roots is ever
 * reached: URIs that map there get 404. */
CX_API void cx_http_serve_dir(cx_connection *c, cx_http_message *hm,
                       const cx_http_serve_opts *opts);
/* Content type, ETag/304, Range/206/416, a ".gz" variant, page404, HEAD;
 * the body is streamed from the file as the send buffer drains. */
CX_API void cx_http_serve_file(cx_connection *c, cx_http_message *hm, const char *path,
                        const cx_http_serve_opts *opts);
/* Server-side includes are not built in: replies 501. */
CX_API void cx_http_serve_ssi(cx_connection *c, const char *root, const char *fullpath);
/* "\"mtime.size\"" into buf; returns buf. */
CX_API char *cx_http_etag(char *buf, size_t len, size_t size, time_t mtime);

/* ======================================================================
 * WebSocket (ws.cpp)
 * ====================================================================== */

/* Opcodes: the low four bits of a frame's first byte. */
enum {
  CX_WS_OP_CONTINUE = 0,
  CX_WS_OP_TEXT = 1,
  CX_WS_OP_BINARY = 2,
  CX_WS_OP_CLOSE = 8,
  CX_WS_OP_PING = 9,
  CX_WS_OP_PONG = 10
};

/* Data of CX_EV_WS_MSG and CX_EV_WS_CTL, valid during the event only. */
typedef struct cx_ws_message {
  cx_str data;   /* payload, unmasked, inside the receive buffer */
  uint8_t flags; /* first frame byte: 0x80 FIN, low four bits the opcode */
} cx_ws_message;

/* Client: connects and queues the opening handshake; fmt (may be null)
 * formats extra header lines, each ending in CR LF. For "wss" URLs call
 * cx_tls_init on CX_EV_CONNECT. CX_EV_WS_OPEN carries the 101 response. */
CX_API cx_connection *cx_ws_connect(cx_mgr *mgr, const char *url, cx_event_handler_t fn,
                             void *fn_data, const char *fmt, ...);
/* Server: on CX_EV_HTTP_MSG, answers the upgrade request hm (426 without a
 * key) and makes c a WebSocket; CX_EV_WS_OPEN carries the request. */
CX_API void cx_ws_upgrade(cx_connection *c, cx_http_message *hm, const char *fmt, ...);
/* Queue one frame (FIN set; masked when c is a client); the result is
 * header length + payload length. */
CX_API size_t cx_ws_send(cx_connection *c, const void *buf, size_t len, int op);
CX_API size_t cx_ws_printf(cx_connection *c, int op, const char *fmt, ...);
CX_API size_t cx_ws_vprintf(cx_connection *c, int op, const char *fmt, va_list ap);
/* Turns the last len bytes of the send buffer into one frame; returns the
 * send buffer's new length. */
CX_API size_t cx_ws_wrap(cx_connection *c, size_t len, int op);

/* ======================================================================
 * DNS resolver (resolve.cpp)
 * ====================================================================== */

/* Result of cx_dns_parse. */
typedef struct cx_dns_message {
  uint16_t txnid;  /* transaction id of the reply */
  bool resolved;   /* an A or AAAA record was found */
  cx_addr addr;    /* the address found; port not set */
  char name[256];  /* owner name of the last answer examined */
} cx_dns_message;

/* One resource record header as parsed by cx_dns_parse_rr. */
typedef struct cx_dns_rr {
  uint16_t nlen;   /* bytes the owner name occupies at its position */
  uint16_t atype;  /* record type: 1 A, 5 CNAME, 28 AAAA, ... */
  uint16_t aclass; /* record class: 1 IN */
  uint16_t alen;   /* data length; 0 for questions */
} cx_dns_rr;

/* The 12-byte message header; big-endian on the wire. */
typedef struct cx_dns_header {
  uint16_t txnid;
  uint16_t flags;
  uint16_t num_questions;
  uint16_t num_answers;
  uint16_t num_authority_prs;
  uint16_t num_other_prs;
} cx_dns_header;

/* Parses a whole reply of at most 512 bytes with at most one question and
 * ten answers; the first A or AAAA answer of class IN wins. A reply
 * without one parses with resolved false. At most five nested name
 * compression pointers are followed. */
CX_API bool cx_dns_parse(const uint8_t *buf, size_t len, cx_dns_message *dm);
/* Parses the record at ofs (a question when is_question); returns the bytes
 * it occupies, 0 when it does not parse. */
CX_API size_t cx_dns_parse_rr(const uint8_t *buf, size_t len, size_t ofs, bool is_question,
                       cx_dns_rr *rr);

/* ======================================================================
 * SNTP client (sntp.cpp)
 * ====================================================================== */

/* Opens a UDP connection to the time server at url and sends one request
 * once it is ready; the first acceptable reply from that server that
 * echoes the latest request's transmit time raises CX_EV_SNTP_TIME with an
 * int64_t * of Unix milliseconds. A null url selects
 * cx_sntp_default_url(). Null when cx_connect gives null. */
CX_API cx_connection *cx_sntp_connect(cx_mgr *mgr, const char *url, cx_event_handler_t fn,
                               void *fn_data);
/* Sends one more request; refused (logged) while the host is being
 * resolved. */
CX_API void cx_sntp_request(cx_connection *c);
/* Unix milliseconds of a server reply, -1 when it is not acceptable (too
 * short, not from a server, kiss of death, version other than 3 or 4, no
 * transmit time). Seconds fields below 2^31 are of the era from 2036. */
CX_API int64_t cx_sntp_parse(const unsigned char *buf, size_t len);
/* The server a null url selects: the build's VELVO_SNTP_DEFAULT_URL unless
 * replaced at run time. */
CX_API const char *cx_sntp_default_url(void);
/* Replaces the default server (the URL is copied; at most 255 characters,
 * else false and nothing changes); null or "" restores the build's. */
CX_API bool cx_sntp_set_default_url(const char *url);

/* ======================================================================
 * TLS layer (tls.cpp)
 * ====================================================================== */

/* Options of cx_tls_init, read only during the call. A ca, cert or certkey
 * value starting with '-' is PEM text, anything else a file path. */
typedef struct cx_tls_opts {
  const char *ca;      /* CAs to verify the peer; null or "*": no check */
  const char *crl;     /* not used */
  const char *cert;    /* own certificate chain; null or "": none */
  const char *certkey; /* own private key; null: taken from cert */
  const char *ciphers; /* not used */
  cx_str srvname;      /* name sent and matched (clients with a CA) */
  const cx_fs *fs;     /* file system for paths; null: cx_fs_posix */
} cx_tls_opts;

/* Turns TLS on for c, as a rule on CX_EV_CONNECT or CX_EV_ACCEPT. Failure
 * arrives as CX_EV_ERROR and leaves c without TLS state. c->tls then
 * points to the layer's private state. */
CX_API void cx_tls_init(cx_connection *c, const cx_tls_opts *opts);

/* ======================================================================
 * Plumbing for protocol handlers
 *
 * What the poll loop, the resolver, TLS and the protocol handlers call on
 * one another. Applications never need these; they are public so that a
 * protocol handler can be written outside the library, and each keeps the
 * contract of the part it belongs to.
 * ====================================================================== */

/* Event core */
/* Zeroed record (fd CX_INVALID_FD), id set, not linked. */
CX_API cx_connection *cx_alloc_conn(cx_mgr *mgr);
CX_API void cx_close_conn(cx_connection *c); /* poll loop only; others set is_closing */
CX_API void cx_timer_poll(cx_timer **head, uint64_t now_ms);

/* Socket layer */
/* Opens c's socket once its address is known (the resolver's last step). */
CX_API void cx_connect_resolved(cx_connection *c);
/* Binds to the URL's host and port (port 0: system-chosen, read back into
 * c->loc); IPv6 hosts in brackets, e.g. "tcp://[::1]:0". */
CX_API bool cx_open_listener(cx_connection *c, const char *url);
/* What the last socket call's error means: try again later; the peer
 * reset the connection. */
CX_API bool cx_sock_would_block(void);
CX_API bool cx_sock_conn_reset(void);

/* HTTP */
/* Ends a file transfer: closes the file, puts the HTTP handler back. */
CX_API void restore_http_cb(cx_connection *c);

/* WebSocket */
/* The protocol handler of WebSocket connections. */
CX_API void cx_ws_cb(cx_connection *c, int ev, void *ev_data, void *fn_data);

/* DNS */
/* Resolves the host of url and connects c (called by cx_connect). Numeric
 * hosts, "localhost" and an empty host connect at once; other names are
 * looked up through mgr->dns4 (A), or mgr->dns6 (AAAA) when use_dns6 is
 * set, whose URL must hold a numeric address. Failures arrive on c as
 * CX_EV_ERROR: "DNS timeout" after mgr->dnstimeout ms, "<name> DNS lookup
 * failed", "DNS error" when the resolver connection closes. */
CX_API void cx_resolve(cx_connection *c, const char *url);
/* Drops c's outstanding lookups (called when c is destroyed). */
CX_API void cx_resolve_cancel(cx_connection *c);

/* TLS */
/* Transfer results: > 0 bytes moved, 0 retry later, < 0 connection done. */
CX_API long cx_tls_recv(cx_connection *c, void *buf, size_t len);
CX_API long cx_tls_send(cx_connection *c, const void *buf, size_t len);
CX_API size_t cx_tls_pending(cx_connection *c); /* decrypted bytes buffered */
CX_API void cx_tls_handshake(cx_connection *c);
CX_API void cx_tls_free(cx_connection *c); /* harmless without TLS state */

#ifdef __cplusplus
}
#endif

#endif /* CX_H */
