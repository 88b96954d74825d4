// The host's limit of open files. A desktop session starts programs with a soft limit of
// 1,024, which the host's clients, workers and device peers together could use up; the
// host raises it to the hard limit at start, as daemons do. Where even the hard limit
// cannot cover every cap at once, the device socket's public connections, which anyone
// who reaches the device can open, are given what the host's own clients and workers
// leave, and the host's clients what the device socket, the workers and the host itself
// leave, so that neither a flood of the one nor idle crowds of the other can take the
// descriptors the desktop application's connection or a signing-in browser needs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "supervisor/device_ws/admission/caps.hpp"

namespace vantrel::game::host {

// Descriptors the host keeps for itself beside its clients (three each, kMostClients of
// them): its workers' pipes, three for each of as many servers as a computer plausibly
// runs at once, and its own (listeners, its loop's and readers' wake-ups, lock and log
// files, the backup, report and tunnel children's pipes, the device socket's listeners
// and its requests to the web service).
inline constexpr std::uint64_t kWorkerDescriptors = 32 * 3;
inline constexpr std::uint64_t kOwnDescriptors = 64;
// A client's connection and the copies its reader and writer use.
inline constexpr std::uint64_t kDescriptorsPerClient = 3;
// The fewest waiting connections the device socket is left, however low the limit.
inline constexpr std::uint64_t kFewestDeviceSocketWaiting = 12;
// The fewest clients the host serves at once, however low the limit.
inline constexpr std::size_t kFewestClients = 8;
// The most waiting connections the device socket is given, however high the limit: each
// costs its TLS state and buffers beside its descriptor, some hundred kilobytes.
inline constexpr std::uint64_t kMostDeviceSocketWaiting = 4'096;

// Raises this process's soft limit of open files to its hard limit; a failure leaves the
// limit as it was.
void raise_open_file_limit();

// The device socket's caps under a limit of `open_files`: what the host's clients,
// workers and own descriptors leave (never more than half of the limit, never fewer than
// kFewestDeviceSocketWaiting, never more than kMostDeviceSocketWaiting), shared between the
// TLS handshakes and the places to authenticate as the defaults share theirs. Connections
// that behave like a browser until they stop hold their places a moment each, so how long
// a browser waits behind a flood of them goes with the flood's size over the places: the
// more descriptors the host has, the more places, and the larger the flood it takes. One
// source named by a PROXY header gets the defaults' share at most, however many places
// there are.
[[nodiscard]] supervisor::device_ws::AdmissionCaps device_socket_caps(std::uint64_t open_files);

// How many clients the host serves at once under a limit of `open_files`: kMostClients when
// the limit covers them beside the device socket's caps, the workers and the host's own
// descriptors; otherwise as many as those leave room for, never fewer than kFewestClients.
[[nodiscard]] std::size_t host_client_cap(std::uint64_t open_files);

// Sets the device socket's caps for this process's limit of open files and answers how
// many clients the host serves at once, logging each once when it is below its default.
[[nodiscard]] std::size_t fit_to_open_file_limit();

}  // namespace vantrel::game::host
