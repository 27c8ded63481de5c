// A local stand-in for the upload service: it takes the agent's form post,
// stores each clip under storage/{pc_id}/, and shows what it holds on a
// gallery page whose videos the browser plays straight from the storage.
//
// It exists so that Orvanta can be tried, and the road of a clip tested,
// without the real service. Everything it stores lives in one folder that
// belongs to it alone; names are made safe before they touch the disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta_receiver {

inline constexpr const char* KEY_ENVIRONMENT_VARIABLE = "ORVANTA_RECEIVER_KEY";
inline constexpr std::size_t DEFAULT_MAX_UPLOAD_BYTES = std::size_t{512} * 1024 * 1024;
inline constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 400;
inline constexpr int DEFAULT_CLIENT_TIMEOUT_SECONDS = 10;
// The port when none is given: a fixed one, so that a receiver started again
// keeps the upload_url the agent was given.
inline constexpr int DEFAULT_PORT = 8765;

struct ReceiverOptions {
  std::string listen_address = "127.0.0.1";
  int port = DEFAULT_PORT;  // 0: the system picks a free port; either is printed
  std::filesystem::path storage_dir = "received_clips";
  std::string api_key;
  std::optional<std::filesystem::path> cert_file;
  std::optional<std::filesystem::path> cert_key_file;
  std::size_t max_upload_bytes = DEFAULT_MAX_UPLOAD_BYTES;
  std::size_t max_connections = DEFAULT_MAX_CONNECTIONS;  // more at once are refused
  int client_timeout_seconds = DEFAULT_CLIENT_TIMEOUT_SECONDS;
  // The proxies (numeric addresses, as inet_ntop writes them) whose
  // X-Forwarded-For names the client in the log; none by default, so that
  // no client can put another address there.
  std::vector<std::string> trusted_proxies;
};

// The options from the command line, with the key taken from the environment
// when it is not given there. Nothing, and `error` set, when they do not make
// a usable receiver; `error` empty and nothing when help was asked for.
std::optional<ReceiverOptions> parse_options(const std::vector<std::string>& args, const char* key_from_environment,
                                             std::string& error);
std::string usage_text();

// Serves until the process ends; gives a non-zero exit status when it cannot
// start.
int run_receiver(const ReceiverOptions& options);

}  // namespace orvanta_receiver
