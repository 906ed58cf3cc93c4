// The simulated device under the agent: restart, clock and uptime, free
// memory, chip identifier, reset reason, Wi-Fi start, file-system mount and
// the firmware update area.
// A hardware port replaces these files; the agent logic stays as it is.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

namespace velvo {

// ---- Restart and system figures (system.cpp) ----
// Ends the process with status 0, after pending output is flushed.
[[noreturn]] void esp_restart();
unsigned long velvo_get_free_ram();  // 25000..30000
const char *get_reset_reason();

// ---- Device clock (clock.cpp) ----
// Everything the agent reads as "now". By default an offset against the
// host clock, which is never changed; flags are VELVO_SIM_CLOCK_*.
void device_clock_start(int flags);
time_t device_time();  // whole seconds
// Steps the clock to ms since the epoch; false when the host refused
// (settimeofday mode without the privilege). Uptime is not affected.
bool device_set_time(int64_t ms);
void record_start_time();           // uptime counts from here
unsigned long velvo_get_uptime();   // seconds since record_start_time()

// ---- Chip identifier (chip_id.cpp) ----
uint64_t eha(const void *key, size_t len);  // MurmurHash64A with the chip seed
uint64_t gci();

// ---- Network and storage (wifi.cpp, storage.cpp) ----
// Starts the station with these credentials (null SSID: access point).
void wifi_start(void (*fn)(const char *, const char *), const char *ssid,
                const char *pass);
bool mount_fs(const char *path);

// ---- Firmware update area (update.cpp) ----
// The simulator keeps the image in this file of the data directory.
inline constexpr const char kUpdateFile[] = "velvo.ota";
// Opens the area for a new image; sha256_hex (64 lowercase hex digits) or
// null: what the whole image must hash to.
void ota_area_begin(const char *sha256_hex);
// Takes one chunk of the image: stores it and waits as long as a flash
// write would take.
void ota_write_chunk(const void *buf, size_t len);
// Closes the area. False when the image could not be stored; *got and
// *expected (empty when none was announced) are the hashes. True, and no
// hashes, when no update was open.
bool ota_area_end(std::string *got, std::string *expected);

}  // namespace velvo
