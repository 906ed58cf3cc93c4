/*
 * velvo_port.h - what a hardware port supplies to the kit: the agent's
 * thread, the primitives of the agent lock, the clocks, random bytes, the
 * device's own figures (chip identifier, free memory, reset reason),
 * restart, Wi-Fi start, the firmware update area, the file system of the
 * data directory and, chosen when the library is built, the socket layer.
 *
 * The agent and the networking library reach the board only through these
 * functions. The Linux simulator is the first port (src/port/posix/);
 * docs/porting.md walks through a new one.
 *
 * Unless a function says otherwise it is called from the agent's thread
 * with the agent lock held, must not block for long (the agent loop stands
 * still meanwhile) and must not call back into the agent.
 *
 * Valid C11 and C++20.
 */
#ifndef VELVO_PORT_H
#define VELVO_PORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "cx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * Threads
 * ====================================================================== */

/* Stack the agent asks for its thread: the poll loop with a TLS handshake
 * or a JSON-RPC reply being printed. An allowance, not yet a measurement:
 * docs/porting.md says how to check it on a board. */
#ifndef VELVO_AGENT_STACK_SIZE
#define VELVO_AGENT_STACK_SIZE 16384
#endif

/* Starts fn(arg) on a new thread with at least stack_size bytes of stack.
 * The thread is never joined: it runs until fn returns or the device
 * restarts, and its resources go back when fn returns. Called from any
 * thread, without the agent lock held. False when no thread was started. */
bool velvo_port_thread_start(void (*fn)(void *arg), void *arg,
                             size_t stack_size);

/* An identifier of the calling thread, never 0 and different for every
 * live thread. The agent lock keeps it to tell its holder. */
uintptr_t velvo_port_thread_id(void);

/* Blocks the calling thread for at least ms milliseconds. Called from any
 * thread. */
void velvo_port_sleep_ms(uint32_t ms);

/* ======================================================================
 * Primitives of the agent lock
 *
 * The agent builds its recursive lock, handed over in arrival order, on one
 * plain mutex (the guard) and one wake-up primitive. The guard is held only
 * for a few instructions at a time. Both are usable before anything else
 * of the port ran (a static initialiser or the first call creates them),
 * from any thread.
 * ====================================================================== */

/* Takes the guard, waiting while another thread holds it. Not recursive:
 * the agent never takes it twice. */
void velvo_port_guard_lock(void);
void velvo_port_guard_unlock(void);

/* Called with the guard held: releases it, sleeps until
 * velvo_port_guard_wake_all() is called, and takes it again before
 * returning. Releasing and falling asleep are one step, so a wake-up given
 * after the release is never missed. May also return without a wake-up
 * (the agent checks its condition again). */
void velvo_port_guard_wait(void);

/* Called with the guard held: wakes every thread in velvo_port_guard_wait. */
void velvo_port_guard_wake_all(void);

/* ======================================================================
 * Clocks
 * ====================================================================== */

/* Called once at agent start-up, before any other clock call. flags are
 * the simulator's VELVO_SIM_CLOCK_* (velvo.h); a board ignores them. */
void velvo_port_clock_start(int flags);

/* Milliseconds from an arbitrary origin that never go back and do not move
 * when the wall clock is set: uptime is counted with them. Called from any
 * thread. */
uint64_t velvo_port_millis(void);

/* The wall clock: milliseconds since 1970-01-01 00:00:00 UTC. A device
 * whose clock was never set reads a small value (within its first year),
 * which the agent takes as "not set". Called from any thread. */
int64_t velvo_port_time_ms(void);

/* Sets the wall clock to ms since the epoch (from SNTP or the cloud); does
 * not move velvo_port_millis(). False when the clock could not be set. */
bool velvo_port_set_time(int64_t ms);

/* ======================================================================
 * Random bytes
 * ====================================================================== */

/* Fills buf with len bytes from a source fit for session keys (a hardware
 * generator, or one seeded from it). False when it cannot: TLS then fails
 * its handshake rather than using weak keys. Called on the thread that
 * polls the networking library. */
bool velvo_port_random(void *buf, size_t len);

/* ======================================================================
 * The device
 * ====================================================================== */

/* A 64-bit identifier of this chip, the same on every start. name is the
 * simulator's chip identifier text (VelvoSimSetChipId); a board ignores it
 * and reads its own (a MAC address, a factory serial number). */
uint64_t velvo_port_chip_id(const char *name);

/* Free heap in bytes, as the cloud shows it. Called from any thread. */
unsigned long velvo_port_free_ram(void);

/* Why the device last started: a short static text ("power on",
 * "watchdog"...), "unknown" when the board cannot tell. */
const char *velvo_port_reset_reason(void);

/* Restarts the device; does not return. Called from any thread, without
 * the agent lock held: the port takes it (VelvoMutexLock) so that no
 * configuration update is cut in half, and pending log output is flushed. */
#if defined(__cplusplus)
[[noreturn]]
#elif defined(__GNUC__)
__attribute__((noreturn))
#endif
void velvo_port_restart(void);

/* Starts the Wi-Fi station with ssid and pass (either may be null; a null
 * ssid asks for the board's access point for provisioning). fn is the
 * application's own start function handed to VelvoInitWithWifi, or null:
 * a port may call it or do the work itself. The agent learns the outcome
 * from the VELVO_EVENT_NETWORK_* events the application or the port
 * raises with VelvoTriggerEvent. Called once, during start-up. */
void velvo_port_wifi_start(void (*fn)(const char *ssid, const char *pass),
                           const char *ssid, const char *pass);

/* ======================================================================
 * Firmware update area
 *
 * One image at a time, between begin and end. The agent checks the image
 * (size, SHA-256 when the cloud gave one) itself; the port only stores it.
 * Each call comes from the agent thread with the lock held and may take as
 * long as a flash write takes.
 * ====================================================================== */

/* Opens the area for an image of size bytes (the announced size; the
 * image may end up shorter). False when the area cannot take it. */
bool velvo_port_update_begin(size_t size);

/* Stores the next len bytes of the image. False when they were not kept. */
bool velvo_port_update_write(const void *buf, size_t len);

/* Closes the area. ok is false when the agent found the image bad: the
 * port then drops it. True when a good image was stored and will start at
 * the next restart. */
bool velvo_port_update_end(bool ok);

/* ======================================================================
 * Data directory
 *
 * The agent keeps its files ("velvo.cfg", "velvo.unsent", "velvo.log", the
 * cloud's files) in one directory of one file system. A board hands in
 * its own table (a flash file system); the simulator's is cx_fs_posix.
 * ====================================================================== */

/* The table of the data directory's file system; the same on every call. */
const cx_fs *velvo_port_fs(void);

/* Makes the data directory dir ready (mounting the flash file system,
 * creating the directory). Called once at start-up; false when the agent
 * will find no files there. */
bool velvo_port_fs_mount(const char *dir);

/* ======================================================================
 * Sockets
 *
 * The networking library reaches the TCP/IP stack through one socket layer
 * chosen when the library is built, not at run time: the system's sockets
 * by default, or lwIP's socket API with the CMake option VELVO_LWIP=ON
 * (src/net/sockets.h lists its calls). A port on lwIP brings up the stack
 * (tcpip_init and its network interface) before the agent starts.
 * ====================================================================== */

#ifdef __cplusplus
}
#endif

#endif /* VELVO_PORT_H */
