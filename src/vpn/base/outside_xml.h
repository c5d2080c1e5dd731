// The one place where the VPN client parses XML that comes from outside (web-API
// answers, member lists from the routers). TinyXML 2.6 reads past the end of a
// text that stops inside a multi-byte character, so the text is parsed from a
// copy with zero bytes after its end.
// Free function without shared state: any thread may call it.
#pragma once

#include <cstddef>

class TiXmlDocument;

// Parses `length` bytes of `text` (UTF-8) into `doc`; answers !doc.Error().
bool ParseOutsideXml(TiXmlDocument& doc, const char* text, size_t length);
