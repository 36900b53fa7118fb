/*
 * Reads the current user's proxy settings from the registry and converts them to UTF-8. A missing
 * or zero ProxyEnable, or an empty server, means no proxy; a missing override list just leaves
 * that field empty.
 */
#include "platform/system_proxy.h"

#include <windows.h>

#include "platform/wide_text.h"

namespace mb::platform {

namespace {

constexpr const wchar_t* internet_settings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::optional<std::wstring> read_text(const wchar_t* name) {
  DWORD bytes = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, internet_settings, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // The size is in bytes and includes the terminator: "proxy:8080" reports 22, giving 12
  // characters here.
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (::RegGetValueW(HKEY_CURRENT_USER, internet_settings, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // Cuts the terminator and padding, so those 12 characters become 10 and empty() works on the
  // result.
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value;
}

}  // namespace

std::optional<system_proxy_setting> read_system_proxy() {
  DWORD enabled = 0;
  DWORD size = sizeof enabled;
  if (::RegGetValueW(HKEY_CURRENT_USER, internet_settings, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enabled,
                     &size) != ERROR_SUCCESS ||
      enabled == 0)
    return std::nullopt;
  const auto server = read_text(L"ProxyServer");
  if (!server || server->empty()) return std::nullopt;
  system_proxy_setting setting;
  setting.server = utf8_from_wide(*server);
  if (const auto bypass = read_text(L"ProxyOverride")) setting.override = utf8_from_wide(*bypass);
  return setting;
}

}  // namespace mb::platform
