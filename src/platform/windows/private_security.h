// Security descriptors for what only the signed-in user may open.
#pragma once

#include <windows.h>

#include <memory>

#include "core/result.h"

namespace nestora::platform::win {

// Security attributes whose descriptor grants full access to the current user (and the
// system account) and nothing to anyone else, with inheritance from the parent folder cut, so
// a folder or file created with them is private from its first moment. Folders hand the same
// rule down to what is created in them.
class PrivateSecurity {
 public:
  static Result<PrivateSecurity> for_current_user();
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  struct Free {
    void operator()(void* p) const { ::LocalFree(p); }
  };
  std::unique_ptr<void, Free> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace nestora::platform::win
