/*
 * Wraps a Win32 file handle in a movable owner that creates, reads, writes, flushes and closes,
 * and restricts files or folders to the current user. Access lists are built from the SID in the
 * process token: create_new attaches one as the file comes into being, while restrict_to_owner and
 * keep_new_files_to_owner put one on an existing path. The handle is kept as an integer, with
 * no_handle marking an object that owns nothing. Failed system calls mostly surface as
 * std::system_error carrying the Windows error code.
 */
#include "platform/files.h"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/wide_text.h"

namespace mb::platform {

namespace {

// The default argument is read where the call stands; callers that clean up first, or whose API
// returns its error code, pass the error themselves.
[[noreturn]] void throw_last_error(const std::string& what, DWORD error = ::GetLastError()) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
constexpr std::intptr_t no_handle = -1;  // INVALID_HANDLE_VALUE

// The SID of the user the process runs as, copied out of its token.
std::vector<unsigned char> current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) throw_last_error("open process token");
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The first call only reports the size needed: a SID has no fixed length, and its bytes lie in
  // the same buffer behind TOKEN_USER.
  std::vector<unsigned char> info(size);
  const BOOL ok = ::GetTokenInformation(token, TokenUser, info.data(), size, &size);
  // Taken before CloseHandle, which may overwrite the thread's last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) throw_last_error("read process token", error);
  const PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  // User.Sid points into info, which dies on return, so the SID's bytes are copied out.
  std::vector<unsigned char> copy(::GetLengthSid(sid));
  ::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
  return copy;
}

// Whether `path` already has the protected list of one entry, the user's.
bool owner_only_already(const std::wstring& path, const std::vector<unsigned char>& sid) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // A list that cannot be read counts as not restricted, so set_owner_only_acl goes on to write
  // one and a lasting failure is thrown there.
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
    return false;
  // dacl points inside this descriptor, so freeing sd releases both and dacl must not be freed by
  // itself.
  std::unique_ptr<void, decltype(&::LocalFree)> owned(sd, &::LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // A null list grants everyone full access. Without the protected flag, the parent's entries
  // could still flow in, even if there is just one entry now.
  if (dacl == nullptr || !::GetSecurityDescriptorControl(sd, &control, &revision) ||
      (control & SE_DACL_PROTECTED) == 0 || dacl->AceCount != 1)
    return false;
  ACE_HEADER* header = nullptr;
  if (!::GetAce(dacl, 0, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
  auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
  // The SID is stored inline in the entry, and SidStart is merely its first DWORD, hence the
  // address.
  return ::EqualSid(reinterpret_cast<PSID>(&ace->SidStart), const_cast<unsigned char*>(sid.data())) != 0;
}

using acl_ptr = std::unique_ptr<ACL, decltype(&::LocalFree)>;

// An access list with one entry: the user, every right.
acl_ptr owner_only_acl(std::vector<unsigned char>& sid, bool folder, const std::string& path) {
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  // On a folder the entry passes to files and subfolders made inside it; a file has nothing to
  // hand down.
  access.grfInheritance = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  // With TRUSTEE_IS_SID this field carries a pointer to the SID, not a name.
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
  PACL acl = nullptr;
  if (const DWORD rc = ::SetEntriesInAclW(1, &access, nullptr, &acl); rc != ERROR_SUCCESS)
    throw_last_error("make access list for " + path, rc);
  return acl_ptr(acl, &::LocalFree);
}

// Gives true only when the list was changed; a path that is already restricted is left alone, so
// repeating the call is harmless.
bool set_owner_only_acl(const std::string& path, bool folder) {
  std::vector<unsigned char> sid = current_user_sid();
  std::wstring wide = wide_from_utf8(path);
  if (owner_only_already(wide, sid)) return false;
  const acl_ptr owned = owner_only_acl(sid, folder, path);
  PACL acl = owned.get();
  // Protected: the parent's entries (Users, Everyone on some drives) no
  // longer flow down.
  const DWORD rc = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, acl, nullptr);
  if (rc != ERROR_SUCCESS) throw_last_error("restrict access to " + path, rc);
  return true;
}

}  // namespace

