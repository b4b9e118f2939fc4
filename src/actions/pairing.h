// "Pair new device…": asks the control plane for a short-lived pairing code.
#pragma once

#include <cstdint>
#include <string>

#include "app/app.h"
#include "core/result.h"

namespace nestora {

struct IssueResponse {
  std::string code;
  std::uint64_t expires_at = 0;  // ms since the Unix epoch
};

// The issue step; the error texts are the ones the dialog shows.
Result<IssueResponse> issue_pairing_code(const App& app);

// Whole minutes left until `expires_at`, truncated toward zero, never negative.
std::int64_t minutes_left(std::uint64_t expires_at_ms, std::int64_t now_ms);

// The device-pairing task: the issue step, then a dialog either way.
void pair_device(const App& app);

}  // namespace nestora
