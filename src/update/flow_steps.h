// What the two update flows share: the in-place step they try first. Tests put a canned
// outcome in its place; the product runs the real replacement.
#pragma once

#include <functional>

#include "app/app.h"
#include "update/inplace.h"

namespace nestora {

using InPlaceStep = std::function<InPlaceOutcome(const App&)>;

// The step to run: `step` when set, else the in-place replacement itself.
inline InPlaceOutcome run_inplace_step(const InPlaceStep& step, const App& app) {
  return step ? step(app) : run_inplace_update(app);
}

}  // namespace nestora
