/*
 * Both overloads answer a default-built record, so is_proxy() is false.
 */
#include "core/proxy/proxy_info.h"

PROXY_INFO GetProxyInfo() { return PROXY_INFO(); }

void GetProxyInfo(PROXY_INFO& out) { out = PROXY_INFO(); }
