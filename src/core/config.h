// Every constant of the shell and every build setting, in one record. The product's values
// are the defaults; tests point a Config at loopback servers on port 0 and a temporary
// profile folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace nestora {

struct Config {
  // Embedded application configuration.
  std::string product_name = "ZAV Nestora";
  std::string version;     // the shell's own version, from the build
  std::string identifier;  // reverse-domain application identifier, a build setting
  std::string package_name = "nestora-desktop";
  std::string icon_name = "zav-nestora";  // the tray and window icon, from the icon theme
  std::string description = "ZAV Nestora desktop wrapper (tray + auto-update)";
  // Held while the shell runs (Windows): the installer waits on it before replacing files.
  std::string running_mutex = "ZAV.Nestora.Desktop.Running";

  // Build settings (CMake cache variables).
  std::string web_client_url;        // https address of the hosted web client
  std::string saas_url;              // wss address on the same host, no path
  std::string release_manifest_url;  // https address whose path is /latest.json
  std::string update_pubkey;         // base64 of the two-line minisign public key file

  // Local services started by the supervisor (loopback only).
  std::string relay_url = "http://127.0.0.1:8787";
  std::string worker_url = "http://127.0.0.1:8791";
  std::string control_url = "http://127.0.0.1:9999";

  // Supervisor executable.
  std::string supervisor_base_name = "zav-nestora";
  std::string supervisor_env_override = "ZAV_SUPERVISOR_BIN";
  std::string supervisor_secret_env = "ZAV_RELAY_TRUST_SECRET";
  std::chrono::milliseconds shutdown_pause{500};
  // A supervisor that ends this soon after its start, unasked, could not start its services
  // (another account's services on the ports, say): the user is told once.
  std::chrono::milliseconds supervisor_early_exit{10'000};

  // Timings of the actions and background tasks.
  std::chrono::milliseconds local_action_timeout{10'000};
  std::chrono::milliseconds version_poll_first{3'000};
  std::chrono::milliseconds version_poll_every{30'000};
  // How long the background tasks get to end once the desktop has stopped.
  std::chrono::milliseconds task_stop_grace{2'000};
  // A start that fails shows why in a dialog before the process ends; one nobody closes (a
  // start at sign-in with nobody at the screen) goes by itself after this, so the process
  // does not stay behind.
  std::chrono::milliseconds fatal_dialog_limit{10 * 60'000};

  // In-place update. The stop-all call waits while the control plane stops the services: a
  // connection that does not come up, or a minute without a byte, ends it.
  std::string stop_all_path = "/updater/stop-all";
  std::chrono::milliseconds update_connect_timeout{30'000};
  std::chrono::milliseconds update_stall_timeout{60'000};

  // The release manifest (read by both update paths, so one check reads it twice): a few
  // kilobytes from one host. The read ends when 10 s pass without an answer or with less than
  // 4 KiB of it, after 30 s in all, or past 1 MiB.
  std::chrono::milliseconds manifest_answer_timeout{10'000};
  std::uint64_t manifest_min_bytes_per_window = 4 * 1024;
  std::chrono::milliseconds manifest_total_timeout{30'000};
  std::uint64_t manifest_max_bytes = 1024 * 1024;

  // Release downloads (the supervisor executable into memory, the installer to disk) may take
  // long on a slow line, but they end when a 30 s window brings less than 64 KiB (about
  // 2 KiB/s), or at their size cap; an announced larger size fails at once.
  std::chrono::milliseconds download_stall_window{30'000};
  std::uint64_t download_min_bytes_per_window = 64 * 1024;
  std::uint64_t supervisor_max_bytes = 256ull * 1024 * 1024;
  std::uint64_t installer_max_bytes = 1024ull * 1024 * 1024;

  // Chat progress messages of a requested update.
  int progress_attempts = 10;
  std::chrono::milliseconds progress_retry_pause{1'000};
  std::chrono::milliseconds progress_attempt_timeout{30'000};

  // Update requests dropped as a file, and the notice after a reinstall. The notice's worker
  // may accept a connection and never answer; each attempt is cut off after a while.
  std::chrono::milliseconds signal_poll_pause{5'000};
  std::chrono::milliseconds notice_first_pause{3'000};
  int notice_attempts = 3;
  std::chrono::milliseconds notice_retry_step{2'000};  // the pause after attempt n is n times this
  std::chrono::milliseconds notice_attempt_timeout{30'000};

  // Data layout under the profile folder: ~/.zav/data/nestora/desktop/.
  std::string log_file_prefix = "desktop.log";
  std::string services_version_file = "services-version";
  std::string update_signal_file = "update-requested";
  std::string post_restart_marker_file = "update-completed-pending";
  // Left by an update's installer that failed, for the shell it starts again.
  std::string failed_update_report_file = "update-failed";

  // Logging.
  std::string log_filter_env = "NESTORA_LOG";
  std::size_t log_queue_lines = 128'000;

  // The product's configuration, as compiled in.
  static Config product();
};

// Test builds read the local services' ports from this variable ("RELAY,WORKER,CONTROL", three
// distinct ports), and the development supervisor binds them, so tests can pick free ports
// and run beside a copy of the program that holds the fixed ones. Release builds never look.
inline constexpr const char* kTestServicePortsVariable = "NESTORA_TEST_SERVICE_PORTS";

struct ServicePorts {
  int relay = 0;
  int worker = 0;
  int control = 0;
};

// The variable's value; anything but three distinct decimal ports from 1 to 65535, separated
// by commas, is an error that says what was expected.
Result<ServicePorts> parse_service_ports(std::string_view text);

// Points the three service addresses at 127.0.0.1 on these ports.
void use_service_ports(Config& config, const ServicePorts& ports);

}  // namespace nestora
