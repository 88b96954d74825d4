// The host's limit of open files. A desktop session starts programs with a soft limit of
// 1,024, which the host's clients, workers and device peers together could use up; the
// host raises it to the hard limit at start, as daemons do. Where even the hard limit
// cannot cover every cap at once, the device socket's public connections, which anyone
// who reaches the device can open, are given what the host's own clients and workers
// leave, so that a flood of them cannot take the descriptors the desktop application's
// connection or a signing-in browser needs.
#pragma once

#include <cstdint>

#include "supervisor/device_ws/admission_caps.hpp"

namespace vantrel::game::host {

// Descriptors the host keeps for itself beside its clients (three each, kMostClients of
// them): its workers' pipes, three for each of as many servers as a computer plausibly
// runs at once, and its own (listeners, its loop's and readers' wake-ups, lock and log
// files, the backup, report and tunnel children's pipes, the device socket's listeners
// and its requests to the web service).
inline constexpr std::uint64_t kWorkerDescriptors = 32 * 3;
inline constexpr std::uint64_t kOwnDescriptors = 64;
// The fewest waiting connections the device socket is left, however low the limit.
inline constexpr std::uint64_t kFewestDeviceSocketWaiting = 12;

// Raises this process's soft limit of open files to its hard limit; a failure leaves the
// limit as it was.
void raise_open_file_limit();

// The device socket's caps under a limit of `open_files`: the defaults when the limit
// covers them beside the host's clients, workers and own descriptors; otherwise what
// those leave (never more than half of the limit, never fewer than
// kFewestDeviceSocketWaiting), shared between the TLS handshakes and the places to
// authenticate as the defaults share theirs.
[[nodiscard]] supervisor::device_ws::AdmissionCaps device_socket_caps(std::uint64_t open_files);

// Sets the device socket's caps for this process's limit of open files, logging them
// once when they are below the defaults.
void fit_device_socket_to_open_file_limit();

}  // namespace vantrel::game::host
