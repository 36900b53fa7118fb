#pragma once
// Browser origins a CRM installer allows without changing how the client
// starts the service: the file "allowed_origins" in the user folder, one
// origin a line, as --allow-origin takes them ("https://crm.example.com",
// "*"). Blank lines and lines that start with '#' are skipped, and so is a
// line that is no origin (logged at error level). Read once, at start; no
// file allows nothing more.
#include <string>
#include <vector>

inline constexpr const char* kAllowedOriginsFileName = "allowed_origins";

std::vector<std::string> read_allowed_origins(const std::string& user_path);
