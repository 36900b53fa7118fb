#pragma once
// The opt-in key for local callers (--require-key). The client's protocol
// has no secret, so any program or user of the machine that reaches the port
// can drive the service. With the option, start-up writes a fresh random key
// to the file "service_key" in the user folder, readable by the service's
// user alone, and then serves only requests that show it in the header
// "Authorization: Bearer KEY". A CRM client reads the file once the service
// has logged its port line.
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kServiceKeyFileName = "service_key";

// Writes a new key (64 hexadecimal digits, no line end) to the file,
// replacing the key of an earlier start, and gives it. The key is written to
// a fresh owner-only file that then takes the name, so nobody reads a
// partial key and nothing another user left under the name is trusted.
// Throws std::system_error or std::runtime_error when it cannot.
std::string write_service_key(const std::string& user_path);

// Why a request without the key is refused, for the caller who forgot it.
std::string missing_service_key_reason();

// Whether an Authorization header value shows `key` (the scheme "Bearer" in
// any case, one blank, the key; compared in constant time).
bool shows_service_key(std::optional<std::string_view> authorization, std::string_view key);
