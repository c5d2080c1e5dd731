// What a web-API request object tells its caller after an answer: the
// save-config event receives the outcome and the answer's named values, the
// operated event 0 or an error number.
// Threading: called on the thread that ran the request (the caller's for a
// synchronous call, the reactor's work thread for an asynchronous one).
#pragma once

#include <map>
#include <string>

#include "core/base/reference.h"

class ISaveConfigEvent : public virtual IReference {
 public:
  ~ISaveConfigEvent() override = default;
  virtual void on_SaveConfig(bool ok, const std::map<std::string, std::string>& datas) = 0;
};

class IOperatedEvent : public virtual IReference {
 public:
  ~IOperatedEvent() override = default;
  // 0 on success, otherwise -1 or a web-API code.
  virtual void on_Operated(int result) = 0;
};
