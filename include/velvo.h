/*
 * velvo.h - the Velvo device agent: links a device to the cloud
 * device-management service over a secure WebSocket, answers its JSON-RPC
 * calls, keeps configuration and a log, and synchronises the clock.
 *
 * The agent runs on its own thread, started by VelvoInit or
 * VelvoInitWithWifi, and runs until the process ends. Every public call may
 * come from any thread: they take the agent lock, a recursive mutex, which
 * the agent thread holds while it runs handlers, RPC methods and event
 * callbacks.
 *
 * Valid C11 and C++20.
 */
#ifndef VELVO_H
#define VELVO_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "cx.h"
#include "tarn.h"

/* Marks the names the shared library exports; the build hides the rest. */
#ifndef VELVO_API
#if defined(__GNUC__) || defined(__clang__)
#define VELVO_API __attribute__((visibility("default")))
#else
#define VELVO_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * Events and agent state
 * ====================================================================== */

/* Event numbers. 0 to 3 are also the values of VelvoGetState(); the agent
 * raises 1 to 3 with null event data when its state changes. */
enum {
  VELVO_EVENT_NETWORK_LOST = 0,      /* an open cloud link went down (data: the
                                        reason, a const char *); the state
                                        becomes NETWORK_CONNECTED, raised next */
  VELVO_EVENT_NETWORK_AP = 1,        /* own access point, awaiting provisioning */
  VELVO_EVENT_NETWORK_CONNECTED = 2, /* network up, cloud link not up */
  VELVO_EVENT_CLOUD_CONNECTED = 3,   /* cloud link open */
  VELVO_EVENT_OTA_BEGIN = 4,         /* OTA.Begin started an update */
  VELVO_EVENT_OTA_WRITE = 5,         /* OTA.Write took a chunk of it */
  VELVO_EVENT_OTA_END = 6,           /* OTA.End ended it */
  VELVO_EVENT_USER = 100             /* first number for the application's own */
};

/* Event data of VELVO_EVENT_OTA_BEGIN, _WRITE and _END (a const
 * velvo_ota_event *), valid during the call. */
typedef struct {
  int32_t size;    /* bytes the update announced */
  int32_t written; /* bytes received so far, this chunk included */
  int percent;     /* written * 100 / size (past 100 when more came) */
  int ok;          /* _END: 1 when the image was taken (its SHA-256, when
                      announced, matched and it was stored), else 0 */
} velvo_ota_event;

/* Event callback: the event data, then the registration's user data. */
typedef void (*evh_t)(void *ev_data, void *userdata);

/* Adds a registration at the head of the list (most recent is called
 * first). The same callback may be registered several times. There is no
 * removal. Out of memory: logged, nothing registered. */
VELVO_API void VelvoRegisterEventHandler(int event, evh_t fn, void *userdata);
/* Calls every registration of `event` in list order with ev_data, on this
 * thread with the agent lock held. Returns the number of callbacks called. */
VELVO_API int VelvoTriggerEvent(int event, void *ev_data);

/* ======================================================================
 * Start-up and agent calls
 * ====================================================================== */

/* Starts the agent on a device whose network is already up. id: unused.
 * pass: device password, unless "device.pass" is configured. name:
 * application name or a source path (its last component is used). ts: build
 * time as "Mmm dd yyyy-hh:mm:ss" (__DATE__ "-" __TIME__). framework: the
 * framework's name. The texts are not copied and must live as long as the
 * program. A second start-up call is refused. */
VELVO_API void VelvoInit(const char *id, const char *pass, const char *name,
               const char *ts, const char *framework);
/* The same for a device whose network the agent starts: fn (may be null) is
 * called with the SSID and password ("wifi.sta.ssid" and "wifi.sta.pass"
 * from the configuration, else wifi_name and wifi_pass; either may be
 * null). Without an SSID the device runs as an access point (state 1) and
 * offers the provisioning endpoint. */
VELVO_API void VelvoInitWithWifi(void (*fn)(const char *ssid, const char *pass),
                       const char *wifi_name, const char *wifi_pass,
                       const char *id, const char *pass, const char *app,
                       const char *ts, const char *framework);

/* Passes the level text (e.g. "3" or "2,http=4") to cx_log_set, which
 * keeps the pointer: the text must stay valid. */
VELVO_API void VelvoSetLogLevel(const char *level);
/* Replaces the cloud URL by a copy of name; used from the next attempt on. */
VELVO_API void VelvoSetURL(const char *name);
VELVO_API int VelvoGetState(void); /* one of VELVO_EVENT_NETWORK_LOST..CLOUD_CONNECTED */
VELVO_API unsigned long VelvoGetFreeRam(void);
VELVO_API const char *VelvoGetSdkVersion(void); /* "-" in this build */

/* The agent lock: recursive, created once. Init is optional (the first
 * lock creates it). */
VELVO_API void VelvoMutexInit(void);
VELVO_API void VelvoMutexLock(void);
VELVO_API void VelvoMutexUnlock(void);

/* A tarn_print_fn_t sending frame (trailing white space dropped) to the
 * cloud as one WebSocket text frame. Returns len, or 0 when the link is
 * not open (nothing is sent). fndata is unused. */
VELVO_API int net_conn_writer(const char *frame, int len, void *fndata);

/* ======================================================================
 * Notifications and stored data
 * ====================================================================== */

/* Sends {"method":name,"params":PARAMS} to the cloud, PARAMS printed by
 * the tarn_printf format fmt and the arguments after it. Returns 1 when a
 * cloud link exists (the frame was handed to net_conn_writer, which drops
 * it while the link's handshake is incomplete), 0 when there is none:
 * nothing is sent or kept. */
