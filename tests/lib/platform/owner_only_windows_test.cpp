// Owner-only access on Windows: an explicit, protected access list that
// names the user alone, handed down from a folder to what is created in it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/file_access.h"
#include "harness/temp_dir.h"
#include "platform/files.h"
#include "platform/utf8_path.h"

namespace {

struct AccessList {
  bool is_protected = false;
  std::vector<std::wstring> sids;  // one per allowing entry
  bool denies = false;
};

// Reads the access list back through the Windows API, so the tests compare what the system stored.
AccessList access_list_of(const std::string& path) {
  AccessList out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring wide = mb::platform::utf8_path(path).wstring();
  EXPECT_EQ(::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
            ERROR_SUCCESS);
  // The returned list points into the descriptor, so without one there is nothing to walk or free.
  // The descriptor is released only after the loop.
  if (sd == nullptr) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  // Protected means that entries of the parent folder are not inherited.
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    ::GetAce(dacl, i, reinterpret_cast<void**>(&header));
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) out.denies = true;
    // The cast below is valid only for an allowing entry, so other types are skipped first; a
    // denying one has been noted by then.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<PSID>(&ace->SidStart), &text);
    // The text is copied before its buffer goes back to LocalFree.
    out.sids.emplace_back(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  // The first query has no buffer and serves only to learn the size; the second fills a buffer of
  // that size.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  ::GetTokenInformation(token, TokenUser, info.data(), size, &size);
  ::CloseHandle(token);
  // The SID pointer leads into the info buffer, which must therefore outlive this conversion.
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text);
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

TEST(PlatformOwnerOnly, AFileAndAFolderNameTheUserAlone) {
  if (!mb_test::access_lists_kept()) GTEST_SKIP() << "this system keeps no access lists on files (Wine)";
  const mb_test::TempDir dir;
  const std::string folder = mb::platform::path_utf8(dir.path()) + "/用户 文件夹";
  std::filesystem::create_directory(mb::platform::utf8_path(folder));
  const std::string store = folder + "/db400.db3";
  mb_test::write_file(store, "x");

  mb::platform::restrict_to_owner(store);
  const AccessList file_acl = access_list_of(store);
  EXPECT_TRUE(file_acl.is_protected);
  EXPECT_FALSE(file_acl.denies);
  // Comparing whole vectors also fails on a second entry, even one for the same user.
  EXPECT_EQ(file_acl.sids, std::vector<std::wstring>{current_user_sid()});

  // Called before the next file is created, because that file is meant to get its access list from
  // the folder at creation.
  mb::platform::keep_new_files_to_owner(folder);
  const std::string later = folder + "/db400.db3-wal";
  mb_test::write_file(later, "y");
  const AccessList inherited = access_list_of(later);
  EXPECT_EQ(inherited.sids, std::vector<std::wstring>{current_user_sid()});
}

}  // namespace
