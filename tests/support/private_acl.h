// What Windows lets others do with a file or folder, in a form a test can compare.
#pragma once

#ifdef _WIN32

#include <filesystem>
#include <string>

namespace nestora::support {

// The entries of the access list of `path`, "allow <SID> <mask>" or "deny <SID> <mask>",
// sorted and separated by "; ". Entries inherited from the parent folder are listed like the
// others, so a list that was not cut off from its parent shows what it took from there.
// (Whether the list is marked protected is not shown: Wine keeps only what a file mode can
// say.) A failure to read it comes back as "error: ...".
std::string access_rules(const std::filesystem::path& path);

// The access list of what only the signed-in user may open: full access for the current
// user and the system account, nothing inherited.
std::string private_access_rules();

}  // namespace nestora::support

#endif
