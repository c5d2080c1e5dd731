// IPropertyList_Impl: the list of objects attached to a stream (its
// decorators). It holds one reference to each entry until DelProperty or
// DeleteAll. Any thread may add or delete; entries are released outside the
// list's lock, since releasing one may destroy a decorator that calls back.
#pragma once

#include <mutex>
#include <vector>

#include "core/base/reference.h"
#include "core/stream/stream.h"

class IPropertyList_Impl : public IPropertyList {
 public:
  IPropertyList_Impl() = default;
  IPropertyList_Impl(const IPropertyList_Impl&) = delete;
  IPropertyList_Impl& operator=(const IPropertyList_Impl&) = delete;
  ~IPropertyList_Impl() override;

  // False for null; otherwise takes a reference and appends.
  bool AddProperty(IReference* item) override;
  // False for null or an item not in the list; otherwise removes one entry
  // (the first) and releases its reference.
  bool DelProperty(IReference* item) override;
  // Releases every entry, in the order added; the teardown of the list.
  bool DeleteAll() override;

 private:
  std::mutex m_lock;  // guards m_items
  std::vector<IReference*> m_items;
};