std::optional<file> file::create_new(const std::string& path, unsigned mode) {
  // A mode that gives group and others nothing (the key file's 0600) is an
  // explicit owner-only list from the first moment; any other takes what
  // the folder hands down.
  SECURITY_ATTRIBUTES attributes{};
  SECURITY_DESCRIPTOR descriptor{};
  // The descriptor only points at the list, so acl is declared out here to outlive the block and
  // still exist when CreateFileW reads it.
  std::vector<unsigned char> sid;
  acl_ptr acl(nullptr, &::LocalFree);
  // Only the group and other bits count: 0640 & 077 leaves 040, so that file takes the inherited
  // list.
  if ((mode & 077) == 0) {
    sid = current_user_sid();
    acl = owner_only_acl(sid, false, path);
    ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&descriptor, TRUE, acl.get(), FALSE);
    ::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    // A length other than zero also tells the call below to pass the attributes at all.
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &descriptor;
  }
  // CREATE_NEW makes the existence test and the creation one step, so two callers cannot both get
  // the name. Share mode 0 keeps others from opening the file until this handle is closed.
  const HANDLE h = ::CreateFileW(wide_from_utf8(path).c_str(), GENERIC_WRITE, 0,
                                 attributes.nLength != 0 ? &attributes : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Saved at once, since the attribute query below can replace it.
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return std::nullopt;
    // A folder standing at the name answers "access denied".
    if (error == ERROR_ACCESS_DENIED && ::GetFileAttributesW(wide_from_utf8(path).c_str()) != INVALID_FILE_ATTRIBUTES)
      return std::nullopt;
    throw_last_error("create " + path, error);
  }
  return file(reinterpret_cast<std::intptr_t>(h), path);
}

file file::open_regular_for_reading(const std::string& path) {
  // Sharing everything lets others write, rename or delete the file while it is being read.
  const HANDLE h = ::CreateFileW(wide_from_utf8(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last_error("open " + path);
  // Takes ownership before the checks, so the handle is closed when they throw.
  file opened(reinterpret_cast<std::intptr_t>(h), path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    throw std::invalid_argument(path + " is not a regular file");
  return opened;
}

// The source is left with no_handle, so its destructor closes nothing.
file::file(file&& other) noexcept : handle_(std::exchange(other.handle_, no_handle)), path_(std::move(other.path_)) {}

file& file::operator=(file&& other) noexcept {
  if (this != &other) {
    if (handle_ != no_handle) ::CloseHandle(handle_of(handle_));
    handle_ = std::exchange(other.handle_, no_handle);
    path_ = std::move(other.path_);
  }
  return *this;
}

file::~file() {
  if (handle_ != no_handle) ::CloseHandle(handle_of(handle_));
}

void file::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so a request is capped at 1 GiB: 2.5 GiB goes out in at
    // least three writes. The loop also carries on after a partial write.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
    if (!::WriteFile(handle_of(handle_), bytes.data(), chunk, &written, nullptr)) throw_last_error("write " + path_);
    bytes.remove_prefix(written);
  }
}

// May give fewer bytes than asked, at most 1 GiB per call, and 0 at the end of the file, so
// callers must loop to read everything.
std::size_t file::read_some(char* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 30));
  if (!::ReadFile(handle_of(handle_), buffer, chunk, &got, nullptr)) throw_last_error("read " + path_);
  return got;
}

std::uint64_t file::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(handle_), &size)) throw_last_error("stat " + path_);
  return static_cast<std::uint64_t>(size.QuadPart);
}

void file::flush_to_disk() {
  if (!::FlushFileBuffers(handle_of(handle_))) throw_last_error("flush " + path_);
}

void file::close() {
  // The handle is given up before closing, so a failed close is not tried again by the destructor
  // and a second close() does nothing.
  const HANDLE h = handle_of(std::exchange(handle_, no_handle));
  if (h != INVALID_HANDLE_VALUE && !::CloseHandle(h)) throw_last_error("close " + path_);
}

bool restrict_to_owner(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(wide_from_utf8(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) throw_last_error("stat " + path);
  return set_owner_only_acl(path, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
}

// Relies on the inheritable entry: files later created here without a list of their own receive
// it.
void keep_new_files_to_owner(const std::string& folder) { set_owner_only_acl(folder, true); }

}  // namespace mb::platform
