/*
 * Decides whether a path's access list holds a single allow entry, for the user in the process
 * token. The user's SID comes from the token and the list from the file's security descriptor; a
 * failure to read either gives false.
 */
#include "harness/file_access.h"

#include <windows.h>
#include <aclapi.h>

#include <memory>
#include <vector>

#include "platform/utf8_path.h"

namespace mb_test {

bool owner_only(const std::string& path) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // The first call asks for the size, since the SID that follows TOKEN_USER varies in length.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const BOOL got = ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  if (!got) return false;

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring wide = mb::platform::utf8_path(path).wstring();
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
    return false;
  // dacl points into sd, so the descriptor must stay allocated until the last comparison.
  std::unique_ptr<void, decltype(&::LocalFree)> owned(sd, &::LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // A null list grants everyone full access, and two entries fail even if both name the user.
  if (dacl == nullptr || !::GetSecurityDescriptorControl(sd, &control, &revision) ||
      (control & SE_DACL_PROTECTED) == 0 || dacl->AceCount != 1)
    return false;
  ACE_HEADER* header = nullptr;
  if (!::GetAce(dacl, 0, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
  const auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
  return ::EqualSid(const_cast<DWORD*>(&ace->SidStart), reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) != 0;
}

bool access_lists_kept() {
  // Wine's ntdll exports its version; Windows's does not.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

}  // namespace mb_test
