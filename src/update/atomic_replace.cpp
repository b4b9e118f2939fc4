#include "update/atomic_replace.h"

#include <string>

#include "core/text.h"
#include "platform/file_replace.h"
#include "platform/target.h"

namespace nestora {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// UTF-16 without an unpaired surrogate.
bool is_valid_name(const std::wstring& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const wchar_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}
#else
bool is_valid_name(const std::string& name) { return text::is_valid_utf8(name); }
#endif

}  // namespace

Result<fs::path> replacement_temp_path(const fs::path& target) {
  // "dir/name/" names "dir/name"; a bare root or an empty path has no parent.
  fs::path p = target;
  while (!p.empty() && !p.has_filename() && p != p.root_path()) p = p.parent_path();
  if (p.empty() || p == p.root_path()) return Error{"target has no parent dir"};

  // The name is used in the OS's own form: on Windows a conversion to 8 bits would garble it,
  // or throw for a name that is not valid UTF-16.
  fs::path::string_type name = p.filename().native();
  if (name.empty() || !is_valid_name(name)) name = fs::path("update").native();
  // Appended piece by piece: GCC 12 warns wrongly about "literal" + std::string at -O2 and
  // above (its bug 105329).
  std::string suffix = "-";
  suffix += std::to_string(platform::current_process_id());
  suffix += ".tmp";
  fs::path::string_type file = fs::path(".").native();
  file += name;
  file += fs::path(suffix).native();
  return p.parent_path() / fs::path(std::move(file));
}

Result<void> atomic_replace(const fs::path& target, std::string_view bytes) {
  auto tmp = replacement_temp_path(target);
  if (!tmp) return tmp.error();
  if (auto w = platform::write_new_file_durably(*tmp, bytes, target); !w) return wrap("write tmp", w.error());
  return put_replacement_in_place(*tmp, target);
}

Result<fs::path> write_replacement(const fs::path& target, std::string_view bytes) {
  NESTORA_TRY(tmp, replacement_temp_path(target));
  if (auto w = platform::write_new_file_durably(*tmp, bytes, target); !w) {
    std::error_code ec;
    fs::remove(*tmp, ec);
    return wrap("write tmp", w.error());
  }
  return *tmp;
}

Result<void> put_replacement_in_place(const fs::path& temp, const fs::path& target) {
  if (auto r = platform::rename_over_durably(temp, target); !r) return wrap("rename", r.error());
  return ok();
}

}  // namespace nestora
