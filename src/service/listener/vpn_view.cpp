#include "service/listener/vpn_view.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

void CopyText(const std::string& text, char* out, size_t size) {
  memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
}

}  // namespace

void CopyJsonFitting(const std::string& text, char* out, size_t size) {
  if (!out || size == 0) return;
  if (text.size() < size) return CopyText(text, out, size);
  out[0] = '\0';
  Json::Value root;
  Json::CharReaderBuilder reader;
  std::string errors;
  std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
  if (!parser->parse(text.data(), text.data() + text.size(), &root, &errors)) return;
  Json::Value* items = root.isArray() ? &root : nullptr;
  if (!items && root.isObject()) {
    for (const std::string& name : root.getMemberNames()) {
      if (root[name].isArray()) {
        items = &root[name];
        break;
      }
    }
  }
  std::string compact = Compact(root);
  while (compact.size() >= size && items && items->size() > 0) {
    Json::Value removed;
    items->removeIndex(items->size() - 1, &removed);
    compact = Compact(root);
  }
  if (compact.size() < size) CopyText(compact, out, size);
}

void VpnView::OnLogin(const std::string& address) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_address = address;
  m_members.clear();
}

void VpnView::OnGroups(const std::string& text) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_members.clear();
  m_groups = text;
}

void VpnView::OnMembers(uint32_t group, const std::string& text) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_members[group] = text;
}

void VpnView::Clear() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_members.clear();
  m_groups.clear();
}

void VpnView::GetVPNInfo(char* address, size_t address_size, unsigned int& word0, unsigned int& word1, char* groups,
                         size_t groups_size) const {
  std::lock_guard<std::mutex> hold(m_lock);
  if (address && address_size > 0) {
    const size_t n = std::min(m_address.size(), address_size - 1);
    memcpy(address, m_address.data(), n);
    address[n] = '\0';
  }
  word0 = 0;  // the tray does not read the two words
  word1 = 0;
  CopyJsonFitting(m_groups, groups, groups_size);
}

void VpnView::GetVPNMembers(uint32_t group, char* out, size_t size) const {
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_members.find(group);
  CopyJsonFitting(it == m_members.end() ? std::string() : it->second, out, size);
}

std::string VpnView::FindGroupMembers(uint32_t group) const {
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_members.find(group);
  return it == m_members.end() ? std::string() : it->second;
}
