// ITransform, a reference-counted picture transform (bitmap in, encoded
// bytes out), and CTransf, its base: the input and output descriptions and
// the compression level. A transform is used by one thread at a time.
#pragma once

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/buffer/mem_alloctor.h"
#include "service/desktop/trans_info.h"

namespace quorv {

class ITransform : public virtual IReference {
 public:
  // Each setter answers the previous description. Descriptions are borrowed:
  // their owner keeps them alive while the transform may read them.
  virtual ITransInfo* SetOutputInfo(ITransInfo* info) = 0;
  virtual ITransInfo* GetOutputInfo() = 0;
  virtual ITransInfo* SetInputInfo(ITransInfo* info) = 0;
  virtual ITransInfo* GetInputInfo() = 0;
  virtual void Reset() = 0;
  virtual void SetCompressionLevel(float level) = 0;
  virtual float GetCompressionLevel() = 0;
  virtual unsigned int GetInputType() = 0;
  virtual unsigned int GetOutputType() = 0;
  // Transforms one picture. True with *output holding a new reference the
  // caller owns; false with *output null.
  virtual bool Transfer(const IBuffer* input, IBuffer** output, IMemAlloctor* allocator) = 0;
};

class CTransf : public virtual ITransform, public CReference {
 public:
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  ITransInfo* SetOutputInfo(ITransInfo* info) override {
    ITransInfo* old = m_output;
    m_output = info;
    return old;
  }
  ITransInfo* GetOutputInfo() override { return m_output; }
  ITransInfo* SetInputInfo(ITransInfo* info) override {
    ITransInfo* old = m_input;
    m_input = info;
    return old;
  }
  ITransInfo* GetInputInfo() override { return m_input; }
  void SetCompressionLevel(float level) override { m_level = level; }
  // A level of 0 or less reads as (and becomes) 1.0.
  float GetCompressionLevel() override {
    if (m_level <= 0.0f) m_level = 1.0f;
    return m_level;
  }
  unsigned int GetInputType() override { return 0; }
  unsigned int GetOutputType() override { return 0; }

 private:
  float m_level = -1.0f;
  ITransInfo* m_input = nullptr;
  ITransInfo* m_output = nullptr;
};

}  // namespace quorv
