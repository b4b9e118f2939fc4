#include "update/atomic_replace.h"

#include <string>

#include "core/text.h"
#include "platform/file_replace.h"
#include "platform/target.h"

namespace nestora {
namespace fs = std::filesystem;

Result<fs::path> replacement_temp_path(const fs::path& target) {
  // "dir/name/" names "dir/name"; a bare root or an empty path has no parent.
  fs::path p = target;
  while (!p.empty() && !p.has_filename() && p != p.root_path()) p = p.parent_path();
  if (p.empty() || p == p.root_path()) return Error{"target has no parent dir"};

  std::string name = p.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) name = "update";
  return p.parent_path() / ("." + name + "-" + std::to_string(platform::current_process_id()) + ".tmp");
}

Result<void> atomic_replace(const fs::path& target, std::string_view bytes) {
  auto tmp = replacement_temp_path(target);
  if (!tmp) return tmp.error();
  if (auto w = platform::write_new_file_durably(*tmp, bytes, target); !w) return wrap("write tmp", w.error());
  if (auto r = platform::rename_over_durably(*tmp, target); !r) return wrap("rename", r.error());
  return ok();
}

}  // namespace nestora
