/*
 * Keeps a stream's attached objects as raw pointers, each holding one reference taken on add and
 * returned on removal or at destruction.
 */
#include "core/stream/property_list.h"

#include <algorithm>

IPropertyList_Impl::~IPropertyList_Impl() { DeleteAll(); }

bool IPropertyList_Impl::AddProperty(IReference* item) {
  if (!item) return false;
  item->AddRef();
  std::lock_guard<std::mutex> lock(m_lock);
  m_items.push_back(item);
  return true;
}

bool IPropertyList_Impl::DelProperty(IReference* item) {
  if (!item) return false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = std::find(m_items.begin(), m_items.end(), item);
    if (it == m_items.end()) return false;
    m_items.erase(it);
  }
  item->Release();
  return true;
}

bool IPropertyList_Impl::DeleteAll() {
  std::vector<IReference*> items;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The swap empties the list at once; entries added while these are released stay for a later
    // call.
    items.swap(m_items);
  }
  for (IReference* item : items) item->Release();
  return true;
}
