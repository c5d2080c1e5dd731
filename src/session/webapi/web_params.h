// The form-parameter text of the web-API requests: a caller's "k=v&k=v" text
// split into the parameter table (separate_parameters), and the table turned
// into the text that goes on the wire (generate_paramemters).
// Free functions without shared state: any thread may call them.
#pragma once

#include <map>
#include <string>

// A request's parameters, ordered by key (byte order); this order is the
// order on the wire.
using ParamTable = std::map<std::string, std::string>;

// Items at "&", key and value at the first "=" of an item (an item without
// "=" is a key with an empty value); values are taken as they stand, not
// decoded. Items with an empty key are left out; of a repeated key the first
// value stays. Adds to `table` (keys already there keep their value) and
// answers true when the text held at least one item.
bool separate_parameters(const std::string& text, ParamTable& table);

// key "=" url_encode(value) for each entry in key order, joined by "&";
// keys go as they are. An empty table gives the empty text.
std::string generate_paramemters(const ParamTable& table);