VELVO_API int VelvoNotify(const char *name, const char *fmt, ...);
/* Appends the line "TOPIC VALUE\n" to "velvo.unsent" in the data
 * directory, VALUE printed by the tarn_printf format fmt (it must print no
 * line break), and announces it with the notification "DB.NewData" (params
 * true) when a link exists. Past 32768 bytes the file becomes
 * "velvo.unsent.old", replacing the previous one. Returns 1 when the
 * record was appended, 0 when the file cannot be opened. */
VELVO_API int VelvoStore(const char *topic, const char *fmt, ...);
/* A tarn_print_fn_t writing to the stdio stream (FILE *) in userdata;
 * returns the bytes written. */
VELVO_API int tarn_print_file(const char *ptr, int len, void *userdata);
/* A %M printer that takes a format (const char *) and a va_list * from the
 * arguments and prints that format with those arguments. */
VELVO_API int print_as_is(tarn_print_fn_t fn, void *fndata, va_list *ap);

/* ======================================================================
 * Device log and console
 * ====================================================================== */

/* Writes "YYYY-MM-DD hh:mm:ss FN: MESSAGE\r\n" (UTC) to "velvo.log" in the
 * data directory and to standard output when ll is at most the device log
 * level (2 unless "debug.level" is configured). fmt is a printf format.
 * Past 8192 bytes the file becomes "velvo.log.old". Values of password
 * entries in the message are written as "***". */
VELVO_API void mlog(int ll, const char *fn, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
/* Feeds one byte of a serial console. A line feed runs the line:
 * "reboot", "set NAME VALUE" (VALUE "-" or none deletes NAME) or
 * "ll LEVEL" (networking log level); anything else prints the usage.
 * Bytes 0 and 255 are ignored; a line longer than 128 bytes is dropped
 * whole. Output goes to standard output. Feed it from one thread. */
VELVO_API void VelvoCLI(unsigned char input_byte);

/* ======================================================================
 * Configuration store: "velvo.cfg" in the data directory, one
 * "name value" line per entry.
 * ====================================================================== */

/* Copies the value of name into buf (NUL-terminated). 0 found; -1 no
 * configuration file; -2 the value (and its NUL) does not fit bufsize, buf
 * unchanged; -3 not found. */
VELVO_API int VelvoConfigGet(const char *name, char *buf, size_t bufsize);
/* Sets name to value; a null or empty value deletes every entry of name.
 * 0 done; -1 nothing written: name empty or holding white space, value
 * holding CR or LF, or the file could not be written. The file is replaced
 * atomically: a crash leaves the old or the new configuration. */
VELVO_API int VelvoConfigSet(const char *name, const char *value);
/* Deletes "wifi.sta.ssid", "wifi.sta.pass" and "device.public_key";
 * keeps all other entries. Returns 0. */
VELVO_API int VelvoConfigReset(void);

/* ======================================================================
 * Simulator settings. Call before the start-up call; strings are copied,
 * null restores the default. Each setting not given by its setter is read
 * from the environment variable named beside it.
 * ====================================================================== */

/* Directory of every agent file (VELVO_DATA_DIR; default "/spiffs"). */
VELVO_API void VelvoSimSetDataDir(const char *dir);
/* PEM file of the CA the cloud's certificate must chain to, in place of the
 * built-in one (VELVO_CA_FILE). */
VELVO_API void VelvoSimSetCAFile(const char *path);
/* SNTP server URL, e.g. "udp://127.0.0.1:1230" (VELVO_SNTP_URL; default:
 * the networking library's server). */
VELVO_API void VelvoSimSetSntpServer(const char *url);
/* DNS server URL for host names, e.g. "udp://192.168.1.1:53" (VELVO_DNS_URL;
 * default: the networking library's resolver). */
VELVO_API void VelvoSimSetDnsServer(const char *url);
/* Listening URL of the provisioning endpoint (VELVO_PROVISION_URL;
 * default "http://0.0.0.0:80"). */
VELVO_API void VelvoSimSetProvisionURL(const char *url);

/* Device clock flags (VELVO_CLOCK: "system", "epoch" or "system,epoch").
 * Without flags the device keeps its own clock, started from the host's
 * and never written to it. */
enum {
  VELVO_SIM_CLOCK_SYSTEM = 1, /* setting the clock calls settimeofday */
  VELVO_SIM_CLOCK_EPOCH = 2   /* the clock starts at 1970-01-01 00:00:00 */
};
VELVO_API void VelvoSimSetClock(int flags);
/* Text the simulated chip identifier is made from: "Sys.GetInfo" reports
 * its 64-bit hash, so simulators given different texts report different
 * ids (VELVO_CHIP_ID; default "hi", the id every simulator had before). */
VELVO_API void VelvoSimSetChipId(const char *text);
/* Milliseconds each firmware chunk waits, as a flash write would
 * (VELVO_FLASH_DELAY_MS; default 1000). The image received is kept in
 * "velvo.ota" in the data directory. */
VELVO_API void VelvoSimSetFlashDelay(int ms);

/* Why the cloud link is down: the reason the last attempt failed or the
 * last link ended ("connection refused", "the cloud refused the password
 * (HTTP 401)", ...), "" while a link is up or before the first attempt.
 * Copies at most size - 1 bytes and a NUL into buf; returns the full
 * length. */
VELVO_API size_t VelvoSimLinkProblem(char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* VELVO_H */
