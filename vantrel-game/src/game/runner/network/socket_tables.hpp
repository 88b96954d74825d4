// The kernel's socket tables (/proc/net/tcp, tcp6, udp, udp6) and a process's descriptor
// links, read to tell which endpoints a process listens on.
#pragma once

#include <dirent.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "game/runner/network/network_watch.hpp"

namespace vantrel::game::runner {

enum class SocketTable : std::uint8_t { tcp, tcp6, udp, udp6 };

// The running kernel's own tables, as opposed to a folder that stands in for them.
inline constexpr std::string_view kernel_proc_net = "/proc/net";

// The order in which a sample reads them.
inline constexpr std::array<SocketTable, 4> socket_tables{SocketTable::tcp, SocketTable::tcp6, SocketTable::udp,
                                                          SocketTable::udp6};

// "tcp", "tcp6", "udp" or "udp6": the file's name under /proc/net.
[[nodiscard]] std::string_view socket_table_name(SocketTable table);
[[nodiscard]] ListenerProtocol socket_table_protocol(SocketTable table);

// The whole table under `proc_net`. A table that does not exist (no IPv6 in this kernel)
// reads as empty. Error: the errno of the open or the read.
[[nodiscard]] std::expected<std::string, int> read_socket_table(const std::filesystem::path& proc_net,
                                                                SocketTable table);

// Whether the table under `proc_net` could be read, without reading it: the kernel walks
// its whole hash of connections for any read of a tcp table that returns data, which
// costs about a millisecond even when the table is empty. A table that does not exist
// passes, as read_socket_table reads it as empty. Error: the errno of the open or of an
// empty read.
[[nodiscard]] std::expected<void, int> check_socket_table(const std::filesystem::path& proc_net, SocketTable table);

// The socket inode texts (the text inside "socket:[...]") of the descriptor links in an
// open listing of a /proc/<pid>/fd folder, in listing order. Links that cannot be read and
// other targets are skipped; a listing error ends the list early.
[[nodiscard]] std::vector<std::string> socket_inodes_of_process(DIR* fd_listing);

// The endpoint of one table line (not the heading) when its inode is one of `inodes` and,
// for the tcp tables, it is listening (state 0A). Lines that do not parse give nothing.
[[nodiscard]] std::optional<ListenerEndpoint> parse_socket_line(std::string_view line, SocketTable table,
                                                                const std::vector<std::string>& inodes);

// Every endpoint of a whole table text that parse_socket_line takes, in table order.
[[nodiscard]] std::vector<ListenerEndpoint> listeners_in_table(std::string_view table_text, SocketTable table,
                                                               const std::vector<std::string>& inodes);

}  // namespace vantrel::game::runner
