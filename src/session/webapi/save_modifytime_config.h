// CSaveModifytimeConfig<T>: the save-config event of the host-information
// upload. When the web API's answer succeeded it stores the answer's "time"
// and then "configmodifiedtime" (the latter wins when both are present) under
// [base] ConfigModifiedTime through T's set_field_impl.
// Runs on the thread that ran the upload (the manager's second reactor); the
// manager (not referenced) outlives it because it stops that reactor before
// it goes.
#pragma once

#include <map>
#include <string>

#include "core/base/reference.h"
#include "session/webapi/http_call_events.h"

template <class T>
class CSaveModifytimeConfig : public ISaveConfigEvent, public CReference {
 public:
  explicit CSaveModifytimeConfig(T* manager) : m_manager(manager) {}

  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  void on_SaveConfig(bool success, const std::map<std::string, std::string>& datas) override {
    if (!success || !m_manager) return;
    for (const char* key : {"time", "configmodifiedtime"}) {
      auto found = datas.find(key);
      if (found != datas.end()) m_manager->set_field_impl("", "ConfigModifiedTime", found->second.c_str());
    }
  }

 private:
  T* m_manager;
};
