#pragma once
// The proxy the service's IMAP, SMTP and token connections go through, chosen
// once at start-up: --proxy URL, else MAILBACKEND_PROXY, else the usual
// ALL_PROXY / HTTPS_PROXY of the environment (upper or lower case), else the
// user's system setting where the platform has one (Windows). NO_PROXY (or
// no_proxy) names hosts that are reached directly whichever way the proxy was
// chosen. "none" (or "direct") as --proxy or MAILBACKEND_PROXY turns every
// proxy off. The proxy's address is logged, its credentials never.
#include <string>

// 0 when the setting is usable (or there is none); 2, after logging why,
// when --proxy or MAILBACKEND_PROXY is not a proxy URL. A URL in the general
// variables that the service cannot use (meant for other programs) is logged
// and left aside.
int configure_connection_proxy(const std::string& proxy_option);
