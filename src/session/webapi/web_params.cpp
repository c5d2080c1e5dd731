#include "session/webapi/web_params.h"

#include "core/codec/separater.h"
#include "core/codec/url_code.h"

bool separate_parameters(const std::string& text, ParamTable& table) {
  CValueSeparater_T<char> items(text, '&', '=');
  // The multimap keeps equal keys in text order, so emplace keeps the first.
  for (const auto& pair : items.Pairs()) {
    if (!pair.first.empty()) table.emplace(pair.first, pair.second);
  }
  return !items.Pairs().empty();
}

std::string generate_paramemters(const ParamTable& table) {
  std::string text;
  for (const auto& entry : table) {
    if (!text.empty()) text += '&';
    text += entry.first;
    text += '=';
    text += url_encode(entry.second);
  }
  return text;
}
