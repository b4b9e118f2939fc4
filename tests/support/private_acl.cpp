/*
 * Turns a Windows access list into one line of text, and builds the line expected for a private
 * file, so that a test can compare the two as strings. Both sides use the same SID and mask
 * formatting and the same sorting, and must keep doing so to stay comparable.
 */
#ifdef _WIN32

#include "support/private_acl.h"

#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace nestora::support {
namespace {

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out;
  for (const wchar_t* c = text; *c != L'\0'; ++c) out.push_back(static_cast<char>(*c));  // SIDs are ASCII
  ::LocalFree(text);
  return out;
}

// Sixteen bytes are enough: "0x", at most eight digits for a 32-bit value, and the terminator.
std::string hex(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(v));
  return buf;
}

std::string current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  // The first query has no buffer and only reports the size needed; the second one fills a buffer
  // of that size.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> info(new unsigned char[size > 0 ? size : 1]);
  const BOOL got = ::GetTokenInformation(token, TokenUser, info.get(), size, &size);
  ::CloseHandle(token);
  return got ? sid_text(reinterpret_cast<TOKEN_USER*>(info.get())->User.Sid) : "?";
}

}  // namespace

std::string access_rules(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "error: GetNamedSecurityInfoW " + std::to_string(rc);
  std::vector<std::string> entries;
  // A missing list grants everyone access, while a list with no entries grants none and gives an
  // empty string here.
  if (dacl == nullptr) entries.push_back("no access list: everyone");
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      // The SID is stored inside the entry itself, starting at SidStart, so that field's address
      // serves as the SID pointer.
      entries.push_back("allow " + sid_text(&a->SidStart) + " " + hex(a->Mask));
    } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* d = static_cast<ACCESS_DENIED_ACE*>(ace);
      entries.push_back("deny " + sid_text(&d->SidStart) + " " + hex(d->Mask));
    } else {
      entries.push_back("entry of type " + std::to_string(header->AceType));
    }
  }
  ::LocalFree(sd);
  // Sorting makes the text independent of the order in the list, so that order cannot be read from
  // the result.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : "; ") + e;
  return out;
}

std::string private_access_rules() {
  const std::string all = hex(FILE_ALL_ACCESS);
  std::vector<std::string> entries{"allow " + current_user_sid() + " " + all, "allow S-1-5-18 " + all};
  // The user's SID decides which entry comes first: "S-1-5-18" sorts before one that starts with
  // "S-1-5-21".
  std::sort(entries.begin(), entries.end());
  return entries[0] + "; " + entries[1];
}

}  // namespace nestora::support

#endif
