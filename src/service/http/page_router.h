// Which page handler answers a hooked plain-HTTP request: the login handler
// for the login plugin and "/cgi-bin/rpc", the external handler for the
// status, desktop-list, cloud-configuration and "/cgi-bin" pages. Requests
// for neither (and "/", and the browser's login page) are left to the
// caller, which forwards them to the host's web server.
// Runs on the stream's thread, which the handler then keeps.
#pragma once

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/stream/stream.h"
#include "protocol/http/http_handler.h"
#include "service/http/control_page_host.h"

// True when a page handler took the stream; it has been handed `data` (the
// head already read) and told of the connection.
bool HookPageRequest(const CRequestHandler& request, IBaseStream& stream, IBuffer* data, const ControlPageHost& host,
                     IReference* owner);

// True when the external handler answers this path.
bool IsExternalPagePath(const std::string& path);
