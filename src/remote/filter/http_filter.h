// IHttpFilter: one link of a chain of filters that may take an HTTP request
// read from an accepted stream before the stream classification goes on.
// Runs on the stream's thread.
#pragma once

#include <string>

#include "core/base/reference.h"

class IHttpFilter : public virtual IReference {
public:
  // True when the request was taken (the classification leaves the stream
  // alone); the base takes nothing.
  virtual bool FilterRequest(const std::string &target) { return false; }
  // Sets the next filter (not counted); the base keeps none.
  virtual void AddFilter(IHttpFilter *next) {}
};
