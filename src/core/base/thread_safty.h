// IThreadSafty: the ownership token that tasks and streams carry, and its
// implementation IThreadSaftyImpl (an owner with a re-entrant count).
// Thread-safe: Monopolize and Relinquish are atomic. No part of the system
// takes a token today; wrapping streams and tasks only forward them.
#pragma once

#include <atomic>
#include <cstdint>

class IThreadSafty {
 public:
  virtual ~IThreadSafty() = default;
  // The owner recorded by the first successful Monopolize.
  virtual long Owner() const = 0;
  // Takes the token for `owner`: true when it was free or is already held by
  // the same owner (the count grows), false for another owner. Never waits.
  virtual bool Monopolize(long owner) = 0;
  // Gives one hold back; answers the number of holds left.
  virtual long Relinquish() = 0;
};

class IThreadSaftyImpl : public IThreadSafty {
 public:
  IThreadSaftyImpl() = default;
  IThreadSaftyImpl(const IThreadSaftyImpl&) = delete;
  IThreadSaftyImpl& operator=(const IThreadSaftyImpl&) = delete;
  // An object must not be destroyed while its token is held.
  ~IThreadSaftyImpl() override;

  long Owner() const override;
  bool Monopolize(long owner) override;
  long Relinquish() override;

 private:
  // Both words change together under one compare-and-swap on m_state:
  // high 32 bits the owner, low 32 bits the hold count.
  std::atomic<uint64_t> m_state{0};
};
