// Small pieces shared by the supervisor process and the service processes it starts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nestora::dev_supervisor {

inline constexpr const char* kSecretVariable = "ZAV_RELAY_TRUST_SECRET";

// The shell relays every line we print as one log record, so a line goes out in one write(2):
// the supervisor and its services share the same pipes and must not interleave mid-line.
void log_out(std::string_view line);
void log_err(std::string_view line);

// Bytes from the kernel's generator (getrandom); aborts the process if it is unavailable,
// since every value we hand out (tokens, codes) would otherwise be guessable.
void random_bytes(unsigned char* out, std::size_t n);

// `length` characters drawn uniformly from `alphabet` (rejection sampling, no modulo bias).
std::string random_string(std::string_view alphabet, std::size_t length);

// Equal-time comparison for secrets: the time taken does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// Control characters (line breaks above all) would split one log record into several or forge
// new ones, so they are written as escapes.
std::string escape_for_log(std::string_view text);

// A TCP port given on the command line: 1..65535, decimal, nothing else.
std::optional<int> parse_port(std::string_view text);
std::optional<long> parse_long(std::string_view text);

// Milliseconds since the Unix epoch by the wall clock.
long long now_millis();

}  // namespace nestora::dev_supervisor
